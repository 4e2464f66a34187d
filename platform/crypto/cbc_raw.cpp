/*
 * Decrypts AES-CBC text in one pass through an OpenSSL cipher context, with the key length
 * choosing the AES variant. Bad sizes come back as errors before OpenSSL is called, so a failure
 * after that point is thrown by Internal.
 */
#include "platform/crypto/cbc_raw.h"

#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {

Result<std::string> CbcDecryptRaw(std::string_view key, std::string_view iv, std::string_view ciphertext) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: return Fail(ErrInvalidKeySize);
  }
  if (iv.size() != kAesBlockSize) return Fail(ErrInvalidNonceSize);
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) return Fail(ErrInvalidCiphertext);
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::Internal("cipher context");
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, detail::U(key), detail::U(iv)) != 1) detail::Internal("cbc init");
  // A context has padding on by default. Left on, the final step would check the padding and strip
  // it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // With padding off and whole blocks only, output is as long as input: 32 bytes give 32.
  std::string out(ciphertext.size(), '\0');
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, detail::U(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    detail::Internal("cbc update");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    detail::Internal("cbc final");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace platform::crypto
