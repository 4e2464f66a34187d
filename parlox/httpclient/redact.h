// Log forms of URLs, forms and bodies with the session's secrets blanked: the
// HTTP layer's redaction (platform/http/redact.h) and the log field of an error.
#pragma once

#include "platform/base/error.h"
#include "platform/http/redact.h"
#include "platform/log/log.h"

namespace parlox::httpclient {

using platform::http::kRedacted;
using platform::http::RedactText;
using platform::http::RedactURL;

// The "error" log field with the error's text redacted.
inline platform::log::Field RedactedErr(const platform::Error& err) {
  return platform::log::Str("error", platform::http::RedactURLsIn(err.Text()));
}

}  // namespace parlox::httpclient
