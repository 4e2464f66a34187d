/*
 * Checks the URL tables built from made-up hosts and the accept and reject rules of the two URL
 * checks. The tables are process-wide state, so each test that reads them calls Configure first
 * instead of relying on test order. The two URL tests put the default hosts back at their end. The
 * subdomain test calls the table builder directly and leaves the shared state alone.
 */
#include "parlox/endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace parlox::endpoints {
namespace {

// Gives each host role a distinct name, so a table entry built from the wrong setting shows up as
// a mismatch. The subdomain settings and the CDN list keep their defaults.
Hosts TestHosts() {
  Hosts h;
  h.DuduvuziDomain = "dv.test";
  h.ZedadoradDomain = "zd.test";
  h.DuduvuziOnionDomain = "dvonion.onion";
  h.E2EEChatHost = "chat.dv.test";
  h.E2EERegistrationHost = "reg.dv.test";
  h.GraphHost = "graph.dv.test";
  h.GraphHostAndroid = "b-graph.dv.test";
  h.LiteWebHost = "lite.zd.test";
  h.LiteE2EERegistrationHost = "reg.zd.test";
  return h;
}

TEST(EndpointsTest, SiteTables) {
  Configure(TestHosts());
  Table dv = ForPlatform(types::Duduvuzi);
  // Compares the whole map, so an added or missing key fails as well as a wrong URL.
  EXPECT_EQ(dv, (Table{
                    {"host", "www.dv.test"},
                    {"base_url", "https://www.dv.test"},
                    {"messages", "https://www.dv.test/messages"},
                    {"thread", "https://www.dv.test/messages/t/"},
                    {"cookie_consent", "https://www.dv.test/cookie/consent/"},
                    {"graphql", "https://www.dv.test/api/graphql/"},
                    {"media_upload", "https://www.dv.test/ajax/courier/upload.php?"},
                    {"web_push", "https://www.dv.test/push/register/service_worker/"},
                    {"dgw_keelson", "https://gateway.dv.test/ws/keelson"},
                    {"e2ee_ws_url", "wss://chat.dv.test/ws/chat"},
                    {"icdc_fetch", "https://reg.dv.test/v2/dv_icdc_fetch"},
                    {"icdc_register", "https://reg.dv.test/v2/dv_register_v2"},
                }));
  Table zd = ForPlatform(types::Zedadorad);
  EXPECT_EQ(zd["messages"], "https://www.zd.test/");
  EXPECT_EQ(zd["thread"], "https://www.zd.test/t/");
  EXPECT_EQ(zd["dgw_keelson"], "https://gateway.zd.test/ws/keelson");
  EXPECT_EQ(ForPlatform(types::DuduvuziTor)["messages"], "https://www.dvonion.onion/messages");
  // Build makes no table for these two platforms, and ForPlatform answers an unknown one with an
  // empty table.
  EXPECT_TRUE(ForPlatform(types::Yelvo).empty());
  EXPECT_TRUE(ForPlatform(types::PlatformUnset).empty());
}

TEST(EndpointsTest, LiteTables) {
  Configure(TestHosts());
  Table lite = ForPlatform(types::ZedadoradLite);
  Table android = ForPlatform(types::ZedadoradLiteAndroid);
  EXPECT_EQ(lite["pwd_key"], "https://graph.dv.test/pwd_key_fetch");
  EXPECT_EQ(android["pwd_key"], "https://b-graph.dv.test//pwd_key_fetch");
  EXPECT_EQ(lite["graph_graphql"], "https://graph.dv.test/graphql");
  EXPECT_EQ(android["session_for_app"], "https://b-graph.dv.test/auth/create_session_for_app");
  // The Android table still takes "v2.10" from the plain Graph host, unlike its other Graph URLs.
  EXPECT_EQ(android["v2.10"], "https://graph.dv.test/v2.10");
  EXPECT_EQ(lite["cat"], "https://lite.zd.test/messaging/keelson/cat");
  EXPECT_EQ(lite["messages"], "https://www.dv.test/messages");
  // The loop elements are const, so at() is needed; operator[] could insert and does not compile
  // on a const map.
  for (const Table& t : {lite, android}) {
    EXPECT_EQ(t.at("icdc_fetch"), "https://reg.zd.test/v2/dv_icdc_fetch");
    EXPECT_EQ(t.at("icdc_register"), "https://reg.zd.test/v2/dv_register_v2");
  }
  // The web-site tables must keep the ordinary registration host, which the Lite builder overrides
  // in its own copy.
  for (auto p : {types::Duduvuzi, types::Zedadorad, types::DuduvuziTor}) {
    EXPECT_EQ(ForPlatform(p).at("icdc_fetch"), "https://reg.dv.test/v2/dv_icdc_fetch");
  }
}

TEST(EndpointsTest, EmptySubdomainsPointAtTheDomainItself) {
  Hosts h = TestHosts();
  // The port is part of the domain setting and must survive into the URLs, with no leading dot
  // when the subdomain is empty.
  h.DuduvuziDomain = "127.0.0.1:8443";
  h.WebSubdomain = "";
  h.GatewaySubdomain = "";
  Table t = makeDuduvuziEndpoints(h, h.DuduvuziDomain);
  EXPECT_EQ(t["messages"], "https://127.0.0.1:8443/messages");
  EXPECT_EQ(t["dgw_keelson"], "https://127.0.0.1:8443/ws/keelson");
}

TEST(EndpointsTest, IsServiceURL) {
  Configure(TestHosts());
  // The accepted rows cover a table host, a subdomain in upper case and a port that the domain
  // test drops. The rejected rows cover a wrong scheme, a foreign host, a suffix without a dot
  // before it, user information, the domain used as a prefix, a missing scheme and an empty
  // authority.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.dv.test/script.js", true},
      {"HTTPS://STATIC.DV.TEST/rsrc/x.js", true},
      {"https://reg.dv.test/x.js", true},
      {"https://static.dv.test:443/x.js", true},
      {"http://www.dv.test/x.js", false},
      {"https://evil.test/x.js", false},
      {"https://evildv.test/x.js", false},
      {"https://www.dv.test@evil.test/x.js", false},
      {"https://dv.test.evil.test/x.js", false},
      {"//www.dv.test/x.js", false},
      {"https:///x.js", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsServiceURL(types::Duduvuzi, url), want) << url;
  EXPECT_FALSE(IsServiceURL(types::Yelvo, "https://www.dv.test/x.js"));
  // The host is under the Duduvuzi domain, not the Zedadorad one, and no Zedadorad table entry
  // names it.
  EXPECT_FALSE(IsServiceURL(types::Zedadorad, "https://static.dv.test/x.js"));
  Configure(Hosts{});
}

TEST(EndpointsTest, ScriptSourcesIncludeTheCDNDomains) {
  Hosts h = TestHosts();
  h.ScriptCDNDomains = {"cdn.test"};
  Configure(h);
  // Both rows with "@" are rejected, even the one whose real host is under the CDN domain, because
  // HTTPSAuthority refuses user information outright. The bare "cdn.test" fails since IsUnder
  // wants a label in front.
  const std::pair<const char*, bool> cases[] = {
      {"https://static.xx.cdn.test/rsrc/x.js", true},
      {"HTTPS://STATIC.CDN.TEST/x.js", true},
      {"https://www.dv.test/x.js", true},
      {"https://cdn.test/x.js", false},
      {"http://static.cdn.test/x.js", false},
      {"https://static.cdn.test@evil.test/x.js", false},
      {"https://evil.test@static.cdn.test/x.js", false},
      {"https://evilcdn.test/x.js", false},
      {"https://cdn.test.evil.test/x.js", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsScriptSourceURL(types::Duduvuzi, url), want) << url;
  // CDN domains count for script sources on another platform too, but do not make a URL a service
  // URL.
  EXPECT_TRUE(IsScriptSourceURL(types::Zedadorad, "https://static.cdn.test/x.js"));
  EXPECT_FALSE(IsServiceURL(types::Duduvuzi, "https://static.cdn.test/x.js"));
  Configure(Hosts{});
}

}  // namespace
}  // namespace parlox::endpoints
