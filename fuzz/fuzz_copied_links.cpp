// Reads arbitrary text as a message's link attachments, one URL a line, and
// takes the links its menu copies (redirects unwrapped); the whole text is
// also trimmed as a search text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/chat/link_rules.h"
#include "app/chat/search_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  app::model::ChatMessage message;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    app::model::Attachment a;
    a.kind = app::model::Attachment::Kind::link;
    a.url = std::string(text.substr(start, end - start));
    (void)app::chat::unwrapRedirect(*a.url, app::chat::kDefaultWebDomains);
    message.attachments.push_back(a);
    start = end + 1;
  }
  (void)app::chat::messageLinks(message, app::chat::kDefaultWebDomains);
  (void)app::chat::trimmedSearchText(text);
  return 0;
}
