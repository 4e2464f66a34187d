// Reads arbitrary text as a demo command file: its lines and pieces, and
// every argument as two values, a number of points, a number of
// milliseconds and a filter name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shell/demo_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace app::shell;
  for (const auto& pieces : ParseCommandFile(text)) {
    for (const auto& piece : pieces) {
      (void)TwoValues(piece);
      (void)ParsePoints(piece);
      (void)ParseMilliseconds(piece);
      (void)FilterIndex(piece);
    }
  }
  return 0;
}
