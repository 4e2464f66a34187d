/*
 * Runs the client end to end against an in-process fake gateway, and tests its request encoding,
 * frame routing, task batching and cursor records without a connection. The fixture points the
 * endpoints at the gateway, builds a client on a fake clock and collects the events it raises.
 * Requests reach the fixture's responder, which records them and returns a canned reply that a
 * test may override per database. Tests therefore judge the client by its events, the recorded
 * requests, the log lines and the sleeps asked of the clock. Replies and events can arrive while
 * the test body runs, so both stores are guarded by a mutex.
 */
#include "parlox/client.h"
#include "parlox/client_test_peer.h"
#include "parlox/dgw/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "parlox/cookies/cookies.h"
#include "parlox/dgw/bytes.h"
#include "parlox/endpoints/endpoints.h"
#include "parlox/httpclient/configs.h"
#include "parlox/socket/query.h"
#include "parlox/socket/tasks.h"
#include "parlox/sync.h"
#include "parlox/table/table.h"
#include "platform/websocket/websocket.h"
#include "testkit/fake_gateway.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace parlox {

namespace {

using namespace std::chrono_literals;
using Peer = ClientTestPeer;

// Every event the handler saw, in order, with a way to wait for more.
class Recorder {
 public:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Returns a copy, so the caller can index the result while more events are being added.
  template <class T>
  std::vector<T> Of() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }
  // Waits until at least n events of kind T arrived.
  template <class T>
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate recounts the whole list, so events that arrived before the call count too and
    // no wakeup is missed. It returns false once the deadline passes.
    return cv_.wait_for(lock, testkit::kWaitDeadline, [&] {
      size_t c = 0;
      for (const auto& e : events_) c += std::holds_alternative<T>(e);
      return c >= n;
    });
  }

  // WaitFor counts from the last reset, so a test that runs several clients in a loop must clear
  // the list before each one.
  void Reset() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Envelope {
  socket::SocketKSRequestPayload env;
  socket::DatabaseQuery query;  // for types 1 and 2
};

// Payload is itself JSON text inside a JSON string, so a query takes a second decode. Failures use
// EXPECT because ASSERT needs a void function. For types other than 1 and 2 the query keeps its
// defaults.
Envelope ReadEnvelope(const std::string& text) {
  Envelope e;
  EXPECT_TRUE(platform::json::Unmarshal(text, e.env)) << text;
  if (e.env.Type == 1 || e.env.Type == 2) {
    EXPECT_TRUE(platform::json::Unmarshal(e.env.Payload, e.query));
  }
  return e;
}

// Returns the text as a JSON string literal, quotes included, ready to be spliced into a
// hand-written program.
std::string Quoted(const std::string& s) {
  std::string out;
  platform::json::AppendQuoted(out, s);
  return out;
}

// A publish response whose program reports one sync transaction of `db`.
std::string SyncReply(int64_t requestID, int64_t db, const std::string& cur, const std::string& next,
                      bool sendSyncParams = false, int64_t channel = 1) {
  // The program is JSON text that Marshal then escapes into the response. Integers are written as
  // [19,"text"], while cursors are plain strings: SyncReply(7, 2, "c0", "c1") holds
  // [19,"2"],[19,"0"],"c0","c1". A next cursor that differs from the current one makes the client
  // ask again for most of the databases tested here, and equal cursors end the sync.
  std::string program = R"({"name":null,"step":[1,[5,"executeFirstBlockForSyncTransactionV4",[19,")" +
                        std::to_string(db) + R"("],[19,"0"],)" + Quoted(cur) + "," + Quoted(next) +
                        R"(,[19,"0"],[19,"0"],)" + (sendSyncParams ? "true" : "false") + R"(,[19,"0"],false,[19,")" +
                        std::to_string(channel) + R"("]]]})";
  socket::PublishResponseData d{requestID, program, {"executeFirstBlockForSyncTransactionV4"}, 0};
  return *platform::json::Marshal(d);
}

