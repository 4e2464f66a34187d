/*
 * Defines the fixed errors of the crypto and Base64 functions, and turns OpenSSL's queued errors
 * into text.
 */
#include <openssl/err.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"

namespace platform::crypto {

std::string OpenSSLErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry and gives 0 once the queue is empty, so a second call
  // in a row gives an empty text.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    // Cuts a long message to the buffer and still ends it with a zero byte.
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

const Error ErrRandomFailed = Error::Sentinel("secure random source failed");
const Error ErrInvalidKeySize = Error::Sentinel("invalid key size");
const Error ErrInvalidNonceSize = Error::Sentinel("invalid nonce size");
const Error ErrInvalidCiphertext = Error::Sentinel("invalid ciphertext length");
const Error ErrInvalidPadding = Error::Sentinel("invalid padding");
const Error ErrAuthFailed = Error::Sentinel("message authentication failed");
const Error ErrInvalidLength = Error::Sentinel("invalid output length");
const Error ErrKeyAgreementFailed = Error::Sentinel("key agreement failed");
const Error ErrInvalidBase64 = Error::Sentinel("illegal base64 data");

}  // namespace platform::crypto
