/*
 * Runs a whole core against a fake protocol client and a hand-driven clock, and checks the JSON it
 * emits together with its store and cookies. A test sets the page load or connect script on the
 * Harness, calls Start, then sends requests, fires client events or advances the clock. Much of
 * the work happens on background tasks, so the tests wait for a text, a sleeper or a condition
 * before they compare exact counts. Indexes returned by WaitForText, or sizes taken beforehand,
 * let later searches skip events already seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/store.h"
#include "core/session_fake_test.h"
#include "core/testutil_test.h"
#include "parlox/cookies/cookies.h"
#include "parlox/httpclient/errors.h"
#include "parlox/table/table.h"
#include "parlox/types/user.h"
#include "platform/keystore/keystore.h"
#include "testkit/wait.h"

using namespace std::chrono_literals;
using core::testing::Capture;
using core::testing::TempDir;
using core::testing::FakeClient;
using core::testing::Harness;
using core::testing::kCookies;
using core::testing::PageFor;
using platform::Result;

namespace {

// Builds the exact event line. The inner JSON is compared as text, so its key order matters:
// state, account, error.
std::string State(const std::string& inner) { return R"({"type":"event","event":"state","data":)" + inner + "}"; }

TEST(Login, RefusesMissingCookiesAndAnotherUsersPage) {
  Harness h([](core::Store& s) { s.Set("kept", "1"); });
  h.Start();
  h.WaitForText(State(R"({"state":"loggedOut"})"));
  EXPECT_EQ(h.Request(R"({"id":1,"method":"login","params":{"cookies":{"c_user":"42"}}})"),
            R"({"type":"response","id":1,"error":"missing cookies: [xs datr]"})");
  // The cookies below claim user 42 while the page belongs to user 7.
  h.load = [] { return PageFor("7"); };
  size_t before = h.capture.All().size();
  EXPECT_EQ(h.Request(R"({"id":2,"method":"login","params":{"cookies":{"c_user":"42","xs":"x","datr":"d"}}})"),
            R"({"type":"response","id":2,"error":"logged in user ID mismatch"})");
  // The one new line is the response itself.
  EXPECT_EQ(h.capture.All().size(), before + 1);  // no state change
  // A refused login must not reach the wipe, so the old value survives and no cookies are stored.
  EXPECT_EQ(h.peer().store()->Get("kept"), "1");
  EXPECT_EQ(h.peer().store()->Get("cookies"), "");
  EXPECT_EQ(h.peer().currentCookies(), nullptr);
}

TEST(Login, SuccessWipesLocalDataSavesSealedCookiesAndAnswersAfterConnecting) {
  // "kept" stands for data of an earlier session, which the login has to remove, as it does the
  // old media file below.
  Harness h([](core::Store& s) { s.Set("kept", "1"); });
  h.Start();
  h.WaitForText(State(R"({"state":"loggedOut"})"));
  std::filesystem::create_directories(h.dir.path() / "media");
  std::ofstream(h.dir.path() / "media" / "old.jpg") << "x";

  auto resp = h.Request(R"({"id":1,"method":"login","params":{"cookies":{"c_user":"42","xs":"x-secret","datr":"d"}}})");
  EXPECT_EQ(resp, R"({"type":"response","id":1,"result":{}})");
  // Copied right after the answer came. The index of "connecting" must lie before the answer's,
  // which shows that attach ran before the login was answered.
  auto all = h.capture.All();
  size_t connecting = h.WaitForText(State(R"({"state":"connecting","account":{"id":"42","name":"User 42"}})"));
  size_t response = std::find(all.begin(), all.end(), resp) - all.begin();
  EXPECT_LT(connecting, response);
  EXPECT_EQ(h.peer().store()->Get("kept"), "");
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "media" / "old.jpg"));
  // The folder itself is made again after its contents are removed.
  EXPECT_TRUE(std::filesystem::is_directory(h.dir.path() / "media"));
  EXPECT_EQ(h.peer().store()->Get("account"), R"({"id":"42","name":"User 42"})");
  std::string saved = h.peer().store()->Get("cookies");
  // The stored text must not contain the cookie in the clear, yet opening it gives the values
  // back, with the names in sorted order.
  EXPECT_EQ(saved.find("x-secret"), std::string::npos);
  EXPECT_EQ(*platform::keystore::OpenSecret(saved), R"({"c_user":"42","datr":"d","xs":"x-secret"})");
  EXPECT_EQ(h.LastClient()->connects.load(), 1);
  EXPECT_EQ(h.Request(R"({"id":2,"method":"session.cookies"})"),
            R"({"type":"response","id":2,"result":{"c_user":"42","datr":"d","xs":"x-secret"}})");
}

using core::testing::SaveCookies;

TEST(ConnectLoop, RetriesWithDoublingDelayThenAttaches) {
  std::atomic<int> attempts{0};
  Harness h(SaveCookies);
  h.load = [&]() -> Result<parlox::MessagesPage> {
    // Attempts 1 to 7 fail and the eighth loads the page.
    if (++attempts <= 7) return platform::Fail("dial tcp: connection refused");
    return PageFor("42");
  };
  h.Start();
  // Ends the waits one by one, as the loop starts the next only after another failed load.
  for (size_t n = 1; n <= 7; ++n) h.FinishSleep(n);
  h.WaitForText(State(R"({"state":"connecting","account":{"id":"42","name":"User 42"}})"));
  EXPECT_EQ(attempts.load(), 8);
  auto sleeps = h.clock->Sleeps();
  sleeps.resize(std::min<size_t>(sleeps.size(), 7));  // later sleeps belong to the cookie saver
  // Doubling 16 gives 32, which is cut to 30, and the delay then stays there.
  EXPECT_EQ(sleeps, (std::vector<platform::Clock::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  auto all = h.capture.All();
  // No account is stored yet, so the first event carries none. The later "connecting" comes from
  // attach, after the page has named the user.
  EXPECT_EQ(all[0], State(R"({"state":"connecting"})"));
  EXPECT_EQ(std::count(all.begin(), all.end(), State(R"({"state":"disconnected","error":"dial tcp: connection refused"})")), 7);
}

TEST(ConnectLoop, ReconnectRequestCutsTheWaitShortButTheDelayStillDoubles) {
  std::atomic<int> attempts{0};
  Harness h(SaveCookies);
  h.load = [&]() -> Result<parlox::MessagesPage> {
    if (++attempts <= 2) return platform::Fail("offline");
    return PageFor("42");
  };
  h.Start();
  // The loop publishes its wait before it sleeps, so once a sleeper exists the request cancels
  // that wait instead of setting the pending flag.
  ASSERT_TRUE(h.clock->WaitForSleepers(1, testkit::kWaitDeadline));
  h.peer().reconnectNow("network is back");
  // The clock has not moved, so a second sleep can begin only because the first was cut short.
  EXPECT_TRUE(testkit::WaitUntil([&] { return h.clock->Sleeps().size() >= 2; }, "the second back-off began"));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(h.clock->Sleeps(), (std::vector<platform::Clock::Duration>{1s, 2s}));
  // The second wait runs its full length, and the third load succeeds.
  h.clock->Advance(2s);
  h.WaitForText(State(R"({"state":"connecting","account":{"id":"42","name":"User 42"}})"));
}

TEST(ConnectLoop, SessionErrorLogsOutKeepingTheAccount) {
  Harness h([](core::Store& s) {
    SaveCookies(s);
    s.Set("account", R"({"id":"42","name":"Me"})");
  });
  h.load = []() -> Result<parlox::MessagesPage> {
    // The error comes wrapped, so the loop has to recognise the cause inside it.
    return platform::Fail(platform::Error::Wrap(parlox::httpclient::ErrCheckpointRequired, "failed to load page: %w"));
  };
  h.Start();
  h.WaitForText(State(
      R"({"state":"loggedOut","account":{"id":"42","name":"Me"},"error":"Duduvuzi wants you to verify this login. Open duduvuzi.com in a browser, complete the check, then try again"})"));
  EXPECT_EQ(h.peer().store()->Get("cookies"), "");
  // The cookies go, but the account stays for the next login and is named in the event.
  EXPECT_EQ(h.peer().store()->Get("account"), R"({"id":"42","name":"Me"})");
  EXPECT_EQ(h.peer().currentCookies(), nullptr);
  // A refused session returns before the back-off, so no wait was begun.
  EXPECT_TRUE(h.clock->Sleeps().empty());
}

// Every test here starts with a page loaded, one Connect made and the cookie saver asleep. The
// tests set the fake's connected flag and fire its events themselves.
class Connected : public ::testing::Test {
 protected:
  Harness h{SaveCookies};
  std::shared_ptr<FakeClient> client;
  void SetUp() override {
    h.Start();
    // "connecting" is reported just before the attached client connects: the
    // first connection is made once its cookie saver waits, and only then can
    // a test's own connect script and reconnects not meet that first connect.
    ASSERT_TRUE(h.clock->WaitForSleepers(1, testkit::kWaitDeadline));
    client = h.LastClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->connects.load(), 1);
  }
};

TEST(ConnectedEvents, EventsDriveTheState) {
  // The page's initial table holds a chat with a member whose name is unknown.
  Harness h{SaveCookies};
  h.load = [] {
    auto page = PageFor("42");
    auto thread = std::make_shared<parlox::table::KSDeleteThenInsertThread>();
    thread->ThreadKey = 5;
    thread->ThreadType.value = 2;
    thread->LastActivityTimestampMs = 10;
    page.Table->KSDeleteThenInsertThread.push_back(thread);
    auto member = std::make_shared<parlox::table::KSAddParticipantIdToGroupThread>();
    // Ties contact 77 to chat 5 without giving a name, which is what makes the look-up necessary.
    member->ThreadKey = 5;
    member->ContactId = 77;
    page.Table->KSAddParticipantIdToGroupThread.push_back(member);
    return Result<parlox::MessagesPage>(page);
  };
  // Replies carry the member's name, which the chat's record then shows.
  h.execute = [] {
    auto table = std::make_shared<parlox::table::KSTable>();
    auto contact = std::make_shared<parlox::table::KSDeleteThenInsertContact>();
    contact->Id = 77;
    contact->Name = "Member";
    table->KSDeleteThenInsertContact.push_back(contact);
    return Result<std::shared_ptr<parlox::table::KSTable>>(table);
  };
  // Every thread-list page fails, so the list never counts as back-filled.
  h.script->fetchThreads = [](int64_t) -> Result<parlox::FetchThreadsResult> { return platform::Fail("page refused"); };
  h.Start();
  h.WaitForText(State(R"({"state":"connecting","account":{"id":"42","name":"User 42"}})"));
  auto client = h.LastClient();
  ASSERT_NE(client, nullptr);

  client->Fire(parlox::ConnectedEvent{});
  // Chats are counted from this index on, since the table may be handled only after "connected" is
  // reported.
  size_t at = h.WaitForText(State(R"({"state":"connected","account":{"id":"42","name":"User 42"}})"));
  const std::string chat = R"({"type":"event","event":"thread","data":{"id":"5",)";
  auto isChat = [&](const std::string& e) { return e.starts_with(chat); };
  // The initial table's chat, then again once its member's name was looked up.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        auto all = h.capture.All();
        return std::count_if(all.begin() + at, all.end(), isChat) >= 2;
      },
      "the chat was emitted twice"));
  auto all = h.capture.All();
  // The wait above accepts two or more; this makes sure there was no third.
  EXPECT_EQ(std::count_if(all.begin() + at, all.end(), isChat), 2);
  auto tasks = client->Tasks();
  // Searched for anywhere in the list, because the background jobs may run their tasks in varying
  // order.
  EXPECT_NE(std::find(tasks.begin(), tasks.end(), R"(207 cpq_v2 {"contact_id":77})"), tasks.end());
  // The back-fill asks once per sync group and then reports the list loaded.
  size_t loaded = h.WaitForText(R"({"type":"event","event":"threadsLoaded","data":{}})", at);
  // Both fetches failed, yet the end of the list was reported; the failure shows only in the next
  // back-fill.
  EXPECT_EQ(client->threadPageFetches.load(), 2);
  // The registration runs on a background task, so it is awaited before the exact count is
  // checked.
  EXPECT_TRUE(testkit::WaitUntil([&] { return h.e2ee >= 1; }, "the encrypted device's registration was asked for"));
  EXPECT_EQ(h.e2ee.load(), 1);

  client->Fire(parlox::TransientDisconnectEvent{platform::Error("read: connection reset"), 1});
  at = h.WaitForText(State(R"({"state":"disconnected","account":{"id":"42","name":"User 42"},"error":"read: connection reset"})"), at);
  client->Fire(parlox::ReconnectedEvent{});
  h.WaitForText(State(R"({"state":"connected","account":{"id":"42","name":"User 42"}})"), at);
  // Starting after the first report makes sure this one belongs to the reconnect.
  h.WaitForText(R"({"type":"event","event":"threadsLoaded","data":{}})", loaded + 1);
  // Two fetches after connecting and two more after reconnecting. A completed back-fill would have
  // left the count at 2.
  EXPECT_EQ(client->threadPageFetches.load(), 4);  // the thread list was not back-filled yet
  auto renamed = std::make_shared<parlox::table::KSTable>();
  auto name = std::make_shared<parlox::table::KSSyncUpdateThreadName>();
  name->ThreadKey = 5;
  name->ThreadName = "Renamed";
  renamed->KSSyncUpdateThreadName.push_back(name);
  client->Fire(renamed);
  // Read without waiting, as the table is handled within Fire.
  EXPECT_EQ(h.peer().store()->GetThread("5")->Name, "Renamed");
}

TEST_F(Connected, PermanentErrorLogsOutOnceAndForgetsTheCookies) {
  client->Fire(parlox::PermanentErrorEvent{platform::Error("dgw: closed with status 4003")});
  const auto expired = State(R"({"state":"loggedOut","account":{"id":"42","name":"User 42"},"error":"Your session expired, please log in again"})");
  h.WaitForText(expired);
  // The handler leaves the disconnect to a background task, so it may finish after the state was
  // reported.
  EXPECT_TRUE(testkit::WaitUntil([&] { return client->disconnected.load(); }, "the client was disconnected"));
  h.WaitForBackground(1);  // only the send queue's worker: the disconnect and the cookie saver have ended
  auto all = h.capture.All();
  EXPECT_EQ(std::count(all.begin(), all.end(), expired), 1);
  // disconnect also saves cookies, but they must stay gone whether it runs before or after they
  // are dropped.
  EXPECT_EQ(h.peer().store()->Get("cookies"), "");
  EXPECT_EQ(h.peer().store()->Get("account"), R"({"id":"42","name":"User 42"})");
  EXPECT_EQ(h.peer().client(), nullptr);
}

TEST_F(Connected, ReconnectOnlyRestartsADroppedSocket) {
  // With the socket up, reconnectNow returns before it reports or dials anything.
  client->connected = true;
  size_t before = h.capture.All().size();
  h.peer().reconnectNow("wake");
  EXPECT_EQ(h.capture.All().size(), before);
  EXPECT_EQ(client->connects.load(), 1);
  client->connected = false;
  h.peer().reconnectNow("wake");
  h.WaitForText(State(R"({"state":"connecting","account":{"id":"42","name":"User 42"}})"), before);
  // "connecting" is reported before the connect loop dials again.
  EXPECT_TRUE(testkit::WaitUntil([&] { return client->connects.load() >= 2; }, "the connect loop dialled again"));
  // One connect from the fixture and one from the second call; the first call added none.
  EXPECT_EQ(client->connects.load(), 2);
}

TEST_F(Connected, LogoutWipesEverything) {
  EXPECT_EQ(h.Request(R"({"id":9,"method":"logout"})"), R"({"type":"response","id":9,"result":{}})");
  h.WaitForText(State(R"({"state":"loggedOut"})"));
  EXPECT_TRUE(client->disconnected.load());
  EXPECT_EQ(h.peer().store()->Get("cookies"), "");
  // Unlike a session that expired, a logout removes the stored account as well.
  EXPECT_EQ(h.peer().store()->Get("account"), "");
  EXPECT_EQ(h.peer().currentCookies(), nullptr);
}

// The service's session errors and any other error, as "login" answers them
// and as the connect loop reports them.
TEST(LoginErrors, TextsThroughLoginAndTheConnectLoop) {
  using namespace parlox::httpclient;
  const std::string verify =
      "Duduvuzi wants you to verify this login. Open duduvuzi.com in a browser, complete the check, then try again";
  // session says whether the connect loop must give up and drop the cookies, or keep them and
  // retry.
  struct Case {
    platform::Error err;
    std::string text;
    bool session;
  } cases[] = {
      {ErrCheckpointRequired, verify, true},
      {ErrChallengeRequired, verify, true},
      {ErrConsentRequired, "Duduvuzi requires you to accept new terms. Log in on duduvuzi.com first", true},
      {ErrAccountSuspended, "this account is suspended", true},
      {ErrAccessTokenInvalid, "the session is no longer valid, please log in again", true},
      {platform::Error("dial tcp: connection refused"), "failed to load page: dial tcp: connection refused", false},
  };
  for (const auto& tc : cases) {
    // Captured by value, as the loader is called later from the harness's core.
    auto fail = [err = platform::Error::Wrap(tc.err, "failed to load page: %w")]() -> Result<parlox::MessagesPage> {
      return platform::Fail(err);
    };
    Harness login;
    login.load = fail;
    login.Start();
    login.WaitForText(State(R"({"state":"loggedOut"})"));
    // Marshal quotes and escapes the text the way the response does.
    std::string want = R"({"type":"response","id":1,"error":)" + *platform::json::Marshal(tc.text) + "}";
    EXPECT_EQ(login.Request(R"({"id":1,"method":"login","params":{"cookies":{"c_user":"42","xs":"x","datr":"d"}}})"), want);

    // A second harness with saved cookies sends the same error through the connect loop. Its clock
    // is not advanced, so a retryable error stops at the first wait.
    Harness loop(core::testing::SaveCookies);
    loop.load = fail;
    loop.Start();
    const std::string state = tc.session ? "loggedOut" : "disconnected";
    loop.WaitForText(State(R"({"state":")" + state + R"(","error":)" + *platform::json::Marshal(tc.text) + "}"));
    // Needs no wait: the cookies are dropped before "loggedOut" is reported.
    EXPECT_EQ(loop.peer().currentCookies() == nullptr, tc.session) << tc.text;
  }
}

TEST(ConnectLoop, FailedConnectAfterThePageLoadReportsDisconnected) {
  Harness h(SaveCookies);
  // The page still loads, which is why the failure event names the account.
  h.script->connect = [] { return platform::Status(platform::Fail("dgw: dial failed")); };
  h.Start();
  h.WaitForText(State(R"({"state":"disconnected","account":{"id":"42","name":"User 42"},"error":"dgw: dial failed"})"));
  // The loop ended when the page loaded, so it doesn't dial again after the failed connect.
  EXPECT_EQ(h.LastClient()->connects.load(), 1);
}

TEST_F(Connected, FailedReconnectReportsDisconnected) {
  client->connected = false;
  // Set after the fixture's own connect, so the script affects the reconnect alone.
  client->SetConnect([] { return platform::Status(platform::Fail("still offline")); });
  size_t before = h.capture.All().size();
  h.peer().reconnectNow("wake");
  size_t at = h.WaitForText(State(R"({"state":"connecting","account":{"id":"42","name":"User 42"}})"), before);
  // Searched from the "connecting" event on, which fixes the order of the two states.
  h.WaitForText(State(R"({"state":"disconnected","account":{"id":"42","name":"User 42"},"error":"still offline"})"), at);
  EXPECT_EQ(client->connects.load(), 2);
}

TEST_F(Connected, CookiesAreSavedEvery300SecondsAndOnDisconnect) {
  auto saved = [&] { return !h.peer().store()->Get("cookies").empty(); };
  ASSERT_TRUE(h.clock->WaitForSleepers(1, testkit::kWaitDeadline));
  EXPECT_EQ(h.clock->Sleeps(), (std::vector<platform::Clock::Duration>{300s}));
  for (size_t round = 1; round <= 2; ++round) {
    // Deleting the stored copy first means that finding one afterwards proves a new save.
    h.peer().store()->Delete("cookies");
    h.clock->Advance(300s);
    // The saver sleeps again once this round's save is done.
    EXPECT_TRUE(testkit::WaitUntil([&] { return h.clock->Sleeps().size() >= round + 1; }, "the cookie saver sleeps again"));
    // One sleep at the start plus one per round, so a save was made per 300 seconds and no extra
    // wait began.
    EXPECT_EQ(h.clock->Sleeps().size(), round + 1);
    EXPECT_TRUE(saved()) << round;
  }
  h.peer().store()->Delete("cookies");
  // The clock stands still here, so the save comes from disconnect and not from the saver.
  h.peer().disconnect();
  EXPECT_TRUE(saved());
  EXPECT_EQ(*platform::keystore::OpenSecret(h.peer().store()->Get("cookies")), R"({"c_user":"42","datr":"d","xs":"x-secret"})");
}

TEST(PendingSends, ForgetAccountDropsThem) {
  core::testing::StartedCore c;
  // Lets the start-up event through first, so that it takes index 0 and the event under test index
  // 1.
  c.capture.WaitFor(1);
  auto peer = c.peer();
  peer.addPending("777", "1", "pending:777");
  peer.forgetAccount();
  peer.resolvePending("777", "", "send failed");  // forgotten: nothing to report
  // A second send acts as a marker. Had the forgotten one been reported, it would stand at index 1
  // in place of this one.
  peer.addPending("888", "2", "pending:888");
  peer.resolvePending("888", "", "send failed");
  auto all = c.capture.WaitFor(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1],
            R"({"type":"event","event":"pendingResolved","data":{"threadID":"2","pendingID":"pending:888","error":"send failed"}})");
}

// An encrypted client with a registered device.
class RegisteredE2EE : public core::E2EEClient {
 public:
  bool HasRegisteredDevice() const override { return true; }
  kolvanic::types::JID OwnAddress() const override { return {"42", 0, 1, 0, "zdr"}; }
  Result<core::SendResult> SendDVMessage(const platform::Context&, const kolvanic::types::JID&,
                                         const OXConsumerApplication::ConsumerApplication&,
                                         const OXMsgApplication::MessageApplication_Metadata*,
                                         const core::SendExtraParams&) override {
    // Sending is not part of these tests; an accidental call fails visibly.
    return platform::Fail("unused");
  }
  Result<std::string> Download(const platform::Context&, const core::oxMediaInfo&) override { return platform::Fail("unused"); }
  void Disconnect() override {}
};

TEST(WaitForConnection, SucceedsWhenTheClientAppearsWhilePolling) {
  Harness h(SaveCookies);
  h.Start();
  std::atomic<int> polls{0};
  platform::Event polledOnce;
  auto e2ee = std::make_shared<RegisteredE2EE>();
  // Written by the waiter thread and read after join, so it needs no lock.
  Result<std::shared_ptr<core::E2EEClient>> got = platform::Fail("not run");
  std::thread waiter([&] {
    got = h.peer().waitForConnection<std::shared_ptr<core::E2EEClient>>(
        platform::WithTimeout(platform::Background(), 20s), [&] {
          auto r = h.peer().requireE2EE();
          // The result is fetched before the event is set, so the first poll has already failed
          // when the client is put in place.
          if (++polls == 1) polledOnce.Set();
          return r;
        });
  });
  polledOnce.Wait();
  h.peer().setE2EEClient(e2ee);
  waiter.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, e2ee);
  // A single poll would mean the client was there from the start and no waiting was tested.
  EXPECT_GE(polls.load(), 2);
}

TEST(WaitForConnection, FailsAtOnceWithoutCookiesAndPollsWithThem) {
  Harness h;
  h.Start();
  auto require = [&] { return h.peer().requireE2EE(); };
  // Without cookies it answers at once (the background context would never end a poll).
  auto r = h.peer().waitForConnection<std::shared_ptr<core::E2EEClient>>(platform::Background(), require);
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::Is(r.error(), core::ErrNotConnected));

  Harness signedIn(SaveCookies);
  signedIn.Start();
  // With cookies a connection may still come, so it polls until the 700 milliseconds are over.
  auto polled = signedIn.peer().waitForConnection<std::shared_ptr<core::E2EEClient>>(
      platform::WithTimeout(platform::Background(), 700ms), [&] { return signedIn.peer().requireE2EE(); });
  ASSERT_FALSE(polled);
  // The caller gets the last reason the client was missing, not a timeout text.
  EXPECT_EQ(polled.error().Text(), "not connected");
}

}  // namespace