// A null step still parses, so the request succeeds and yields a table without rows.
std::string EmptyReply(int64_t requestID) {
  socket::PublishResponseData d{requestID, R"({"name":null,"step":null})", {}, 0};
  return *platform::json::Marshal(d);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cap is a global, so it is set again for each test. BackoffDoublesUpToTheCap relies on 30
    // s: the fifth delay would be 32 s uncapped.
    ReconnectBackoffCap = 30s;
    endpoints::Hosts hosts;
    // The gateway is a member and already has its port here. The endpoints must be configured
    // before a client is made or connected.
    hosts.DuduvuziDomain = "127.0.0.1:" + std::to_string(gw.Port());
    hosts.WebSubdomain = "";
    hosts.GatewaySubdomain = "";
    endpoints::Configure(hosts);
    // Every database sync ends after one pass; task batches get an empty program.
    gw.SetResponder([this](uint16_t, const std::string& payload) { return Respond(payload); });
  }

  // Builds a signed-in client with fixed page data, but does not connect it. Tests change the
  // responder, the page data or the key stores between this call and Connect.
  void MakeClient(std::shared_ptr<platform::Clock> clk) {
    auto cookies = std::make_shared<cookies::Cookies>(types::Duduvuzi);
    ClientOptions opts;
    opts.HTTPSettings.tls.ca_pem = testkit::TestCerts().ca_pem;
    opts.Clock = std::move(clk);
    // Trace level keeps the low-level lines too, because several tests search the sink for
    // messages.
    auto c = NewClient(cookies, opts, platform::log::Logger(sink, platform::log::Level::kTrace));
    ASSERT_TRUE(c) << c.error().Text();
    client = *c;
    auto& page = client->GetConfigs()->BrowserConfigTable;
    // These values come back in assertions: the user ID as x-dgw-uuid=100 and the device ID as
    // x-dgw-deviceid=device-1 in the dial target, and this AppID as app_id in request envelopes.
    page.CurrentUserInitialData.UserID = "100";
    page.CurrentUserInitialData.AppID = "app-1";
    page.DGWWebConfig.AppID = "2220391788200892";
    page.MqttWebDeviceID.ClientID = "device-1";
    // Database 2 is expected to send the second of these strings and database 104 the third.
    page.KSPlatformZedadoradSyncParams = {"mailbox-params", "contact-params", "e2ee-params"};
    auto table = std::make_shared<table::KSTable>();
    table->KSExecuteFinallyBlockForSyncTransaction.push_back(
        std::make_shared<table::KSExecuteFinallyBlockForSyncTransaction>());
    // Installed after SetupConfigs, so the recorder holds nothing raised during setup and tests
    // can compare exact event counts.
    auto ready = Peer::SetupConfigs(*client, table);
    ASSERT_TRUE(ready) << ready.error().Text();
    client->SetEventHandler([this](const platform::Context&, const Event& e) { events.Add(e); });
  }

  // The handler captures the fixture, and the recorder is declared after the client, so it is
  // destroyed first. Disconnecting here stops the traffic while all members still exist. Tests
  // that build their own client leave this one null.
  void TearDown() override {
    if (client) client->Disconnect();
  }

  // Sorts a request by its type: type 3 is a task batch and is answered with an empty program, and
  // the rest, apart from type 4, are treated as database queries.
  std::optional<std::string> Respond(const std::string& payload) {
    auto e = ReadEnvelope(payload);
    std::lock_guard lock(mu);
    // Stateless tasks get no reply and are not recorded, so a test has to look for their frame on
    // the gateway itself.
    if (e.env.Type == 4) return std::nullopt;
    if (e.env.Type == 3) {
      batches.push_back(e.env.Payload);
      return EmptyReply(e.env.RequestID);
    }
    queries.push_back(e.query);
    // Runs with mu held, so a dbResponder must not call Batches() or Queries(), which lock the
    // same mutex. Returning nullopt from it means the default answer below, not silence.
    if (dbResponder) {
      if (auto r = dbResponder(e)) return r;
    }
    // Equal cursors tell the client that nothing is left to fetch, so the database is done after
    // one query.
    return SyncReply(e.env.RequestID, e.query.Database, "c", "c");
  }

  std::vector<std::string> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
  std::vector<socket::DatabaseQuery> Queries() {
    std::lock_guard lock(mu);
    return queries;
  }

  testkit::FakeGateway gw;
  std::shared_ptr<platform::log::MemorySink> sink = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<Client> client;
  Recorder events;
  // Guards batches and queries, and is also held while dbResponder runs.
  std::mutex mu;
  std::vector<std::string> batches;
  std::vector<socket::DatabaseQuery> queries;
  // Tests assign this without taking mu, so set it before Connect and clear it only after
  // Disconnect.
  std::function<std::optional<std::string>(const Envelope&)> dbResponder;
};

TEST_F(ClientTest, ConnectedThenReconnectedAndTheThreadFetchOnlyOnce) {
  auto clock = std::make_shared<platform::FakeClock>();
  MakeClient(clock);
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  EXPECT_TRUE(client->WaitUntilCanSendMessages(platform::Background(), testkit::kWaitDeadline));
  // The drop comes after the initial sync is complete, so the next successful connection has to
  // raise ReconnectedEvent instead of a second ConnectedEvent.
  gw.Drop();
  ASSERT_TRUE(events.WaitFor<ReconnectedEvent>(1));
  EXPECT_EQ(events.Of<ConnectedEvent>().size(), 1u);
  auto transient = events.Of<TransientDisconnectEvent>();
  ASSERT_EQ(transient.size(), 1u);
  EXPECT_EQ(transient[0].ConnectionAttempts, 1);
  // Nothing advances this clock, yet the client reconnects: a default FakeClock lets a sleep end
  // at once and just records its length.
  EXPECT_EQ(clock->Sleeps(), std::vector<platform::Clock::Duration>{2s});

  auto b = Batches();
  ASSERT_EQ(b.size(), 1u) << "the initial thread fetch goes on the first connection only";
  EXPECT_NE(b[0].find(R"("label":"145")"), std::string::npos);
  auto dials = gw.Dials();
  ASSERT_GE(dials.size(), 2u);
  EXPECT_NE(dials[0].target.find("x-dgw-uuid=100"), std::string::npos);
  EXPECT_NE(dials[0].target.find("x-dgw-deviceid=device-1"), std::string::npos);
}

