// Reads arbitrary text as a list of links, one a line, and routes them the
// ways the application does: as chat and share links in the main account and
// in another one, and each line as a chat-to-open text and a search-result
// identifier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/routing/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  using namespace app::routing;
  (void)RouteLinks(lines, {true, "main"});
  (void)RouteLinks(lines, {false, "main"});
  for (const auto& line : lines) {
    (void)chatID(line);
    (void)SplitChatText(line);
    (void)RouteActivity(line, {true, "main"}, false);
    (void)RouteActivity(line, {false, "main"}, true);
  }
  return 0;
}
