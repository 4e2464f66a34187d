#include "platform/http/redact.h"

#include <gtest/gtest.h>

#include "platform/http/trusting_test.h"
#include "testkit/http_server.h"

namespace platform::http {
namespace {

TEST(Redact, URLsKeepOnlyTheirPlaceAndTheNamesOfTheirParameters) {
  const std::pair<const char*, const char*> cases[] = {
      // A signed media link: its signature and expiry are values of names of its own.
      {"https://cdn.test/v/t1/photo.jpg?_nc_cat=1&_nc_sid=S1&oh=00_SIGNED&oe=65F0",
       "https://cdn.test/v/t1/photo.jpg?_nc_cat=REDACTED&_nc_sid=REDACTED&oh=REDACTED&oe=REDACTED"},
      {"https://h.test/a?__a=1&lsd=abc;x=2#access_token=T0K&state=1",
       "https://h.test/a?__a=REDACTED&lsd=REDACTED;x=REDACTED#access_token=REDACTED&state=REDACTED"},
      {"https://user:pa55@h.test:8443/p?flag&empty=", "https://REDACTED@h.test:8443/p?REDACTED&empty="},
      {"https://h.test/path/only", "https://h.test/path/only"},
      {"https://h.test/a@b/c", "https://h.test/a@b/c"},  // an "@" in the path is no credential
      {"https://h.test/x?", "https://h.test/x?"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(Redact, URLsInsideTextsAndTokensAroundThem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(download failed: Get "https://cdn.test/p.jpg?oh=SIG&oe=1": connection refused)",
       R"(download failed: Get "https://cdn.test/p.jpg?oh=REDACTED&oe=REDACTED": connection refused)"},
      {"redirected to https://h.test/checkpoint/?next=https%3A%2F%2Fh.test%2F&token=T then wss://gw.test/c?sid=SID x",
       "redirected to https://h.test/checkpoint/?next=REDACTED&token=REDACTED then wss://gw.test/c?sid=REDACTED x"},
      {R"({"error":"Get \"http://h.test/q?sig=SIG\": EOF"})",
       R"({"error":"Get \"http://h.test/q?sig=REDACTED\": EOF"})"},
      {"form lsd=SECRET&n=1 and no link", "form lsd=REDACTED&n=1 and no link"},  // tokens elsewhere still go
      {R"(headers {"x-dv-lsd":"SECRET","x-dv-locale":"kept"})", R"(headers {"x-dv-lsd":"REDACTED","x-dv-locale":"kept"})"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURLsIn(in), want) << in;
}

// What the HTTP layer's failures say about the request: where it went, never
// the values of its query or its credentials.
TEST(Redact, FailedRequestsNameTheirURLRedacted) {
  testkit::HTTPServer server;
  const std::string signedQuery = "?oh=SIGNATURE&oe=EXPIRY&token=TOKEN";
  const std::string refused = "https://127.0.0.1:1/v/photo.jpg" + signedQuery;
  const std::string untrusted = server.URL("/v/photo.jpg") + signedQuery;
  const std::string withCredentials = "ftp://user:PASSWORD@127.0.0.1/x" + signedQuery;
  struct Case {
    const char* what;
    std::string url;
    bool plain;  // through the download client, else the browser-like client
  } cases[] = {
      {"refused, download client", refused, true},
      {"refused, browser client", refused, false},
      {"untrusted certificate, download client", untrusted, true},
      {"unsupported scheme, download client", withCredentials, true},
      {"unsupported scheme, browser client", withCredentials, false},
  };
  PlainSettings untrusting;  // the server's test CA is not trusted here
  for (const auto& tc : cases) {
    Result<Response> r = tc.plain ? PlainClient(untrusting).Do(Background(), {"GET", tc.url})
                                  : Client(Trusting()).Do(Background(), {"GET", tc.url});
    ASSERT_FALSE(r) << tc.what;
    const std::string text = r.error().Text();
    EXPECT_NE(text.find("Get \"" + RedactURL(tc.url) + "\": "), std::string::npos) << tc.what << ": " << text;
    for (const char* secret : {"SIGNATURE", "EXPIRY", "TOKEN", "PASSWORD"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << tc.what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace platform::http
