// Identifier generators and the object-literal key quoting used across the
// protocol client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace parlox::methods {

// Time-ordered 64-bit IDs: bits 22 and up the millisecond, bits 12 to 21 a
// counter within it, the low 12 bits always 42. IDs from one generator are
// distinct and increasing: past 1023 IDs in one millisecond, or when the clock
// steps back, the generator moves on to the next millisecond of its own.
class EpochIDGenerator {
 public:
  explicit EpochIDGenerator(std::shared_ptr<platform::Clock> clock);
  int64_t Next();

 private:
  std::shared_ptr<platform::Clock> clock_;
  std::mutex mu_;
  int64_t last_ms_ = -1;  // guarded by mu_
  int64_t counter_ = 0;   // guarded by mu_
};

// The next ID of the process-wide generator on the real clock. Any thread.
int64_t GenerateEpochID();

// Random web-session ID: "xxxxxx:xxxxxx:xxxxxx" in the full form, else
// ":xxxxxx:xxxxxx"; digits and lower-case letters.
std::string GenerateWebsessionID(bool full_form);

// Puts the bare keys of a script object literal in double quotes: every match
// of the object-key pattern becomes the brace or comma (with its blanks), a
// blank, the quoted key and a colon.
std::string PreprocessJSObject(std::string_view text);

// The object-key pattern.
inline constexpr std::string_view kObjectKeyPattern = R"((?m)(\s*{|\s*,\s*)\s*([a-zA-Z0-9_]+)\s*:)";

}  // namespace parlox::methods