// The delay is 2 s to the power of the attempt, limited by the cap: attempts 1 to 4 give 2, 4, 8
// and 16 s, while attempts 5 and 6 would give 32 and 64 s and are cut to 30 s.
TEST_F(ClientTest, BackoffDoublesUpToTheCap) {
  auto clock = std::make_shared<platform::FakeClock>();
  MakeClient(clock);
  gw.RejectWith(500);
  ASSERT_TRUE(client->Connect(platform::Background()));
  // A seventh failure can come only after six sleeps, so waiting for it ensures that all six
  // wanted values are recorded.
  ASSERT_TRUE(events.WaitFor<TransientDisconnectEvent>(7));
  client->Disconnect();
  auto sleeps = clock->Sleeps();
  const std::vector<platform::Clock::Duration> want = {2s, 4s, 8s, 16s, 30s, 30s};
  // The loop keeps retrying until Disconnect takes effect, so there may be more sleeps than wanted
  // and just the first six are compared.
  ASSERT_GE(sleeps.size(), want.size());
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + want.size()), want);
  auto transient = events.Of<TransientDisconnectEvent>();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(transient[i].ConnectionAttempts, static_cast<int>(i + 1));
    ASSERT_TRUE(transient[i].Err);
  }
  EXPECT_TRUE(platform::Is(*transient[0].Err, dgw::ErrFailedToDial)) << transient[0].Err->Text();
}

TEST_F(ClientTest, LongConnectionResetsTheBackoff) {
  struct Case {
    std::chrono::seconds lasted;
    std::vector<int> attempts;  // of the two transient events
    std::vector<platform::Clock::Duration> sleeps;
  };
  // The event carries the count from before any reset. After 121 s the first drop reports 1, the
  // count goes to 0 and no sleep follows; the second drop reports 0 and sleeps 2 s. After 120 s
  // the limit is not exceeded, so the drops report 1 and 2 and sleep 2 s and 4 s.
  const Case cases[] = {
      {121s, {1, 0}, {2s}},      // reset: reconnect at once, then start again at 2 s
      {120s, {1, 2}, {2s, 4s}},  // exactly 120 s still backs off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lasted.count());
    events.Reset();
    auto clock = std::make_shared<platform::FakeClock>();
    MakeClient(clock);
    ASSERT_TRUE(client->Connect(platform::Background()));
    ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
    // Moves the time forward while the connection is up, which is what makes it count as long. The
    // second connection is dropped without any advance, so it counts as short.
    clock->Advance(c.lasted);
    gw.Drop();
    ASSERT_TRUE(events.WaitFor<ReconnectedEvent>(1));
    gw.Drop();
    ASSERT_TRUE(events.WaitFor<ReconnectedEvent>(2));
    auto transient = events.Of<TransientDisconnectEvent>();
    ASSERT_EQ(transient.size(), 2u);
    EXPECT_EQ(transient[0].ConnectionAttempts, c.attempts[0]);
    EXPECT_EQ(transient[1].ConnectionAttempts, c.attempts[1]);
    EXPECT_EQ(clock->Sleeps(), c.sleeps);
    // The old loop must be gone before the next case clears the recorder and makes a new client,
    // or its events would be counted there.
    client->Disconnect();
    client.reset();
  }
}

TEST_F(ClientTest, NeverSyncedClientDoesNotResetTheBackoff) {
  auto clock = std::make_shared<platform::FakeClock>();
  MakeClient(clock);
  // Database 1 never completes its sync, so no connection finishes its initial sync.
  dbResponder = [&](const Envelope& e) -> std::optional<std::string> {
    if (e.query.Database != 1) return std::nullopt;
    // Each attempt seems to last 200 s, well over the 120 s limit. The backoff must still grow,
    // because time spent before the initial sync completes does not earn a reset.
    clock->Advance(200s);
    return *platform::json::Marshal(socket::PublishResponseData{e.env.RequestID, "not a program", {}, 0});
  };
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<TransientDisconnectEvent>(2));
  client->Disconnect();
  auto transient = events.Of<TransientDisconnectEvent>();
  EXPECT_EQ(transient[0].ConnectionAttempts, 1);
  EXPECT_EQ(transient[1].ConnectionAttempts, 2);
  ASSERT_TRUE(transient[0].Err);
  EXPECT_NE(transient[0].Err->Text().find("failed to ensure db 1 is synced: failed to parse table for syncing socket data"),
            std::string::npos)
      << transient[0].Err->Text();
  EXPECT_TRUE(events.Of<ConnectedEvent>().empty());
  auto sleeps = clock->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 2s);
  EXPECT_EQ(sleeps[1], 4s);
}

// Close code 4003 ends the loop for good: one permanent event that keeps the code, no transient
// event and no second dial.
TEST_F(ClientTest, Close4003IsOnePermanentError) {
  MakeClient(std::make_shared<platform::FakeClock>());
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  gw.Close(4003, "session gone");
  ASSERT_TRUE(events.WaitFor<PermanentErrorEvent>(1));
  // Wait for the loop to end before counting, since a loop still running could add an event or a
  // dial after the checks.
  ASSERT_TRUE(Peer::WaitConnectionLoopStopped(*client, testkit::kWaitDeadline));
  auto perm = events.Of<PermanentErrorEvent>();
  ASSERT_EQ(perm.size(), 1u);
  EXPECT_EQ(platform::websocket::CloseStatus(perm[0].Err), 4003);
  EXPECT_TRUE(events.Of<TransientDisconnectEvent>().empty());
  EXPECT_EQ(gw.Dials().size(), 1u);
}

