/*
 * Computes digests and HMACs in single OpenSSL calls and compares byte strings. Digest and Hmac do
 * the work for whichever hash they are given, and the public functions only choose it.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  // The hash sets the output size, such as 32 bytes for SHA-256 and 16 for MD5.
  std::string out(EVP_MD_get_size(md), '\0');
  unsigned int len = 0;
  if (EVP_Digest(detail::U(data), data.size(), detail::U(out), &len, md, nullptr) != 1) {
    detail::Internal("digest");
  }
  return out;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::string out(EVP_MD_get_size(md), '\0');
  unsigned int len = 0;
  if (HMAC(md, detail::U(key), static_cast<int>(key.size()), detail::U(data), data.size(), detail::U(out), &len) ==
      nullptr) {
    detail::Internal("HMAC");
  }
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }

std::string HmacSha512(std::string_view key, std::string_view data) { return Hmac(EVP_sha512(), key, data); }

// The size test comes first because CRYPTO_memcmp reads a.size() bytes from both. Its time does
// not depend on where the bytes differ.
bool Equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
