// A table pushed by the gateway travels through the real protocol client into
// app.db and out of the core as events.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "parlox/client.h"
#include "parlox/client_test_peer.h"
#include "parlox/cookies/cookies.h"
#include "parlox/dgw/frames.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/httpclient/configs.h"
#include "parlox/socket/publish.h"
#include "parlox/socket/query.h"
#include "parlox/sync.h"
#include "parlox/table/table.h"
#include "testkit/fake_gateway.h"
#include "testkit/test_ca.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using platform::Result;

// The real client, with the messages page given instead of loaded.
class PageGivenClient : public ProtocolClient {
 public:
  explicit PageGivenClient(std::shared_ptr<parlox::Client> c) : c_(std::move(c)) {}
  // Gives the page for user "42" without a request. The factory in GatewayCore sets the same ID in
  // the real client's configuration, so the two must change together.
  Result<parlox::MessagesPage> LoadMessagesPage(const platform::Context&) override { return testing::PageFor("42"); }
  platform::Status Connect(const platform::Context& ctx) override { return c_->Connect(ctx); }
  void Disconnect() override { c_->Disconnect(); }
  bool IsConnected() const override { return c_->IsConnected(); }
  void SetEventHandler(parlox::EventHandler h) override { c_->SetEventHandler(std::move(h)); }
  void PostHandlePublishResponse(const std::shared_ptr<parlox::table::KSTable>& t) override { c_->PostHandlePublishResponse(t); }
  Result<std::shared_ptr<parlox::table::KSTable>> ExecuteTasks(const platform::Context& ctx,
                                                             const std::vector<parlox::socket::Task*>& tasks) override {
    return c_->ExecuteTasks(ctx, tasks);
  }
  platform::Status WaitUntilCanSendMessages(const platform::Context& ctx, std::chrono::nanoseconds t) override {
    return c_->WaitUntilCanSendMessages(ctx, t);
  }
  // Fails at once, without reaching the real client, so a code path that needs GraphQL gets an
  // error here instead of a network call.
  Result<std::string> GraphQL(const platform::Context&, std::string_view, std::string_view) override {
    return platform::Fail("no GraphQL here");
  }
  std::string GetCursor(int64_t g) const override { return c_->GetCursor(g); }
  Result<parlox::FetchThreadsResult> FetchMoreThreads(const platform::Context& ctx, int64_t g) override {
    return c_->FetchMoreThreads(ctx, g);
  }
  // The key store lives in the sync manager; while the client has none, the answer is empty rather
  // than a null dereference.
  std::optional<parlox::socket::KeyStoreData> KeyStore(int64_t g) const override {
    auto* sync = c_->GetSyncManager();
    return sync ? sync->getSyncGroupKeyStore(g) : std::nullopt;
  }
  std::shared_ptr<parlox::Client> Real() override { return c_; }

 private:
  std::shared_ptr<parlox::Client> c_;
};

// Wraps a program in the JSON of a publish response. An answer repeats the ID of the request it
// belongs to, and a push that answers nothing passes 0. For the programs written out in these
// tests, `sp` names the procedures that the program calls.
std::string Publish(int64_t requestID, const std::string& program, std::vector<std::string> sp) {
  return *platform::json::Marshal(parlox::socket::PublishResponseData{requestID, program, std::move(sp), 0});
}

// Answers every database sync with one finished pass and every task batch with an empty program.
std::optional<std::string> Respond(const std::string& payload) {
  parlox::socket::SocketKSRequestPayload env;
  // Unreadable payloads and envelopes of type 4 get no answer at all, which an empty optional
  // stands for.
  if (!platform::json::Unmarshal(payload, env) || env.Type == 4) return std::nullopt;
  // Type 3 carries tasks. The reply has a null step, so the request completes without changing the
  // database.
  if (env.Type == 3) return Publish(env.RequestID, R"({"name":null,"step":null})", {});
  // What is left is taken as a database query. Its database number is put into the program as
  // decimal text, so each reply finishes the database that was asked for.
  parlox::socket::DatabaseQuery q;
  (void)platform::json::Unmarshal(env.Payload, q);
  std::string program = R"({"name":null,"step":[1,[5,"executeFirstBlockForSyncTransactionV4",[19,")" +
                        std::to_string(q.Database) +
                        R"("],[19,"0"],"c","c",[19,"0"],[19,"0"],false,[19,"0"],false,[19,"1"]]]})";
  return Publish(env.RequestID, program, {"executeFirstBlockForSyncTransactionV4"});
}

