/*
 * Runs a client against a local HTTPS server and checks what LoadMessagesPage leaves behind in the
 * configuration, sync manager and gateway socket. The fixture points the endpoints at the server
 * and builds clients that accept its certificate. Canned answers come from two helpers: a messages
 * page, whole or lacking the closing sync step, and a GraphQL reply with one transaction. The
 * tests cover the direct path, the GraphQL fallback, the script search for a version, and failed
 * loads.
 */
#include <gtest/gtest.h>

#include "parlox/client.h"
#include "parlox/cookies/cookies.h"
#include "parlox/dgw/socket.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/errors.h"
#include "parlox/httpclient/moduleparser.h"
#include "parlox/sync.h"
#include "parlox/table/table.h"
#include "parlox/types/user.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"

namespace parlox {
namespace {

// A messages page whose prefetched program carries a complete sync
// transaction for database 1, a thread range of group 1 and one parent thread key.
std::string MessagesPage(bool completeSync = true) {
  // The program sits in a JSON string inside JSON, so its quotes are escaped, and a raw literal
  // keeps those backslashes as written. The tests read back values planted here, such as
  // page-cursor, 5000 and 42.
  std::string page = R"html(<!DOCTYPE html><html><body>
<script type="application/json">{"require":[["ScheduledServerJS","handle",null,[{"__bbox":{
  "define":[
    ["CurrentUserInitialData",{"ACCOUNT_ID":"100","USER_ID":"100","NAME":"Ada Lovelace","APP_ID":"app-1"},[],270],
    ["DGWWebConfig",{"appId":"2220391788200892"},[],5],
    ["MqttWebDeviceID",{"clientID":"device-1"},[],1]
  ],
  "require":[
    ["OrbitPlatformRootClient@x1","initialize",[],[{"expectedPreloaders":[
      {"actorID":"100","preloaderID":"adp_KSPlatformGraphQLKeelsonRequestQueryConduitPreloader_2","queryID":"2",
       "variables":{"deviceId":"device-1","includeChatVisibility":false,"requestId":1,"requestType":1,
                    "requestPayload":"{\"database\":1,\"epoch_id\":0,\"version\":8123456789012345}"}}]}]],
    ["ConduitPrefetchedStreamCache","get",[],["adp_KSPlatformGraphQLKeelsonRequestQueryConduitPreloader_2",{"__bbox":{"complete":true,"result":
      {"data":{"viewer":{"keelson_web_request":{
        "dependencies":[
          {"name":"executeFirstBlockForSyncTransactionV4","value":{"__dr":"KSExecuteFirstBlockForSyncTransactionV4"}},
          {"name":"executeFinallyBlockForSyncTransaction","value":{"__dr":"KSExecuteFinallyBlockForSyncTransaction"}},
          {"name":"upsertSyncGroupThreadsRange","value":{"__dr":"KSUpsertSyncGroupThreadsRange"}},
          {"name":"threadsRangesQuery","value":{"__dr":"KSThreadsRangesQuery"}}],
        "payload":"{\"name\":null,\"step\":[1,[5,\"executeFirstBlockForSyncTransactionV4\",[19,\"1\"],[19,\"0\"],\"c0\",\"page-cursor\",[19,\"4\"],[19,\"0\"],false,[19,\"0\"],false,[19,\"1\"]],[5,\"upsertSyncGroupThreadsRange\",[19,\"1\"],[19,\"-1\"],[19,\"5000\"],true,false,[19,\"42\"]],[5,\"threadsRangesQuery\",[19,\"-1\"],false,false,[19,\"0\"],[19,\"0\"],[19,\"0\"],[19,\"0\"],[19,\"0\"],false],[5,\"executeFinallyBlockForSyncTransaction\",false,[19,\"1\"],[19,\"0\"]]]}",
        "target":{"id":"100"}}}},"extensions":{"is_final":true}}}}]]
  ]
}}]]]}</script>
</body></html>)html";
  // Dropping just the closing step makes setupConfigs take its GraphQL branch.
  if (!completeSync) {
    const std::string finally = R"(,[5,\"executeFinallyBlockForSyncTransaction\",false,[19,\"1\"],[19,\"0\"]])";
    // The needle must match the payload above character for character: if it did not, find would
    // return npos and erase would throw.
    page.erase(page.find(finally), finally.size());
  }
  return page;
}

// A GraphQL answer carrying one sync transaction of `db`.
std::string GraphQLSyncAnswer(int64_t db, const std::string& next) {
  // The next argument lands in the step as the cursor that GetCursor returns after the sync. There
  // is no threadsRangesQuery step, so a table built from this has no thread rows.
  return R"({"data":{"viewer":{"keelson_web_request":{"dependencies":[{"name":"executeFirstBlockForSyncTransactionV4",)"
         R"("value":{"__dr":"KSExecuteFirstBlockForSyncTransactionV4"}}],"payload":"{\"name\":null,\"step\":[1,[5,)"
         R"(\"executeFirstBlockForSyncTransactionV4\",[19,\")" +
         std::to_string(db) + R"(\"],[19,\"0\"],\"a\",\")" + next +
         R"(\",[19,\"0\"],[19,\"0\"],true,[19,\"0\"],false,[19,\"2\"]]]}","target":"100"}}},)"
         R"("extensions":{"is_final":true}})";
}

