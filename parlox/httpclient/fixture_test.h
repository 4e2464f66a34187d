// Shared test fixture: an owner with a cookie store and endpoints on a
// loopback test server, a filled page configuration, a fake clock and a
// logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parlox/cookies/cookies.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "platform/base/clock.h"
#include "platform/log/log.h"
#include "testkit/deadline.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"

namespace parlox::httpclient::testing {

// The fields are public so that a test can change them after construction; switching platform
// later does not rebuild cookies, which was made with the constructor's value.
class FakeOwner : public Owner {
 public:
  explicit FakeOwner(types::Platform p = types::Duduvuzi) : platform(p), cookies(p) {}
  cookies::Cookies* GetCookies() override { return &cookies; }
  std::string GetEndpoint(std::string_view name) override {
    auto it = endpoints.find(std::string(name));
    // An unknown name gives an empty string and no failure, so a missing endpoint shows up only in
    // the URL or header built from it.
    return it == endpoints.end() ? std::string() : it->second;
  }
  platform::log::Logger GetLogger() override { return logger; }
  types::Platform GetPlatform() override { return platform; }
  bool IsAuthenticated() override { return true; }

  types::Platform platform;
  cookies::Cookies cookies;
  std::map<std::string, std::string> endpoints;
  // Must stay above logger, whose initialiser reads it.
  std::shared_ptr<platform::log::MemorySink> sink = std::make_shared<platform::log::MemorySink>();
  platform::log::Logger logger{sink, platform::log::Level::kTrace};
};

inline HTTPSettings TestSettings() {
  HTTPSettings s;
  // Only the test authority is accepted: system roots are off and its certificate is given
  // instead.
  s.tls.system_roots = false;
  s.tls.ca_pem = testkit::TestCerts().ca_pem;
  s.dial_timeout = testkit::kWaitDeadline;
  s.tls_handshake_timeout = testkit::kWaitDeadline;
  s.idle_conn_timeout = std::chrono::seconds(90);
  return s;
}

// Splits an "a=b&c=d" form into its pairs, unescaped, in order.
inline std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view form) {
  // Turns "+" into a space and "%7B" into "{" by reading two hex digits. A percent sign with fewer
  // than two characters after it is kept as text, while two characters that don't begin with a hex
  // number make std::stoi throw.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // An empty form gives no pairs. A trailing "&" gives one last empty pair, because start may
  // equal the size: "a=b&" yields ("a", "b") and ("", "").
  while (start <= form.size() && !form.empty()) {
    size_t end = form.find('&', start);
    if (end == std::string_view::npos) end = form.size();
    std::string_view kv = form.substr(start, end - start);
    size_t eq = kv.find('=');
    // The split happens before unescaping, so an encoded "=" or "&" inside a value stays in it.
    // Without "=", the whole piece is the key and the value is empty.
    out.emplace_back(unescape(kv.substr(0, eq)), eq == std::string_view::npos ? "" : unescape(kv.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

inline std::map<std::string, std::string> FormMap(std::string_view form) {
  std::map<std::string, std::string> m;
  // emplace keeps the first value when a key repeats; a test that cares about repeats needs
  // ParseForm.
  for (auto& [k, v] : ParseForm(form)) m.emplace(k, v);
  return m;
}

// A client for a Duduvuzi session whose endpoints are on `server`.
class ClientFixture : public ::testing::Test {
 protected:
  // Fills in the derived values directly instead of calling Setup, so the forms have predictable
  // contents. The client gets the addresses of owner and configs, and a test may still change
  // fields of either before its first request.
  void SetUp() override {
    owner.endpoints = {{"base_url", server.Origin()},
                       {"messages", server.URL("/messages")},
                       {"thread", server.URL("/messages/t/")},
                       {"graphql", server.URL("/api/graphql/")},
                       {"media_upload", server.URL("/ajax/courier/upload.php?")}};
    owner.cookies.UpdateValues({{"c_user", "100001"}, {"xs", "xs-secret"}, {"datr", "d"}});
    auto& t = configs.BrowserConfigTable;
    t.CurrentUserInitialData.UserID = "100001";
    t.SiteData.HasteSession = "20000.HYP:comet_pkg.2.1..0.0";
    t.SiteData.Pr = 1;
    t.SiteData.SpinR = 1020304;
    t.SiteData.SpinB = "trunk";
    t.SiteData.SpinT = 1700000000;
    t.SiteData.Hsi = "7300000000000000000";
    t.WebConnectionClassServerGuess.ConnectionClass = "EXCELLENT";
    t.DTSGInitData.Token = "dtsg-secret";
    configs.LSDToken = "lsd-secret";
    configs.Jazoest = "25000";
    configs.WebSessionID = "abc:def:ghi";
    configs.Bitmap.CompressedStr = "lw";
    configs.CSRBitmap.CompressedStr = "e";
    client = NewHTTPClient(&owner, &configs, TestSettings(), clock);
  }

  // Declaration order matters: configs needs owner, and members are destroyed in reverse, so
  // client goes first while the server, owner and configs it uses still exist.
  testkit::HTTPServer server;
  FakeOwner owner;
  Configs configs = NewConfigs(&owner);
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  std::unique_ptr<HTTPClient> client;
};

}  // namespace parlox::httpclient::testing