// A core whose real protocol client talks to a fake gateway on 127.0.0.1.
struct GatewayCore {
  // Members are destroyed in reverse order, so the gateway, declared first, outlives the harness
  // and the core that talks to it.
  testkit::FakeGateway gw;
  // The hosts are process-wide. This copy is taken before the constructor's body replaces them,
  // and it must stand above `restore`, which keeps a reference to it.
  const parlox::endpoints::Hosts saved = parlox::endpoints::CurrentHosts();
  // Puts the earlier hosts back when the fixture goes, so later tests in the same process don't
  // keep pointing at this gateway's port.
  struct Restore {
    const parlox::endpoints::Hosts& hosts;
    ~Restore() { parlox::endpoints::Configure(hosts); }
  } restore{saved};
  // Declared last and so destroyed first, while the gateway still runs and the test hosts are
  // still in force.
  std::unique_ptr<testing::Harness> h;

  // The order matters: hosts and responder are in place before the harness starts, because the
  // core connects during the start. The constructor returns only after the "connected" event was
  // waited for, so a test can push or send at once. `fill` adds rows to the store beforehand.
  explicit GatewayCore(const std::function<void(core::Store&)>& fill = {}) {
    parlox::endpoints::Hosts hosts;
    // The gateway picks its port at run time, so the domain has to carry it; the listing test
    // expects the same port in its URL.
    hosts.DuduvuziDomain = "127.0.0.1:" + std::to_string(gw.Port());
    hosts.WebSubdomain = "";
    hosts.GatewaySubdomain = "";
    parlox::endpoints::Configure(hosts);
    gw.SetResponder([](uint16_t, const std::string& payload) { return Respond(payload); });

    // The real protocol client, trusting the test CA, with its configuration given.
    auto realClient = [](std::shared_ptr<parlox::cookies::Cookies>, platform::log::Logger logger)
        -> Result<std::shared_ptr<ProtocolClient>> {
      parlox::ClientOptions opts;
      opts.HTTPSettings.tls.ca_pem = testkit::TestCerts().ca_pem;
      auto c = parlox::NewClient(std::make_shared<parlox::cookies::Cookies>(parlox::types::Duduvuzi), opts, logger);
      if (!c) return platform::Fail(c.error());
      // A reference into the client's own configuration: the values below are written in place and
      // must be set before SetupConfigs runs.
      auto& page = (*c)->GetConfigs()->BrowserConfigTable;
      page.CurrentUserInitialData.UserID = "42";
      page.CurrentUserInitialData.AppID = "app-1";
      page.DGWWebConfig.AppID = "2220391788200892";
      page.MqttWebDeviceID.ClientID = "device-1";
      page.KSPlatformZedadoradSyncParams = {"mailbox-params", "contact-params", "e2ee-params"};
      auto table = std::make_shared<parlox::table::KSTable>();
      table->KSExecuteFinallyBlockForSyncTransaction.push_back(
          std::make_shared<parlox::table::KSExecuteFinallyBlockForSyncTransaction>());
      // A failed set-up becomes the factory's error, so the core never receives a half-configured
      // client.
      if (auto ready = parlox::ClientTestPeer::SetupConfigs(**c, table); !ready) return platform::Fail(ready.error());
      // The wrapper replaces only the page load and GraphQL; the other calls go on to the real
      // client and over the socket.
      return std::shared_ptr<ProtocolClient>(std::make_shared<PageGivenClient>(*c));
    };
    h = std::make_unique<testing::Harness>(
        [fill](core::Store& s) {
          // Cookies go in first and in every case, so `fill` needs to add only what its test is
          // about.
          testing::SaveCookies(s);
          if (fill) fill(s);
        },
        [&](CoreDeps& deps) { deps.protocolClients = realClient; });
    h->Start();
    h->WaitForText(R"({"type":"event","event":"state","data":{"state":"connected","account":{"id":"42","name":"User 42"}}})");
  }
  // Runs before any member is destroyed, so the client disconnects while the gateway can still
  // take part.
  ~GatewayCore() { h->peer().disconnect(); }
};

