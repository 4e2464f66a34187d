// Reading undecoded JSON text: validation, the raw text of one value by
// path, and the raw elements or members of a container. Nothing is decoded
// beyond what the walk needs, and nesting is walked without recursion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::json::rawpath {

// Containers nested deeper than this are rejected.
inline constexpr size_t kMaxDepth = 10000;

// Checks that `text` is exactly one JSON value, blanks around it allowed,
// with containers nested at most `max_depth` deep.
Status Validate(std::string_view text, size_t max_depth = kMaxDepth);

// The raw text (without surrounding blanks) of the value at `path` inside
// `json`. Path segments are separated by "."; a segment selects an object
// member by exact key or, inside an array, an element by its decimal index.
// An empty path selects `json` itself. Absent values give std::nullopt;
// malformed text met on the way is an error.
Result<std::optional<std::string_view>> Get(std::string_view json, std::string_view path);

// The raw elements of the JSON array `json`, in order; an error when it is
// not a well-formed array.
Result<std::vector<std::string_view>> Elements(std::string_view json);

// The members of the JSON object `json` in document order: decoded key and raw
// value; an error when it is not a well-formed object with containers nested
// at most `max_depth` deep.
Result<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view json,
                                                                      size_t max_depth = kMaxDepth);

// The text of a raw JSON string value.
Result<std::string> DecodeString(std::string_view raw);

// The first character of the value without leading blanks ('{', '[', '"',
// 't', 'f', 'n', '-' or a digit), or '\0' for blank text.
char Leading(std::string_view raw);

}  // namespace platform::json::rawpath
