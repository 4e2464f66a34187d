/*
 * Encrypts and decrypts byte strings with AES in GCM, CBC and CTR mode through OpenSSL's EVP
 * interface. CBC and CTR share Stream; GCM has its own pair of functions because it also handles
 * extra authenticated data and a tag kept behind the ciphertext. Each call makes its own cipher
 * context, so calls share no cipher state. Wrong sizes, bad CBC padding and a tag mismatch come
 * back as errors, while other OpenSSL failures go to detail::Internal.
 */
#include <openssl/evp.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {
namespace {

enum class Mode { kGcm, kCbc, kCtr };

Result<const EVP_CIPHER*> Cipher(Mode mode, std::string_view key) {
  // The key length alone picks the variant: 16 bytes for AES-128, 24 for AES-192, 32 for AES-256.
  switch (key.size()) {
    case 16:
      return mode == Mode::kGcm ? EVP_aes_128_gcm() : mode == Mode::kCbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    case 24:
      return mode == Mode::kGcm ? EVP_aes_192_gcm() : mode == Mode::kCbc ? EVP_aes_192_cbc() : EVP_aes_192_ctr();
    case 32:
      return mode == Mode::kGcm ? EVP_aes_256_gcm() : mode == Mode::kCbc ? EVP_aes_256_cbc() : EVP_aes_256_ctr();
    default:
      return Fail(ErrInvalidKeySize);
  }
}

detail::CipherCtx NewCtx() {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::Internal("cipher context");
  return ctx;
}

// Runs `in` through an initialised context; `out` gets the produced bytes.
bool Update(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out, size_t& pos) {
  // n stays 0 when empty input skips the call, so pos does not move.
  int n = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx, detail::U(out) + pos, &n, detail::U(in), static_cast<int>(in.size())) != 1) {
    return false;
  }
  pos += static_cast<size_t>(n);
  return true;
}

Result<std::string> Stream(Mode mode, bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  auto cipher = Cipher(mode, key);
  if (!cipher) return Fail(cipher.error());
  if (iv.size() != kAesBlockSize) return Fail(ErrInvalidNonceSize);
  // Padded CBC output is at least one whole block, so an empty or uneven ciphertext is refused
  // before the cipher runs.
  if (mode == Mode::kCbc && !encrypt && (in.empty() || in.size() % kAesBlockSize != 0)) {
    return Fail(ErrInvalidCiphertext);
  }
  auto ctx = NewCtx();
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, detail::U(key), detail::U(iv), encrypt ? 1 : 0) != 1) {
    detail::Internal("cipher init");
  }
  // CBC padding adds 1 to 16 bytes: 20 bytes in give 16 from Update and 16 from the final call, so
  // the 36-byte buffer is cut to 32.
  std::string out(in.size() + kAesBlockSize, '\0');
  size_t pos = 0;
  if (!Update(ctx.get(), in, out, pos)) detail::Internal("cipher update");
  int n = 0;
  if (EVP_CipherFinal_ex(ctx.get(), detail::U(out) + pos, &n) != 1) {
    if (mode == Mode::kCbc && !encrypt) return Fail(ErrInvalidPadding);
    detail::Internal("cipher final");
  }
  out.resize(pos + static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::string> GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                            std::string_view aad) {
  auto cipher = Cipher(Mode::kGcm, key);
  if (!cipher) return Fail(cipher.error());
  if (nonce.size() != kGcmNonceSize) return Fail(ErrInvalidNonceSize);
  auto ctx = NewCtx();
  if (EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, detail::U(key), detail::U(nonce)) != 1) {
    detail::Internal("GCM init");
  }
  int n = 0;
  // With a null output pointer the bytes are authenticated but not encrypted. They must go in
  // before the plaintext, and n is not added to pos because nothing is written to out.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, detail::U(aad), static_cast<int>(aad.size())) != 1) {
    detail::Internal("GCM aad");
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  size_t pos = 0;
  if (!Update(ctx.get(), plaintext, out, pos)) detail::Internal("GCM update");
  if (EVP_EncryptFinal_ex(ctx.get(), detail::U(out) + pos, &n) != 1) detail::Internal("GCM final");
  pos += static_cast<size_t>(n);
  // The tag can be read only after the final call. It goes right behind the ciphertext, where
  // GcmOpen splits it off.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, detail::U(out) + pos) != 1) {
    detail::Internal("GCM tag");
  }
  out.resize(pos + kGcmTagSize);
  return out;
}

Result<std::string> GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                            std::string_view aad) {
  auto cipher = Cipher(Mode::kGcm, key);
  if (!cipher) return Fail(cipher.error());
  if (nonce.size() != kGcmNonceSize) return Fail(ErrInvalidNonceSize);
  if (sealed.size() < kGcmTagSize) return Fail(ErrInvalidCiphertext);
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  auto ctx = NewCtx();
  if (EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, detail::U(key), detail::U(nonce)) != 1) {
    detail::Internal("GCM init");
  }
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, detail::U(aad), static_cast<int>(aad.size())) != 1) {
    detail::Internal("GCM aad");
  }
  std::string out(body.size() + kAesBlockSize, '\0');
  size_t pos = 0;
  if (!Update(ctx.get(), body, out, pos)) detail::Internal("GCM update");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, detail::U(tag)) != 1) {
    detail::Internal("GCM tag");
  }
  // The final call compares the tag set above with the computed one. Until then out holds
  // unverified plaintext, which is discarded on a mismatch.
  if (EVP_DecryptFinal_ex(ctx.get(), detail::U(out) + pos, &n) != 1) return Fail(ErrAuthFailed);
  out.resize(pos + static_cast<size_t>(n));
  return out;
}

Result<std::string> CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  return Stream(Mode::kCbc, true, key, iv, plaintext);
}

Result<std::string> CbcDecrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
  return Stream(Mode::kCbc, false, key, iv, ciphertext);
}

Result<std::string> CtrXor(std::string_view key, std::string_view iv, std::string_view data) {
  // CTR XORs the data with a key stream, so the encrypt direction also decrypts.
  return Stream(Mode::kCtr, true, key, iv, data);
}

}  // namespace platform::crypto