TEST_F(ClientTest, DisconnectDuringBackoffEndsTheLoopSilently) {
  // With false as the second argument a sleep does not end by itself, so the loop stays parked in
  // its first backoff.
  auto clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(100s), false);
  MakeClient(clock);
  gw.RejectWith(500);
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(clock->WaitForSleepers(1, testkit::kWaitDeadline));
  client->Disconnect();
  // A zero wait succeeds only if the loop has already ended, so Disconnect must wake the sleeper
  // and wait for the loop before it returns.
  EXPECT_TRUE(Peer::WaitConnectionLoopStopped(*client, 0s));
  EXPECT_EQ(events.Of<TransientDisconnectEvent>().size(), 1u);
  EXPECT_TRUE(events.Of<PermanentErrorEvent>().empty());
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find("didn't stop in time"), std::string::npos);
}

TEST_F(ClientTest, ConnectReplacesALoopWaitingInBackoff) {
  auto clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(100s), false);
  MakeClient(clock);
  gw.RejectWith(500);
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(clock->WaitForSleepers(1, testkit::kWaitDeadline));
  // Lifts the refusal, so the next dial can succeed.
  gw.RejectWith(0);
  // The clock is never advanced, so the first loop cannot leave its sleep to dial again. The
  // connection that follows must come from the loop started here.
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  // The new loop is still running, and the one it replaced ended without adding an event, so the
  // transient count stays at 1.
  EXPECT_FALSE(Peer::WaitConnectionLoopStopped(*client, 0s));
  EXPECT_EQ(events.Of<TransientDisconnectEvent>().size(), 1u);
}

// The same broken reply has two outcomes. For database 1 it fails the connection with an error
// that matches ErrEnsureDB1Synced; for database 2 it is logged and the connect goes on.
TEST_F(ClientTest, OnlyDatabaseOneFailsTheConnect) {
  for (int64_t failing : {1, 2}) {
    SCOPED_TRACE(failing);
    events.Reset();
    MakeClient(std::make_shared<platform::FakeClock>());
    dbResponder = [failing](const Envelope& e) -> std::optional<std::string> {
      if (e.query.Database != failing) return std::nullopt;
      return *platform::json::Marshal(socket::PublishResponseData{e.env.RequestID, "{", {}, 0});
    };
    ASSERT_TRUE(client->Connect(platform::Background()));
    if (failing == 1) {
      ASSERT_TRUE(events.WaitFor<TransientDisconnectEvent>(1));
      auto err = events.Of<TransientDisconnectEvent>()[0].Err;
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Text().starts_with("dgw: OnConnect error: failed to ensure db 1 is synced: ")) << err->Text();
      EXPECT_TRUE(platform::Is(*err, ErrEnsureDB1Synced));
      EXPECT_TRUE(events.Of<ConnectedEvent>().empty());
    } else {
      ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
      EXPECT_TRUE(events.Of<TransientDisconnectEvent>().empty());
      bool logged = false;
      // The sink is shared by both passes, so the search asks for database 2 by its ID and cannot
      // match a line about database 1.
      for (const auto& l : sink->Lines()) {
        logged |= l.find("Failed to sync database through socket") != std::string::npos &&
                  l.find(R"("database_id":2)") != std::string::npos;
      }
      EXPECT_TRUE(logged);
    }
    client->Disconnect();
    client.reset();
    dbResponder = nullptr;
  }
}

TEST_F(ClientTest, SocketSyncFollowsCursorsAndSendsTheRightParameters) {
  MakeClient(std::make_shared<platform::FakeClock>());
  std::map<int64_t, int> passes;
  dbResponder = [&](const Envelope& e) -> std::optional<std::string> {
    // The responder runs under the fixture's mutex, so this counter needs no lock of its own.
    int n = ++passes[e.query.Database];
    auto db = e.query.Database;
    // Databases 1, 104 and 5 move their cursor once; the others stop at once.
    if ((db == 1 || db == 104 || db == 5) && n == 1) return SyncReply(e.env.RequestID, db, "c0", "c1", false, 1);
    if (db == 95) return SyncReply(e.env.RequestID, db, "x", "dummy_cursor");
    return std::nullopt;
  };
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  auto* sm = client->GetSyncManager();
  ASSERT_TRUE(sm->ensureSyncedSocket(platform::Background(), {5, 7}));

  std::map<int64_t, std::vector<socket::DatabaseQuery>> byDB;
  for (auto& q : Queries()) byDB[q.Database].push_back(q);
  ASSERT_EQ(byDB[1].size(), 2u);
  EXPECT_FALSE(byDB[1][0].LastAppliedCursor);
  // The first reply moves c0 to c1, so the second query carries c1. The second reply has equal
  // cursors and ends the loop.
  EXPECT_EQ(byDB[1][1].LastAppliedCursor, "c1");
  EXPECT_EQ(byDB[104].size(), 2u);
  EXPECT_EQ(byDB[5].size(), 1u) << "database 5 does not follow its cursor";
  EXPECT_EQ(byDB[2][0].SyncParams, "contact-params");
  EXPECT_EQ(byDB[104][0].SyncParams, "e2ee-params");
  EXPECT_EQ(byDB[7][0].SyncParams, R"({"mnet_rank_types":[44]})");
  // The closing reply's cursor "c" is not stored: equal cursors stop the sync and leave the record
  // at c1.
  EXPECT_EQ(sm->GetLastAppliedCursor(1), "c1");
  EXPECT_EQ(client->GetCursor(1), "c1");
  EXPECT_EQ(sm->GetLastAppliedCursor(95), "") << "dummy_cursor leaves the record alone";
  // Every fetched block reached the handler: 2 + 1 + 1 + 2 at connect, then 1 + 1.
  EXPECT_EQ(events.Of<std::shared_ptr<table::KSTable>>().size(), 8u);
}