// Follows one pushed program of three calls through the socket, the client's decoding and the
// core's table handling, then checks both ends: the events given to the app and the row in the
// store.
TEST(SyncEndToEnd, PushedTableReachesTheDatabaseAndTheApp) {
  GatewayCore g;
  auto& h = *g.h;
  // The gateway pushes on a database's sync stream, which stays open.
  auto data = g.gw.WaitForFrame([](const auto& f) {
    // A data frame that mentions "database" comes from a sync request, so its stream is one the
    // client listens on. The push below reuses that stream's ID.
    return f.type == parlox::dgw::FrameTypeData && f.payload.find("database") != std::string::npos;
  });
  // Stops here when no such frame came, since `data->stream` is read below.
  ASSERT_TRUE(data.has_value());

  // Marks the end of the connection's own events, so the search below can't match an earlier one.
  size_t from = h.Mark();
  // The calls make sure that chat 77 exists with type 2, name it "Pushed" and report contact 9 as
  // typing. The type and the name are looked up again in the stored row at the end.
  std::string program = R"({"name":null,"step":[1,)"
                        R"([5,"verifyThreadExists",[19,"77"],[19,"2"],"inbox"],)"
                        R"([5,"syncUpdateThreadName","Pushed",[19,"77"]],)"
                        R"([5,"updateTypingIndicator",[19,"77"],[19,"9"],true]]})";
  parlox::dgw::DataFrame push(data->stream,
                              Publish(0, program, {"verifyThreadExists", "syncUpdateThreadName", "updateTypingIndicator"}),
                              false, 0);
  std::string bytes;
  push.MarshalAppend(bytes);
  g.gw.Send(bytes);

  // The typing event is expected ahead of the chat's event, although its call stands last in the
  // program.
  size_t at = h.WaitForText(R"({"type":"event","event":"typing","data":{"threadID":"77","senderID":"9","isTyping":true}})", from);
  // The chat's event comes next; the connection's back-fill may report in between.
  std::string next;
  // Reads on one envelope at a time. With the typing event at index 5, the first pass waits for
  // seven envelopes and looks at index 6. If nothing more arrives, the wait times out and the size
  // check ends the test instead of reading past the end.
  for (size_t i = at + 1; next.empty(); ++i) {
    auto all = h.capture.WaitFor(i + 1);
    ASSERT_GT(all.size(), i);
    if (all[i] != R"({"type":"event","event":"threadsLoaded","data":{}})") next = all[i];
  }
  EXPECT_TRUE(next.starts_with(R"({"type":"event","event":"thread","data":{"id":"77","name":"Pushed")")) << next;
  auto row = h.peer().store()->GetThread("77");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "Pushed");
  EXPECT_EQ(row->Type, 2);
}

