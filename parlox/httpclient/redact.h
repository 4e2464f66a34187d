// Log forms of URLs, forms and bodies with the session's secrets blanked:
// the form tokens ("dv_dtsg", "lsd", "jazoest", "dv_cat"), access tokens and
// "auth" parameters.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/log.h"

namespace parlox::httpclient {

inline constexpr std::string_view kRedacted = "REDACTED";

// The URL with the values of secret query parameters replaced.
std::string RedactURL(std::string_view url);
// The text with every "key=value" and JSON "key": "value" of a secret key
// blanked, wherever it stands (forms, query strings, JSON bodies).
std::string RedactText(std::string_view text);

// The "error" log field with the error's text redacted.
platform::log::Field RedactedErr(const platform::Error& err);

}  // namespace parlox::httpclient
