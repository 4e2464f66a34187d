// Reads arbitrary bytes as a script message posted by a page: a message is
// accepted only with the exact token, and an accepted body is one JSON value
// that reads back; the page's address is the site's host or another. The
// page capture takes an accepted body as an entry exactly when it is an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/web/web_capture.h"
#include "app/web/web_settings.h"
#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const app::web::WebSettings settings{"https://web.test", "web.test", "media.test", {}};
  std::string message(reinterpret_cast<const char*>(data), size);
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto body = app::web::AcceptScriptMessage(message, token, "https://web.test/messages/new/", settings);
  if (body && !platform::json::Document::Parse(*body)) std::abort();
  if (body && message.find(token) == std::string::npos) std::abort();
  if (body) {
    auto parsed = platform::json::Document::Parse(*body);
    bool object = parsed && platform::json::KindOf(parsed->Root()) == platform::json::Kind::kObject;
    if (app::web::IsCaptureEntry(*body) != object) std::abort();
  }
  if (app::web::AcceptScriptMessage(message, token, "https://other.test/messages/new/", settings)) std::abort();
  if (app::web::AcceptScriptMessage(message, "", "https://web.test/", settings)) std::abort();
  (void)app::web::PathOfURL(message);
  (void)app::web::HostOfURL(message);
  return 0;
}
