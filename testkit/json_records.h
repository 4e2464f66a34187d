// JSON text read back in tests: a value as the JSON writing rules write it,
// compared with a text, an integer or another value, and an object's members
// by name (a log record is one object per line).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace testkit {

struct JSONValue {
  std::string text;  // written by the JSON rules; empty when absent
  bool operator==(const JSONValue&) const = default;
};
// A string value with exactly this text.
bool operator==(const JSONValue& v, std::string_view s);
// An integer value.
bool operator==(const JSONValue& v, int64_t n);
std::ostream& operator<<(std::ostream& os, const JSONValue& v);

// `text` as a value; absent when it is not JSON.
JSONValue JSON(std::string_view text);

class JSONObject {
 public:
  // The members of the object `text` (the last of repeated names); none for anything else.
  static JSONObject Parse(std::string_view text);
  JSONValue operator[](std::string_view key) const;
  // A string member's text, or `fallback`.
  std::string Value(std::string_view key, std::string fallback) const;
  bool Contains(std::string_view key) const { return members_.find(key) != members_.end(); }
  void Erase(std::string_view key);
  bool operator==(const JSONObject&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const JSONObject& o);

 private:
  std::map<std::string, JSONValue, std::less<>> members_;
};

}  // namespace testkit
