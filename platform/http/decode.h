// Internal: response body decoding by Content-Encoding.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http::detail {

// Decodes `body` in place for a Content-Encoding value (a list applied in
// order, so undone from the last). True when it decoded; false, leaving the
// body alone, for "identity", an empty value or an encoding it does not know.
Result<bool> DecodeContent(std::string_view content_encoding, std::string& body);

}  // namespace platform::http::detail