// Sends a text through the app's request interface and follows it from the pending message to the
// confirmed one, with the gateway playing the service's part.
TEST(SyncEndToEnd, SentTextIsConfirmedByTheGatewayAndStored) {
  GatewayCore g([](core::Store& s) {
    s.EnsureThread("77", 1, "inbox");
    s.UpsertContact("77", "Ann", "http://p/77");  // known: no name look-up announces the chat again
  });
  auto& h = *g.h;
  // The gateway confirms a send task: it stores the message under the
  // service's ID and replaces the optimistic one.
  std::mutex mu;
  // Filled by the responder and read at the end of the test, both times under `mu`.
  std::string sentTasks;
  g.gw.SetResponder([&](uint16_t, const std::string& payload) -> std::optional<std::string> {
    // The tasks are JSON texts nested inside JSON texts, so their quotes carry backslashes. The
    // pattern allows any number of them: both otid":"123" and otid\":\"123\" give 123.
    static const std::regex otidPattern(R"re(otid\\*"\s*:\s*\\*"(\d+))re");
    std::smatch m;
    parlox::socket::SocketKSRequestPayload env;
    // Requests without an otid are not sends and get the standard answers, so syncing goes on as
    // before.
    if (!std::regex_search(payload, m, otidPattern) || !platform::json::Unmarshal(payload, env)) return Respond(payload);
    {
      std::lock_guard lock(mu);
      sentTasks = env.Payload;
    }
    const std::string otid = m[1].str();
    // The otid ties the two calls together: the message is inserted under "mid.e2e" with time 5000
    // and sender 42, then the pending one with that otid is replaced. The checks on the stored row
    // rely on these values.
    std::string program = R"({"name":null,"step":[1,)"
                          R"([5,"insertMessage","hello",null,null,[19,"77"],null,[19,"5000"],null,null,"mid.e2e",")" +
                          otid + R"(",[19,"42"]],)"
                          R"([5,"replaceOptimsiticMessage",")" + otid + R"(","mid.e2e"]]})";
    return Publish(env.RequestID, program, {"insertMessage", "replaceOptimsiticMessage"});
  });

  size_t from = h.Mark();
  h.core->HandleRequest(R"({"id":9,"method":"messages.send","params":{"threadID":"77","text":"hello"}})");
  size_t response = h.WaitForText(R"({"type":"response","id":9,"result":{}})", from);
  auto all = h.capture.All();
  std::vector<std::string> ev;
  // Only events ahead of the response count, which shows that the core reports the whole send
  // before it answers. State and threadsLoaded events are left out because the connection may
  // raise them at any moment.
  for (size_t i = from; i < response; ++i) {
    if (all[i].find(R"("event":"state")") == std::string::npos && all[i].find(R"("event":"threadsLoaded")") == std::string::npos) ev.push_back(all[i]);
  }
  // The order is fixed: pending message, its resolution, the chat, the confirmed message. A
  // different count ends the test, as the lines below index all four.
  ASSERT_EQ(ev.size(), 4u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[0].starts_with(R"({"type":"event","event":"message","data":{"id":"pending:)")) << ev[0];
  EXPECT_NE(ev[0].find(R"("status":"pending")"), std::string::npos);
  EXPECT_TRUE(ev[1].starts_with(R"({"type":"event","event":"pendingResolved","data":{"threadID":"77","pendingID":"pending:)")) << ev[1];
  EXPECT_NE(ev[1].find(R"("messageID":"mid.e2e")"), std::string::npos);
  EXPECT_TRUE(ev[2].starts_with(R"({"type":"event","event":"thread","data":{"id":"77",)")) << ev[2];
  EXPECT_TRUE(ev[3].starts_with(R"({"type":"event","event":"message","data":{"id":"mid.e2e","threadID":"77","senderID":"42")")) << ev[3];
  // The confirmed message still names its pending ID, so the app can match the two.
  EXPECT_NE(ev[3].find(R"("pendingID":"pending:)"), std::string::npos);

  auto row = h.peer().store()->GetMessage("mid.e2e");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text, "hello");
  EXPECT_EQ(row->Timestamp, 5000);
  // A pending ID is "pending:" followed by the otid. The prefix has 8 characters, so for an otid
  // of 123 the 11 characters "pending:123" are compared.
  EXPECT_EQ("pending:" + row->OTID, ev[0].substr(ev[0].find("pending:"), row->OTID.size() + 8));
  // The send and the mark-read task travelled in one request.
  std::lock_guard lock(mu);
  EXPECT_NE(sentTasks.find(R"("label":"46")"), std::string::npos) << sentTasks;
  EXPECT_NE(sentTasks.find(R"("label":"21")"), std::string::npos) << sentTasks;
}

// Asks for a chat's listing and lets the real client decode a recorded banner reply, from which
// the core has to find the item and build its page address.
TEST(SyncEndToEnd, ListingLookUpDecodesTheBannerReplyOfTheRealClient) {
  GatewayCore g;
  auto& h = *g.h;
  // The folder comes from the environment, so ORVANE_TESTDATA must be set when the tests run.
  std::ifstream fixture(std::string(std::getenv("ORVANE_TESTDATA")) + "/banners/similar_items.json");
  const std::string banner((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  // A fixture that can't be opened reads as empty text; this stops the test with a clear cause.
  ASSERT_FALSE(banner.empty());
  std::mutex mu;
  std::string askedTasks;
  g.gw.SetResponder([&](uint16_t, const std::string& payload) -> std::optional<std::string> {
    parlox::socket::SocketKSRequestPayload env;
    // Only the task batch that names the banner queue gets the fixture; syncs and other tasks keep
    // their standard answers.
    if (!platform::json::Unmarshal(payload, env) || env.Type != 3 ||
        env.Payload.find("in_thread_banner_fetch_activity_banners_queue") == std::string::npos) {
      return Respond(payload);
    }
    {
      std::lock_guard lock(mu);
      askedTasks = env.Payload;
    }
    return Publish(env.RequestID, banner, {"upsertCTA"});
  });
  const std::string response = h.Request(R"({"id":4,"method":"threads.marketplaceListing","params":{"threadID":"555"}})");
  // The item page lies on the web site the client is configured for.
  EXPECT_EQ(response, R"({"type":"response","id":4,"result":{"url":"https://127.0.0.1:)" + std::to_string(g.gw.Port()) +
                          R"(/marketplace/item/123456/"}})");
  std::lock_guard lock(mu);
  EXPECT_NE(askedTasks.find(R"("label":"72")"), std::string::npos) << askedTasks;
  // The backslash belongs to the text: each task's payload is itself a JSON string inside the
  // batch, so its quotes are still escaped after the envelope is decoded.
  EXPECT_NE(askedTasks.find(R"(thread_key\":555)"), std::string::npos) << askedTasks;
}

}  // namespace
}  // namespace core
