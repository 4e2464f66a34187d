// Texts that reach a log or the app with secrets blanked: the form tokens
// ("dv_dtsg", "lsd", "jazoest", "dv_cat") and the header that carries one
// ("x-dv-lsd"), access tokens, "auth" parameters and secret cookies wherever
// they stand, and every query value and the credentials of a URL.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform::http {

inline constexpr std::string_view kRedacted = "REDACTED";

// The names, in lower case, whose values are secrets: form fields, query
// parameters, JSON members, headers and cookies of these names are redacted
// here and wherever else the program records traffic (the page capture).
std::span<const std::string_view> SecretKeys();

// The URL with its credentials and the value of every query and fragment
// parameter replaced (the names stay), and secrets elsewhere blanked.
std::string RedactURL(std::string_view url);
// The text with every "key=value" and JSON "key": "value" of a secret key
// blanked, wherever it stands (forms, query strings, JSON bodies).
std::string RedactText(std::string_view text);
// RedactText, with every http(s) or ws(s) URL in the text redacted as RedactURL does:
// for error texts, which name the URL of a failed request.
std::string RedactURLsIn(std::string_view text);

}  // namespace platform::http
