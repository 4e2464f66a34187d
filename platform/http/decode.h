// Internal: response body decoding by Content-Encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http::detail {

// Decodes `body` in place for a Content-Encoding value (a list applied in
// order, so undone from the last). True when it decoded; false, leaving the
// body alone, for "identity", an empty value or an encoding it does not know.
// With a `limit` (0: none), a decoded body longer than it fails with
// ErrBodyTooLarge as soon as the decoder passes it.
Result<bool> DecodeContent(std::string_view content_encoding, std::string& body, size_t limit = 0);

}  // namespace platform::http::detail