TEST_F(ClientTest, InitialThreadFetchTasks) {
  MakeClient(std::make_shared<platform::FakeClock>());
  // Set before Connect, because the thread fetch is built during the first connection and is not
  // repeated later.
  client->GetConfigs()->ParentThreadKeys = {123};
  auto range = std::make_shared<table::KSUpsertSyncGroupThreadsRange>();
  range->SyncGroup = 1;
  range->ParentThreadKey = -1;
  range->MinThreadKey = 5;
  range->MinLastActivityTimestampMS = 777;
  range->HasMoreBefore = true;
  // This gives group 1 a position to continue from, which adds the last two tasks of the expected
  // list.
  ASSERT_TRUE(client->GetSyncManager()->updateThreadRanges({range}));
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  auto b = Batches();
  ASSERT_EQ(b.size(), 1u);
  socket::TaskPayload batch;
  ASSERT_TRUE(platform::json::Unmarshal(b[0], batch));
  struct Want {
    int64_t parent, refThread, refTime, group;
    const char* cursor;
  };
  // Two tasks, for groups 1 and 95, per starting point: parent 123, parent -1 from the top, and
  // parent -1 from the stored position, so 3 x 2 = 6. Group 95 also gets 5 and 777, although just
  // group 1 was given a range. The cursor is raw JSON: an empty string for group 1, null for group
  // 95.
  const Want want[] = {{123, 0, 9999999999999, 1, R"("")"}, {123, 0, 9999999999999, 95, "null"},
                       {-1, 0, 9999999999999, 1, R"("")"},  {-1, 0, 9999999999999, 95, "null"},
                       {-1, 5, 777, 1, R"("")"},            {-1, 5, 777, 95, "null"}};
  ASSERT_EQ(batch.Tasks.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& t = batch.Tasks[i];
    EXPECT_EQ(t.Label, "145");
    EXPECT_EQ(t.QueueName, "trq");
    EXPECT_EQ(t.TaskID, static_cast<int64_t>(i));
    auto w = want[i];
    // Compares the whole text, so the order of the fields and the null values are part of the
    // check.
    EXPECT_EQ(t.Payload, "{\"is_after\":0,\"parent_thread_key\":" + std::to_string(w.parent) +
                             ",\"reference_thread_key\":" + std::to_string(w.refThread) +
                             ",\"reference_activity_timestamp\":" + std::to_string(w.refTime) +
                             ",\"additional_pages_to_fetch\":0,\"cursor\":" + w.cursor +
                             ",\"messaging_tag\":null,\"sync_group\":" + std::to_string(w.group) + "}");
  }
}

TEST_F(ClientTest, TasksAndStatelessTasks) {
  MakeClient(std::make_shared<platform::FakeClock>());
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  // The initial thread fetch has already sent a batch, so the checks below count from here.
  const size_t before = Batches().size();

  socket::SendMessageTask send;
  send.ThreadId = 123;
  send.Otid = 42;
  socket::ThreadMarkReadTask read;
  read.ThreadId = 123;
  socket::UpdatePresenceTask typing;
  auto reply = client->ExecuteTasks(platform::Background(), {&send, &typing, &read});
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_TRUE(*reply);
  auto b = Batches();
  ASSERT_EQ(b.size(), before + 1);
  socket::TaskPayload batch;
  ASSERT_TRUE(platform::json::Unmarshal(b.back(), batch));
  // Three tasks went in and two came out: the presence task has no queue name and is left out of
  // the batch. It takes no task ID either, so the IDs of the other two are consecutive.
  ASSERT_EQ(batch.Tasks.size(), 2u);
  EXPECT_EQ(batch.Tasks[0].Label, "46");
  EXPECT_EQ(batch.Tasks[1].Label, "21");
  EXPECT_EQ(batch.Tasks[0].QueueName, "123");
  EXPECT_EQ(batch.Tasks[1].QueueName, "123");
  EXPECT_EQ(batch.Tasks[1].TaskID, batch.Tasks[0].TaskID + 1);
  EXPECT_NE(batch.Tasks[0].Payload.find(R"("otid":"42")"), std::string::npos);

  EXPECT_TRUE(client->ExecuteStatelessTask(platform::Background(), typing));
  auto frame = gw.WaitForFrame([](const auto& f) { return f.payload.find(R"("type":4)") != std::string::npos; });
  ASSERT_TRUE(frame);
  auto env = ReadEnvelope(frame->payload);
  socket::StatelessTaskData stateless;
  ASSERT_TRUE(platform::json::Unmarshal(env.env.Payload, stateless));
  EXPECT_EQ(stateless.Label, "3");
  EXPECT_EQ(stateless.Version, "0");
  EXPECT_EQ(env.env.AppID, "app-1");

  // Going the other way is an error returned to the caller, and its text names the label of the
  // stateful task.
  auto refused = client->ExecuteStatelessTask(platform::Background(), send);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tried to execute stateful task 46 as stateless");
}

