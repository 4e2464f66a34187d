/*
 * Derives keys with HKDF and PBKDF2 through OpenSSL. Both functions reject bad lengths or counts
 * first, then fill a string of the requested length, and a failure inside OpenSSL throws. HKDF
 * passes its inputs as a parameter array, PBKDF2 as plain arguments.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/ossl.h"

namespace platform::crypto {
namespace {

// The parameter keeps only a pointer, so the bytes of s must live until the derivation is done.
OSSL_PARAM Octets(const char* name, std::string_view s) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(detail::U(s)), s.size());
}

}  // namespace

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte from 1 to 255, so 8160 bytes is the limit.
  if (length == 0 || length > 255 * kSha256Size) return Fail(ErrInvalidLength);
  // Fetched once; a fetched algorithm serves any number of threads at once.
  static const detail::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) detail::Internal("HKDF fetch");
  // Each call has its own context, so concurrent calls share only kdf.
  detail::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) detail::Internal("HKDF context");
  // A writable array because the constructor takes a char*. The length 0 passed with it means
  // "measure the string".
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(Octets(OSSL_KDF_PARAM_KEY, ikm));
  // No salt is the same as a salt of zeros (RFC 5869, 2.2); HMAC pads the empty key with zeros.
  if (!salt.empty()) params.push_back(Octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) params.push_back(Octets(OSSL_KDF_PARAM_INFO, info));
  // The array has no length of its own; without this end mark OpenSSL would read past it.
  params.push_back(OSSL_PARAM_construct_end());
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), detail::U(out), out.size(), params.data()) != 1) {
    detail::Internal("HKDF derive");
  }
  return out;
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length) {
  if (length == 0 || iterations < 1) return Fail(ErrInvalidLength);
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(detail::U(password)), static_cast<int>(password.size()),
                        detail::U(salt), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), detail::U(out)) != 1) {
    detail::Internal("PBKDF2");
  }
  return out;
}

}  // namespace platform::crypto
