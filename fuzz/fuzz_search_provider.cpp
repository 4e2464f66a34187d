// Reads arbitrary text as what the desktop's search hands the provider, one
// item a line: each line as search terms (split at spaces) and all lines as
// result identifiers to describe and to open, over a small index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search_provider/provider.h"
#include "search_provider/search_index.h"
#include "testkit/temp_dir.h"

namespace {

// Builds the index and its provider on the first call and hands the same one to every later input,
// so state kept in the provider carries over from input to input. The directory is declared first
// because the initializer below writes the index file into it.
search_provider::SearchProvider& Provider() {
  static testkit::TempDir dir{"fuzz-search-provider"};
  static search_provider::SearchProvider* provider = [] {
    auto file = dir.path() / search_provider::kIndexFileName;
    auto writer = search_provider::IndexWriter::Open(file);
    if (!writer) std::abort();
    std::vector<search_provider::ChatRow> chats = {{"42", "Café crew", 2, std::string("png")}, {"7", "Marco", 1, {}}};
    // Belongs to the chat "7" put in above; its identifier starts with that chat's.
    std::vector<search_provider::MessageRow> messages = {{"7|mid.1", "7", "Marco", "Croissants at nine", 1}};
    if (!(*writer)->putChats(chats) || !(*writer)->putMessages(messages)) std::abort();
    return new search_provider::SearchProvider({file, [](const std::optional<std::string>& link) {
                                                  // An absent link passes; one that is present must
                                                  // have the chat prefix, or the run aborts.
                                                  if (link && !link->starts_with("orvane://chat?id=")) std::abort();
                                                }, {}, [](std::string_view) {}});
  }();
  return *provider;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  // With <= an empty input still gives one empty line, and "a\n" gives "a" and "".
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto& provider = Provider();
  for (const auto& line : lines) {
    std::vector<std::string> terms;
    // Neighbouring spaces are not merged: "a  b" gives "a", "" and "b", and an empty line gives
    // one empty term.
    for (size_t start = 0; start <= line.size();) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      terms.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    (void)provider.resultSet(terms);
    // Here the line is one identifier, spaces included.
    provider.activateResult(line);
  }
  (void)provider.resultMetas(lines);
  return 0;
}