TEST_F(ClientTest, FetchMoreThreads) {
  MakeClient(std::make_shared<platform::FakeClock>());
  // Nothing to page: no key store, or one without more threads before.
  for (int64_t group : {1, 7}) {
    auto r = client->FetchMoreThreads(platform::Background(), group);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->KeyStore);
    EXPECT_FALSE(r->Table);
  }
  ASSERT_TRUE(client->Connect(platform::Background()));
  ASSERT_TRUE(events.WaitFor<ConnectedEvent>(1));
  auto range = std::make_shared<table::KSUpsertSyncGroupThreadsRange>();
  range->SyncGroup = 95;
  range->ParentThreadKey = -1;
  range->MinThreadKey = 9;
  range->MinLastActivityTimestampMS = 55;
  range->HasMoreBefore = true;
  ASSERT_TRUE(client->GetSyncManager()->updateThreadRanges({range}));
  auto r = client->FetchMoreThreads(platform::Background(), 95);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->KeyStore);
  EXPECT_EQ(r->KeyStore->MinThreadKey, 9);
  ASSERT_TRUE(r->Table);
  socket::TaskPayload batch;
  // The last batch is the page request; the one before it is the initial fetch. Its reference key
  // and time are the 9 and 55 stored for group 95 above.
  ASSERT_TRUE(platform::json::Unmarshal(Batches().back(), batch));
  ASSERT_EQ(batch.Tasks.size(), 1u);
  EXPECT_NE(batch.Tasks[0].Payload.find(R"("reference_thread_key":9,"reference_activity_timestamp":55)"),
            std::string::npos);
  EXPECT_NE(batch.Tasks[0].Payload.find(R"("sync_group":95)"), std::string::npos);
}

// The same fixture under a second suite name, for tests that need no open gateway connection.
class OfflineClientTest : public ClientTest {};

TEST_F(OfflineClientTest, RequestIDsRunFromOneAndSkipZero) {
  MakeClient(std::make_shared<platform::FakeClock>());
  std::vector<int64_t> ids;
  // Goes once through the 16-bit range. Calls 0 and 1 give 1 and 2, calls 65533 and 65534 give
  // 65534 and 65535, and call 65535 wraps to 1, since 0 marks a push that belongs to no request.
  for (int i = 0; i < 65536; ++i) {
    auto e = Peer::EncodeKSRequest(*client, "{}", 3);
    ASSERT_TRUE(e);
    if (i < 2 || i >= 65533) ids.push_back(e->RequestID);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 65534, 65535, 1}));
  // The counter goes on from the wrapped 1, so this request gets 2. The payload is embedded as an
  // escaped string, not as a nested object.
  auto e = Peer::EncodeKSRequest(*client, "{\"a\":1}", 4);
  EXPECT_EQ(e->Envelope, R"({"app_id":"app-1","payload":"{\"a\":1}","request_id":2,"type":4})");
}

TEST_F(OfflineClientTest, FramesGoToTheirWaiterOrToTheHandler) {
  MakeClient(std::make_shared<platform::FakeClock>());
  auto waiter = Peer::AddSyncWaiter(*client, 7);
  auto ctx = platform::Background();
  auto frame = [](int64_t id, const std::string& payload) {
    return dgw::Bytes(*platform::json::Marshal(socket::PublishResponseData{id, payload, {}, 0}));
  };
  // A push without a request ID never reaches a waiter.
  ASSERT_TRUE(Peer::HandleFrame(*client, ctx, frame(0, R"({"step":null})")));
  EXPECT_EQ(events.Of<std::shared_ptr<table::KSTable>>().size(), 1u);
  EXPECT_FALSE(waiter->TryPop());
  // The waited-for answer is handed over whole, undecoded.
  ASSERT_TRUE(Peer::HandleFrame(*client, ctx, frame(7, "not decoded here")));
  // TryPop does not wait, so HandleFrame must have delivered the answer before it returned. The
  // payload is no valid program, which shows that decoding is left to the waiter.
  auto got = waiter->TryPop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload, "not decoded here");
  EXPECT_EQ(events.Of<std::shared_ptr<table::KSTable>>().size(), 1u);
  // A second answer with the same ID is pushed data.
  ASSERT_TRUE(Peer::HandleFrame(*client, ctx, frame(7, R"({"step":null})")));
  EXPECT_EQ(events.Of<std::shared_ptr<table::KSTable>>().size(), 2u);
  // An unreadable program is logged and dropped; a frame that is not JSON ends the connection.
  ASSERT_TRUE(Peer::HandleFrame(*client, ctx, frame(0, "")));
  EXPECT_EQ(events.Of<std::shared_ptr<table::KSTable>>().size(), 2u);
  bool logged = false;
  for (const auto& l : sink->Lines()) logged |= l.find("Failed to parse table") != std::string::npos;
  EXPECT_TRUE(logged);
  auto bad = Peer::HandleFrame(*client, ctx, dgw::Bytes("garbage"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("failed to unmarshal publish response data: "));
}

