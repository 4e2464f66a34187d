/*
 * Encrypts and decrypts whole buffers with AES-CBC, checking sizes around the platform's cipher
 * calls. Both directions check the key length first and report failures as errors. Encrypt puts an
 * IV in front only when it made that IV itself, so a caller of Decrypt must split those 16 bytes
 * off and pass them separately.
 */
#include "kolvanic/util/cbcutil/cbcutil.h"

#include "platform/crypto/cbc_raw.h"
#include "platform/crypto/crypto.h"

namespace kolvanic::util::cbcutil {

namespace {

constexpr size_t kBlock = 16;
// Spare capacity only, not part of the returned size: 32 bytes of plain text with a given IV yield
// 48 bytes and a capacity of at least 58.
constexpr size_t kMacRoom = 10;

// Wraps ErrInvalidKeySize so that callers can still match it with platform::Is.
platform::Status checkKey(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return platform::Fail(platform::Wrapf(platform::crypto::ErrInvalidKeySize,
                                          "%w: crypto/aes: invalid key size " + std::to_string(key.size())));
  }
  return platform::Ok();
}

}  // namespace

platform::Result<std::string> Encrypt(std::string_view key, std::optional<std::string_view> iv,
                                      std::string_view plaintext) {
  if (auto st = checkKey(key); !st) return platform::Fail(st.error());
  std::string prefix;
  if (!iv) {
    auto random = platform::crypto::RandomBytes(kBlock);
    if (!random) return platform::Fail(random.error());
    prefix = std::move(*random);
  }
  // The view points into prefix, which must stay unchanged until the encryption is done.
  const std::string_view useIV = iv ? *iv : std::string_view(prefix);
  auto sealed = platform::crypto::CbcEncrypt(key, useIV, plaintext);
  if (!sealed) return platform::Fail(sealed.error());
  // Padding always adds 1 to 16 bytes: 20 bytes become 20 - 4 + 16 = 32, and 32 become 48.
  if (sealed->size() != plaintext.size() - plaintext.size() % kBlock + kBlock) {
    return platform::Fail("last block is not the correct size: " + std::to_string(sealed->size() % kBlock) +
                          " != " + std::to_string(kBlock));
  }
  std::string out;
  out.reserve(prefix.size() + sealed->size() + kMacRoom);
  out += prefix;
  out += *sealed;
  return out;
}

platform::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string_view ciphertext) {
  if (auto st = checkKey(key); !st) return platform::Fail(st.error());
  // Empty input needs its own test because 0 % 16 is 0, and reading the last byte below needs at
  // least one block.
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return platform::Fail("ciphertext isn't a multiple of block size: " + std::to_string(ciphertext.size()) + " / " +
                          std::to_string(kBlock));
  }
  auto plain = platform::crypto::CbcDecryptRaw(key, iv, ciphertext);
  if (!plain) return platform::Fail(plain.error());
  const size_t n = static_cast<unsigned char>(plain->back());
  if (n > plain->size()) {
    return platform::Fail("padding is greater then the length: " + std::to_string(n) + " / " +
                          std::to_string(plain->size()));
  }
  plain->resize(plain->size() - n);
  return plain;
}

}  // namespace kolvanic::util::cbcutil
