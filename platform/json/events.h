// Reading JSON text as a stream of events, for callers that build their own
// value model. Containers are tracked on a heap stack, not by recursion, so
// any nesting depth is read; the text's rules are the reader's in json.h
// (invalid UTF-8 and lone surrogate escapes become U+FFFD, numbers beyond
// 64-bit integers are floating point, errors give the offset only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::json {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Null() = 0;
  virtual void Bool(bool v) = 0;
  // An integer literal that fits int64_t.
  virtual void Int(int64_t v) = 0;
  // An integer literal above INT64_MAX that fits uint64_t.
  virtual void Uint(uint64_t v) = 0;
  // Any other number.
  virtual void Double(double v) = 0;
  // The decoded string; the handler may take it.
  virtual void String(std::string& v) = 0;
  virtual void BeginObject() = 0;
  // The decoded key of the next member; the handler may take it.
  virtual void Key(std::string& k) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

// Parses `text` (exactly one value, blanks around it allowed), calling `h` in
// document order. On an error the events already sent are to be discarded.
Status ParseEvents(std::string_view text, EventHandler& h);

}  // namespace platform::json
