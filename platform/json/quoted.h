// The size of a text as a JSON string literal, for callers that must know
// how long a document will be before writing it (the writer's own rules,
// json.h). Defined with the writer in json.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::json {

// The length of what AppendQuoted appends for `s`, quotes included; a text
// whose bytes are all plain is only scanned, not written.
size_t QuotedLength(std::string_view s);

}  // namespace platform::json