TEST_F(OfflineClientTest, TaskManagerNumbersTasksAcrossBatches) {
  MakeClient(std::make_shared<platform::FakeClock>());
  auto tm = client->NewTaskManager();
  socket::FetchMessagesTask fetch;
  fetch.ThreadKey = 77;
  socket::UpdatePresenceTask typing;
  tm.AddNewTask(fetch);
  tm.AddNewTask(typing);
  auto first = tm.FinalizePayload();
  ASSERT_TRUE(first);
  socket::TaskPayload p;
  ASSERT_TRUE(platform::json::Unmarshal(*first, p));
  // The presence task is refused when it is added, so the fetch is the one task left, and it has
  // ID 0.
  ASSERT_EQ(p.Tasks.size(), 1u);
  EXPECT_EQ(p.Tasks[0].TaskID, 0);
  EXPECT_EQ(p.Tasks[0].QueueName, "mrq.77");
  EXPECT_NE(first->find(R"({"failure_count":null,"label":"228","payload":"{\"thread_key\":77,)"), std::string::npos);
  EXPECT_TRUE(first->ends_with(R"("task_id":0}],"version_id":"0"})")) << *first;
  bool refused = false;
  for (const auto& l : sink->Lines()) {
    refused |= l.find("no queue name provided for task") != std::string::npos && l.find(R"("label":"3")") != std::string::npos;
  }
  EXPECT_TRUE(refused);

  tm.AddNewTask(typing);
  // Finalizing empties the manager, so the first fetch is not sent twice. The presence task is
  // refused again, and an empty list leaves the key out.
  auto empty = tm.FinalizePayload();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->find("\"tasks\""), std::string::npos) << *empty;

  // The numbering belongs to the client and not to one manager: the first fetch took 0, so a new
  // manager goes on with 1 and 2.
  auto second = client->NewTaskManager();
  second.AddNewTask(fetch);
  second.AddNewTask(fetch);
  ASSERT_EQ(second.Tasks().size(), 2u);
  EXPECT_EQ(second.Tasks()[0].TaskID, 1);
  EXPECT_EQ(second.Tasks()[1].TaskID, 2);
}

TEST_F(OfflineClientTest, SyncManagerRecords) {
  MakeClient(std::make_shared<platform::FakeClock>());
  auto* sm = client->GetSyncManager();
  auto ks = sm->getSyncGroupKeyStore(1);
  ASSERT_TRUE(ks);
  EXPECT_EQ(*ks, (socket::KeyStoreData{-1, 9999999999999, false, 0}));
  EXPECT_FALSE(sm->getSyncGroupKeyStore(3));

  // A range without more threads before leaves the key store alone; an unknown group is an error.
  auto noMore = std::make_shared<table::KSUpsertSyncGroupThreadsRange>();
  noMore->SyncGroup = 1;
  noMore->MinThreadKey = 99;
  auto unknown = std::make_shared<table::KSUpsertSyncGroupThreadsRange>();
  unknown->SyncGroup = 4;
  unknown->HasMoreBefore = true;
  // The good range comes first and the unknown group second. The range with no earlier threads is
  // skipped, so its 99 is not stored, and group 4 makes the call fail.
  auto st = sm->updateThreadRanges({noMore, unknown});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "could not find keyStore by database ID 4");
  EXPECT_EQ(sm->getSyncGroupKeyStore(1)->MinThreadKey, 0);

  auto tx = std::make_shared<table::KSExecuteFirstBlockForSyncTransactionV4>();
  tx->DatabaseID = 16;
  tx->NextCursor = "n16";
  tx->SendSyncParams = false;
  tx->SyncChannel = 2;
  tx->CurrentSeqID = 12;
  ASSERT_TRUE(sm->SyncTransactions({tx}));
  auto m = sm->GetQueryMetadata(16);
  EXPECT_EQ(m->LastAppliedCursor, "n16");
  EXPECT_FALSE(m->SendSyncParams);
  EXPECT_EQ(m->SyncChannel, 2);
  EXPECT_EQ(m->CurrentSeqID, 12);
  // The row is shared by pointer, so this change also applies to the table built below. There is
  // no record for database 3, so the update fails instead of creating one.
  tx->DatabaseID = 3;
  EXPECT_EQ(sm->SyncTransactions({tx}).error().Text(), "failed to update database 3 by block transaction");

  // The cursor update runs both parts and joins their failures.
  table::KSTable both;
  both.KSUpsertSyncGroupThreadsRange.push_back(unknown);
  both.KSExecuteFirstBlockForSyncTransactionV4.push_back(tx);
  // Both rows are bad on purpose: the second message shows that a failed range update does not
  // keep the transactions from being handled. The messages are joined with a newline, ranges
  // first.
  EXPECT_EQ(sm->updateSyncGroupCursors(both).error().Text(),
            "could not find keyStore by database ID 4\nfailed to update database 3 by block transaction");

  socket::QueryMetadata rec;
  rec.DatabaseID = 9;
  EXPECT_EQ(sm->UpdateDatabaseSyncParams({rec}).error().Text(), "failed to update sync params for database: 9");
}

