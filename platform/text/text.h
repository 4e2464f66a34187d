// Unicode text operations over UTF-8: normalisation, removal of nonspacing
// marks, simple lower-casing (utf8proc underneath) and simple case folding (ICU).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::text {

// Canonical decomposition (NFD) / composition (NFC); an error for invalid UTF-8.
Result<std::string> NFD(std::string_view s);
Result<std::string> NFC(std::string_view s);
// `s` without the characters of general category Mn; an error for invalid UTF-8.
Result<std::string> RemoveNonspacingMarks(std::string_view s);
// Each character replaced by its simple lowercase mapping (no context rules,
// no expansions); invalid bytes become U+FFFD.
std::string SimpleLower(std::string_view s);
// Each character replaced by its simple case folding (one character for one,
// as for comparing texts without regard to case: "ΣΑΣ" and "σας" match, "ß"
// stays, "İ" stays); invalid bytes become U+FFFD.
std::string SimpleFold(std::string_view s);
// NFD, without nonspacing marks, then NFC: "Crème Brûlée" -> "Creme Brulee".
// Letters without a decomposition (ø, ł, ß) and compatibility characters stay.
Result<std::string> StripAccents(std::string_view s);

}  // namespace platform::text
