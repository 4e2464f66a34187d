// Runs the messages-page parser over the input as the page (and as every
// script file the page links to), then finishes the configuration. Seeds:
// parlox/httpclient/testdata/*.html.
#include <cstdint>
#include <string>

#include "parlox/cookies/cookies.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/moduleparser.h"
#include "parlox/keelson/rows.h"
#include "platform/log/log.h"

namespace {

using namespace parlox;

class FuzzClient : public httpclient::Owner {
 public:
  FuzzClient(types::Platform p, bool logged_in) : platform_(p), logged_in_(logged_in), cookies_(p) {}
  cookies::Cookies* GetCookies() override { return &cookies_; }
  std::string GetEndpoint(std::string_view) override { return ""; }
  platform::log::Logger GetLogger() override { return platform::log::Logger::Discard(); }
  types::Platform GetPlatform() override { return platform_; }
  bool IsAuthenticated() override { return logged_in_; }

 private:
  types::Platform platform_;
  bool logged_in_;
  cookies::Cookies cookies_;
};

// A table without lists: every call of a program is dropped after its lookup.
struct EmptyTable : keelson::Table {
  keelson::ListRef FindList(std::string_view) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The Keelson decoder and the table write to the process-wide logger, not to
  // the parser's: silence that one too.
  static const bool quiet = [] {
    platform::log::SetDefault(platform::log::Logger::Discard());
    return true;
  }();
  (void)quiet;
  const std::string page(reinterpret_cast<const char*>(data), size);
  for (types::Platform platform : {types::Duduvuzi, types::Yelvo}) {
    FuzzClient client(platform, true);
    httpclient::Configs configs = httpclient::NewConfigs(&client);
    EmptyTable table;
    httpclient::ModuleParser parser(
        platform::log::Logger::Discard(), client, configs,
        [&](const platform::Context&, const std::string&) -> platform::Result<std::string> { return page; },
        [&](const platform::Context&, const std::string&, size_t) -> platform::Result<std::string> { return page; },
        &table);
    platform::IgnoreError(parser.Load(platform::Background(), "https://www.duduvuzi.com/login/"),
                          "only crashes matter here");
    configs.Setup(true);
  }
  return 0;
}