class PageTest : public ::testing::Test {
 protected:
  // Configure sets state outside the fixture, so it is repeated for each test with that test's
  // port, and before Make creates a client. Empty subdomains send web and gateway addresses to the
  // same host.
  void SetUp() override {
    endpoints::Hosts hosts;
    hosts.DuduvuziDomain = "127.0.0.1:" + std::to_string(site.Port());
    hosts.WebSubdomain = "";
    hosts.GatewaySubdomain = "";
    endpoints::Configure(hosts);
  }

  std::shared_ptr<Client> Make(bool loggedIn) {
    auto cookies = std::make_shared<cookies::Cookies>(types::Duduvuzi);
    if (loggedIn) cookies->UpdateValues({{"xs", "secret"}, {"c_user", "100"}, {"datr", "d"}});
    ClientOptions opts;
    opts.HTTPSettings.tls.ca_pem = testkit::TestCerts().ca_pem;
    auto c = NewClient(cookies, opts, platform::log::Logger());
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function returns
    // one.
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  testkit::HTTPServer site;
};

TEST_F(PageTest, LoadMessagesPagePreparesTheClient) {
  site.SetHandler([](const testkit::RecordedRequest& r) {
    if (r.path == "/messages") return testkit::Reply(200, MessagesPage(), {{"content-type", "text/html"}});
    // A request to another path gets 404, so a fall back to GraphQL would make the load fail.
    return testkit::Reply(404);
  });
  auto client = Make(true);
  auto page = client->LoadMessagesPage(platform::Background());
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->User->GetName(), "Ada Lovelace");
  ASSERT_TRUE(page->Table);
  EXPECT_EQ(page->Table->KSThreadsRangesQuery.size(), 1u);
  // Taken from version in the preloader's requestPayload.
  EXPECT_EQ(client->GetConfigs()->VersionID, 8123456789012345);
  // The first argument of the threadsRangesQuery step.
  EXPECT_EQ(client->GetConfigs()->ParentThreadKeys, std::vector<int64_t>{-1});
  EXPECT_EQ(client->GetCursor(1), "page-cursor");
  auto ks = client->GetSyncManager()->getSyncGroupKeyStore(1);
  ASSERT_TRUE(ks);
  // From the upsertSyncGroupThreadsRange step: -1, 5000, true and 42; the false between them is
  // not among the values compared.
  EXPECT_EQ(*ks, (socket::KeyStoreData{-1, 5000, true, 42}));
  auto opts = client->GetSocket()->Options();
  EXPECT_EQ(opts.UserID, "100");
  EXPECT_EQ(opts.AppID, "2220391788200892");
  EXPECT_EQ(opts.DeviceID, "device-1");
  EXPECT_EQ(opts.WSURL, "wss://127.0.0.1:" + std::to_string(site.Port()) + "/ws/keelson");
}

