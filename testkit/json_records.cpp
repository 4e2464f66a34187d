/*
 * Reduces JSON to canonical text: a value is parsed and written back by json::Dump, so equality
 * becomes a plain string comparison. Text that does not parse yields a value with empty text,
 * which is also what a lookup of a missing member returns.
 */
#include "testkit/json_records.h"

#include "platform/json/json.h"

namespace testkit {

namespace json = platform::json;

// Compares against the quoted, escaped form: abc must be stored as "abc" with its quotes, so the
// number 5 differs from the string "5".
bool operator==(const JSONValue& v, std::string_view s) {
  return v.text == json::Marshal(std::string(s)).value_or("");
}

bool operator==(const JSONValue& v, int64_t n) { return v.text == std::to_string(n); }

std::ostream& operator<<(std::ostream& os, const JSONValue& v) { return os << (v.text.empty() ? "<absent>" : v.text); }

JSONValue JSON(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc) return {};
  return {json::Dump(doc->Root())};
}

JSONObject JSONObject::Parse(std::string_view text) {
  JSONObject out;
  auto doc = json::Document::Parse(text);
  if (!doc || json::KindOf(doc->Root()) != json::Kind::kObject) return out;
  for (size_t i = 0; i < json::ObjectSize(doc->Root()); ++i) {
    auto [key, value] = json::ObjectAt(doc->Root(), i);
    // A repeated name overwrites the earlier one: {"a":1,"a":2} leaves a as 2.
    out.members_.insert_or_assign(std::string(key), JSONValue{json::Dump(value)});
  }
  return out;
}

JSONValue JSONObject::operator[](std::string_view key) const {
  auto it = members_.find(key);
  return it != members_.end() ? it->second : JSONValue{};
}

std::string JSONObject::Value(std::string_view key, std::string fallback) const {
  auto doc = json::Document::Parse((*this)[key].text);
  if (!doc || json::KindOf(doc->Root()) != json::Kind::kString) return fallback;
  return json::GetString(doc->Root());
}

void JSONObject::Erase(std::string_view key) {
  if (auto it = members_.find(key); it != members_.end()) members_.erase(it);
}

std::ostream& operator<<(std::ostream& os, const JSONObject& o) {
  os << "{";
  const char* sep = "";
  // Members print in the map's sorted order, not in the order of the parsed text.
  for (const auto& [k, v] : o.members_) {
    os << sep << k << ": " << v;
    sep = ", ";
  }
  return os << "}";
}

}  // namespace testkit