TEST_F(OfflineClientTest, PostHandlePublishResponseUpdatesCursors) {
  MakeClient(std::make_shared<platform::FakeClock>());
  // Counts matching lines since the test began, so the expected numbers are totals and not the
  // result of the latest call.
  auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  auto messagesOnly = std::make_shared<table::KSTable>();
  messagesOnly->KSInsertMessage.push_back(std::make_shared<table::KSInsertMessage>());
  client->PostHandlePublishResponse(messagesOnly);
  // A null table is accepted and, like a table without sync rows, triggers no cursor update.
  client->PostHandlePublishResponse(nullptr);
  EXPECT_EQ(count("Updating sync groups"), 0);

  auto synced = std::make_shared<table::KSTable>();
  auto tx = std::make_shared<table::KSExecuteFirstBlockForSyncTransaction>();
  tx->DatabaseID = 95;
  tx->NextCursor = "n95";
  synced->KSExecuteFirstBlockForSyncTransaction.push_back(tx);
  client->PostHandlePublishResponse(synced);
  EXPECT_EQ(count("Updating sync groups"), 1);
  EXPECT_EQ(client->GetCursor(95), "n95");
  EXPECT_EQ(count("Failed to sync transactions from publish response event"), 0);

  // Changes the row inside the same table. The caller gets no error to check, so the log line is
  // how the failure shows.
  tx->DatabaseID = 3;
  client->PostHandlePublishResponse(synced);
  EXPECT_EQ(count("Failed to sync transactions from publish response event"), 1);
}

TEST_F(OfflineClientTest, HandlerCanBeReplacedWhileEventsArrive) {
  MakeClient(std::make_shared<platform::FakeClock>());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> wrongState{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) client->HandleEvent(platform::Background(), ConnectedEvent{});
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Each handler owns state that dies with it; a call through a removed handler would touch freed memory.
    auto owned = std::make_shared<std::vector<int>>(64, i);
    // The handler holds its vector by value through the shared pointer, while the counters are
    // captured by reference and outlive the sender threads, which are joined below. Every element
    // equals i, so a mismatch means the call saw the wrong state.
    client->SetEventHandler([owned, i, &calls, &wrongState](const platform::Context&, const Event&) {
      calls.fetch_add(1);
      if ((*owned)[63] != i) wrongState.fetch_add(1);
    });
    // Clearing the handler each round also covers the switch to no handler while the four threads
    // are sending, and leaves none set after the loop.
    client->SetEventHandler(nullptr);
  }
  stop.store(true);
  // All senders must be done before the counts below are compared, or a late call could change
  // them.
  for (auto& t : senders) t.join();
  EXPECT_EQ(wrongState.load(), 0) << "a call saw another handler's state";

  // With no handler the event is dropped.
  const int64_t before = calls.load();
  client->HandleEvent(platform::Background(), ConnectedEvent{});
  EXPECT_EQ(calls.load(), before);

  // A handler set now receives the next event, once.
  std::atomic<int> seen{0};
  client->SetEventHandler([&seen](const platform::Context&, const Event& e) {
    if (std::holds_alternative<ReconnectedEvent>(e)) seen.fetch_add(1);
  });
  client->HandleEvent(platform::Background(), ReconnectedEvent{});
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(calls.load(), before);
}

TEST_F(OfflineClientTest, ConnectRefusals) {
  // Builds its own client, because MakeClient would fill in the user ID whose absence is tested
  // here.
  auto cookies = std::make_shared<cookies::Cookies>(types::Duduvuzi);
  auto fresh = NewClient(cookies, ClientOptions{}, platform::log::Logger());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->IsAuthenticated()) << "an empty account ID counts as signed in";
  EXPECT_EQ((*fresh)->Connect(platform::Background()).error().Text(),
            "parlox-client: socket not configured with user ID");
  (*fresh)->GetConfigs()->BrowserConfigTable.CurrentUserInitialData.AccountID = "0";
  EXPECT_FALSE((*fresh)->IsAuthenticated());
  // The user ID is still unset, yet the other error is returned, so the sign-in check comes before
  // the user ID check.
  EXPECT_EQ((*fresh)->Connect(platform::Background()).error().Text(),
            "parlox-client: not yet authenticated, cannot connect");

  // Cookies made without a platform are refused when the client is built, before any connect.
  auto unset = NewClient(std::make_shared<cookies::Cookies>(), ClientOptions{}, platform::log::Logger());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Text(), "parlox: platform must be set in cookies");
}

TEST_F(OfflineClientTest, GatewayDialKeepsTheWebSocketClientsLimits) {
  ClientOptions opts;
  opts.HTTPSettings.tls_handshake_timeout = 10s;
  opts.HTTPSettings.timeout = 300s;
  auto c = NewClient(std::make_shared<cookies::Cookies>(types::Duduvuzi), opts, platform::log::Logger());
  ASSERT_TRUE(c);
  // The TLS handshake limit is passed on from the HTTP settings, while the overall limit is not:
  // 10 s arrives unchanged and 300 s becomes 20 s.
  const auto dial = (*c)->GetSocket()->Options().DialOpts.Client;
  EXPECT_EQ(dial.TLSHandshakeTimeout, 10s);
  EXPECT_EQ(dial.Timeout, 20s);  // the WebSocket client's own overall limit, not the 300 s given
}

}  // namespace
}  // namespace parlox