TEST_F(PageTest, PageWithoutSyncDataSyncsThroughGraphQL) {
  std::mutex mu;
  std::vector<std::string> bodies;
  site.SetHandler([&](const testkit::RecordedRequest& r) {
    if (r.path == "/messages") return testkit::Reply(200, MessagesPage(false), {{"content-type", "text/html"}});
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    const int64_t dbs[] = {1, 2, 95};
    // Requests are answered in the order 1, 2, 95. bodies already holds the current one, so the
    // first gets index 0; the clamp at 2 keeps surplus requests inside dbs.
    int64_t db = dbs[std::min<size_t>(bodies.size() - 1, 2)];
    return testkit::Reply(200, GraphQLSyncAnswer(db, "next-" + std::to_string(db)));
  });
  auto client = Make(true);
  auto page = client->LoadMessagesPage(platform::Background());
  ASSERT_TRUE(page) << page.error().Text();
  std::lock_guard lock(mu);  // the handler ran on the server's thread
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find("KSPlatformGraphQLKeelsonRequestQuery"), std::string::npos);
  // Database 1 sends the mailbox parameters (none on this page) instead of a cursor.
  EXPECT_NE(bodies[0].find("%5C%22database%5C%22%3A1%2C"), std::string::npos) << bodies[0];
  // The page gets the table of database 1 alone, although the cursor check below shows that the
  // answer for 95 was applied too.
  ASSERT_EQ(page->Table->KSExecuteFirstBlockForSyncTransactionV4.size(), 1u);
  EXPECT_EQ(page->Table->KSExecuteFirstBlockForSyncTransactionV4[0]->DatabaseID, 1);
  EXPECT_TRUE(page->Table->KSThreadsRangesQuery.empty()) << "the page's own table is replaced";
  EXPECT_EQ(client->GetCursor(1), "next-1");
  EXPECT_EQ(client->GetCursor(95), "next-95");
  EXPECT_EQ(client->GetSyncManager()->GetQueryMetadata(2)->SyncChannel, 2);
}

// big.js comes first and holds no version, so the load must give up on it and go on to v.js to
// find 777.
TEST_F(PageTest, ScriptCrawlStopsReadingAnOversizedScript) {
  const std::string base = "https://127.0.0.1:" + std::to_string(site.Port());
  // No version in the page's preloader, so its scripts are searched.
  std::string page = MessagesPage();
  const std::string version = R"(,\"version\":8123456789012345)";
  ASSERT_NE(page.find(version), std::string::npos);
  page.erase(page.find(version), version.size());
  // 6 is the length of the body tag, so both links go right after it.
  page.insert(page.find("<body>") + 6, "<link as=\"script\" href=\"" + base + "/big.js\">" +
                                           "<link as=\"script\" href=\"" + base + "/v.js\">");
  site.SetHandler([page](const testkit::RecordedRequest& r) {
    if (r.path == "/messages") return testkit::Reply(200, page, {{"content-type", "text/html"}});
    if (r.path == "/big.js") {
      // More than the limit, and a body that never ends: only a reader that
      // stops at the limit gets past this script.
      auto big = testkit::Reply(200, std::string(httpclient::kMaxScriptFileBytes + 1, ' '));
      big.unfinished = true;
      // With no declared length, the client can learn the size only by reading.
      big.omit_content_length = true;
      return big;
    }
    if (r.path == "/v.js") return testkit::Reply(200, R"(__d("KSVersion",[],(function(a,b,c,d,e,f){e.exports="777"}),null);)");
    return testkit::Reply(404);
  });
  auto client = Make(true);
  // The timeout turns a reader that waits for the end of big.js into a failure instead of a hang.
  auto loaded = client->LoadMessagesPage(platform::WithTimeout(platform::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(client->GetConfigs()->VersionID, 777);
}

TEST_F(PageTest, LoadFailures) {
  auto loggedOut = Make(false);
  auto r = loggedOut->LoadMessagesPage(platform::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::Is(r.error(), httpclient::ErrAccessTokenInvalid));
  // The login check comes before the first request.
  EXPECT_TRUE(site.Requests().empty());

  site.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(404, "gone"); });
  auto client = Make(true);
  auto failed = client->LoadMessagesPage(platform::Background());
  ASSERT_FALSE(failed);
  // The prefix is added where LoadMessagesPage wraps an error from the parser, so the 404 was met
  // there.
  EXPECT_TRUE(failed.error().Text().starts_with("failed to load inbox: ")) << failed.error().Text();
}

}  // namespace
}  // namespace parlox
