// Base64 in the two forms the system uses: standard alphabet with padding,
// and the URL-safe alphabet without padding. Decoding is strict: characters
// outside the alphabet, whitespace and wrong padding are errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::crypto {

extern const Error ErrInvalidBase64;

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace platform::crypto
