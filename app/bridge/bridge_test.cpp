#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/model/events.h"
#include "core/store.h"
#include "platform/mainloop/lifetime.h"
#include "testkit/main_loop.h"

namespace app::bridge {
namespace {

using platform::Result;
using testkit::RunUntil;
using testkit::Drain;

template <class T>
T Await(Task<T> t) {
  EXPECT_TRUE(RunUntil([&] { return t.Done(); }));
  return std::move(t.Get());
}

struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "appbridge-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// A bridge on a scripted core in a fake environment (its timers, the system log kept).
struct Scripted {
  explicit Scripted(size_t coreQueueCapacity = kCoreQueueCapacity, size_t heldLimit = 4096) {
    auto link = std::make_unique<ScriptedCore>();
    core = link.get();
    CoreBridge::Options o;
    o.link = std::move(link);
    o.coreQueueCapacity = coreQueueCapacity;
    o.heldLimit = heldLimit;
    bridge = std::make_unique<CoreBridge>(env, std::move(o));
    bridge->start(dir.path / "data");
  }
  TempDir dir;
  platform::mainloop::FakeEnv env;  // the requests' time limits and the system log
  ScriptedCore* core;
  std::unique_ptr<CoreBridge> bridge;
};

struct Unwritable {
  double value = NAN;
  static auto ModelFields() { return std::tuple{model::Field("value", &Unwritable::value)}; }
};

TEST(CoreBridge, StartCreatesTheDirectoryAndRequestsAreNumberedFromOne) {
  Scripted s;
  EXPECT_TRUE(std::filesystem::is_directory(s.dir.path / "data"));
  EXPECT_EQ(s.core->DataDirectory(), (s.dir.path / "data").string());

  auto list = s.bridge->send("threads.list", model::Empty{});
  auto read = s.bridge->send("threads.markRead", model::ThreadParams{"123"});
  auto bad = s.bridge->send("x.bad", Unwritable{});  // uses id 3 without sending
  ASSERT_TRUE(bad.Done());
  EXPECT_FALSE(bad.Get().has_value());
  auto after = s.bridge->send("log", model::LogParams{"a \"quoted\" line"});
  auto reqs = s.core->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].text, R"({"id":1,"method":"threads.list","params":{}})");
  EXPECT_EQ(reqs[1].text, R"({"id":2,"method":"threads.markRead","params":{"threadID":"123"}})");
  EXPECT_EQ(reqs[2].text, R"({"id":4,"method":"log","params":{"text":"a \"quoted\" line"}})");
  EXPECT_EQ(s.bridge->pendingCount(), 3u);
  for (int64_t id : {1, 2, 4}) s.core->Respond(id, "{}");
  ASSERT_TRUE(RunUntil([&] { return s.bridge->pendingCount() == 0; }));
}

TEST(CoreBridge, ResponsesReachTheirCallersByIdWhateverTheOrder) {
  Scripted s;
  auto first = s.bridge->send("userAgent", model::Empty{});
  auto second = s.bridge->send("threads.delete", model::ThreadParams{"9"});
  auto third = s.bridge->send("threads.leave", model::ThreadParams{"9"});
  auto fourth = s.bridge->send("threads.archive", model::ThreadParams{"9"});
  s.core->EmitFromThread({
      R"({"type":"response","id":2,"error":"unknown thread 9"})",
      R"({"type":"response","id":1,"result":{"userAgent":"UA"}})",
      R"({"type":"response","id":1,"result":{"userAgent":"second reply"}})",  // dropped
      R"({"type":"response","id":3,"result":{"x":1},"error":"both"})",
      R"({"type":"response","id":4,"result":{},"error":null})",
      R"({"type":"response","result":{}})",            // no id: dropped
      R"({"type":"response","id":77,"result":{}})",    // not pending: dropped
  });
  auto r1 = Await(std::move(first));
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->text(), R"({"type":"response","id":1,"result":{"userAgent":"UA"}})");
  EXPECT_EQ(DecodeResult<model::UserAgentResult>(*r1)->userAgent, "UA");
  auto r2 = Await(std::move(second));
  ASSERT_FALSE(r2.has_value());
  ASSERT_NE(platform::As<CoreError>(r2.error()), nullptr);
  EXPECT_EQ(platform::As<CoreError>(r2.error())->message, "unknown thread 9");
  EXPECT_EQ(r2.error().Text(), "unknown thread 9");
  auto r3 = Await(std::move(third));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().Text(), "both");
  EXPECT_TRUE(Await(std::move(fourth)).has_value());
  EXPECT_EQ(s.bridge->pendingCount(), 0u);
  EXPECT_TRUE(s.env.logged().empty());
}

// The core's queue is full when it holds `capacity` unanswered requests;
// handing it one more would block the main thread. The bridge holds such
// requests back, hands them over as responses make room, drops held ones
// whose caller went, and fails one at once when its own queue is full too.
TEST(CoreBridge, AFullCoreQueueNeverBlocksTheCaller) {
  Scripted s(/*coreQueueCapacity=*/3, /*heldLimit=*/2);
  auto sent = [&] { return s.core->Requests().size(); };
  std::vector<Task<Result<Response>>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(s.bridge->send("userAgent", model::Empty{}));
  EXPECT_EQ(sent(), 3u);
  auto held = s.bridge->send("userAgent", model::Empty{});  // id 4
  auto cancelled = std::make_unique<Task<Result<Response>>>(s.bridge->send("userAgent", model::Empty{}));  // id 5
  EXPECT_EQ(sent(), 3u);  // the core's queue is full: held back
  EXPECT_EQ(s.bridge->heldCount(), 2u);
  auto refused = s.bridge->send("threads.list", model::Empty{});
  ASSERT_TRUE(refused.Done());  // failed at once, without waiting for anything
  ASSERT_FALSE(refused.Get().has_value());
  EXPECT_TRUE(platform::Is(refused.Get().error(), ErrCoreBusy));
  EXPECT_EQ(refused.Get().error().Text(),
            "the core is busy: too many requests are waiting; \"threads.list\" was not sent");
  EXPECT_EQ(sent(), 3u);

  cancelled.reset();  // its caller goes while it is held: it is never sent
  EXPECT_EQ(s.bridge->heldCount(), 1u);
  s.core->Respond(2, R"({"userAgent":"UA"})");
  ASSERT_TRUE(RunUntil([&] { return sent() == 4u; }));  // the answer made room for the held one
  EXPECT_EQ(s.core->Requests().back().id, 4);
  EXPECT_EQ(s.bridge->heldCount(), 0u);
  EXPECT_EQ(s.bridge->handedOverCount(), 3u);
  s.core->Respond(4, R"({"userAgent":"UA4"})");
  auto r = Await(std::move(held));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->text().find("UA4"), std::string::npos);
  // Room again: the next request goes straight to the core.
  auto next = s.bridge->send("userAgent", model::Empty{});
  EXPECT_EQ(sent(), 5u);
  EXPECT_EQ(s.core->Requests().back().id, 7);
  for (int64_t id : {1, 3, 7}) s.core->Respond(id, R"({"userAgent":"UA"})");
  EXPECT_TRUE(Await(std::move(next)).has_value());
  ASSERT_TRUE(RunUntil([&] { return s.bridge->handedOverCount() == 0 && s.bridge->pendingCount() == 0; }));
}

TEST(CoreBridge, UndecodableMessagesAreLoggedOnceAndOtherTypesDroppedQuietly) {
  Scripted s;
  std::vector<std::string> events;
  s.bridge->onEvent = [&](const CoreEvent& e) { events.emplace_back(e.name); };
  auto waiting = s.bridge->send("threads.list", model::Empty{});
  s.core->EmitFromThread({
      "not json",
      R"({"id":1,"result":[]})",                       // no type
      R"({"type":"response","id":"1","result":[]})",   // id of the wrong type
      R"({"type":"ping"})",
      R"({"type":"event","data":{}})",                 // event without a name
      R"({"type":"event","event":"threadsLoaded","data":{}})",  // proves the ones before were handled
  });
  ASSERT_TRUE(RunUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(s.env.logged(), std::vector<std::string>(3, "CoreBridge: undecodable message from core"));
  EXPECT_FALSE(waiting.Done());  // still waiting for its reply
  s.core->Respond(1, "[]");
  EXPECT_TRUE(Await(std::move(waiting)).has_value());
}

TEST(CoreBridge, EventsReachTheSubscriberOnTheMainThreadInArrivalOrderWithTheWholeEnvelope) {
  Scripted s;
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::string> names, messages;
  bool offMain = false;
  s.bridge->onEvent = [&](const CoreEvent& e) {
    offMain |= std::this_thread::get_id() != mainThread;
    names.emplace_back(e.name);
    messages.push_back(e.text);
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    texts.push_back(ScriptedCore::EventText(i % 2 ? "typing" : "presence", "{\"n\":" + std::to_string(i) + "}"));
  }
  s.core->EmitFromThread(texts);
  ASSERT_TRUE(RunUntil([&] { return names.size() == 200; }));
  EXPECT_FALSE(offMain);
  EXPECT_EQ(messages, texts);  // byte for byte, although the emitter overwrote its buffers
  EXPECT_EQ(names[0], "presence");
  EXPECT_EQ(names[1], "typing");
}

Task<Result<Response>> SendAfterReply(CoreBridge& b, std::vector<std::string>& order) {
  auto request = b.send("userAgent", model::Empty{});
  auto first = co_await request;
  order.push_back("resumed");
  co_return first;
}

TEST(CoreBridge, AResponseIsHandledInItsTurnBetweenEvents) {
  Scripted s;
  std::vector<std::string> order;
  s.bridge->onEvent = [&](const CoreEvent& e) { order.emplace_back(e.name); };
  auto t = SendAfterReply(*s.bridge, order);
  s.core->EmitFromThread({ScriptedCore::EventText("a", "{}"), ScriptedCore::ResponseText(1, "{}"),
                          ScriptedCore::EventText("b", "{}")});
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "resumed", "b"}));
}

TEST(CoreBridge, ARequestWithoutReplyFailsAfterTheAppSideLimitAndALateReplyIsIgnored) {
  Scripted s;
  auto t = s.bridge->send("messages.fetchOlder", model::ThreadParams{"1"});
  auto answered = s.bridge->send("userAgent", model::Empty{});
  s.core->Respond(2, R"({"userAgent":"UA"})");
  ASSERT_TRUE(RunUntil([&] { return answered.Done(); }));
  s.env.advance(kRequestLimit - std::chrono::seconds(1));
  EXPECT_FALSE(t.Done());
  EXPECT_GT(kRequestLimit, std::chrono::seconds(120));
  s.env.advance(std::chrono::seconds(1));
  ASSERT_TRUE(t.Done());
  ASSERT_FALSE(t.Get().has_value());
  EXPECT_TRUE(platform::Is(t.Get().error(), ErrNoReply));
  EXPECT_EQ(t.Get().error().Text(), "no reply from the core to \"messages.fetchOlder\" within 130 s");
  EXPECT_EQ(s.bridge->pendingCount(), 0u);
  EXPECT_EQ(s.env.pendingTimers(), 0u);  // the answered request's limit was cancelled
  s.core->Respond(1, R"({"fetched":0,"hasMore":false})");
  s.core->Event("threadsLoaded", "{}");
  bool seen = false;
  s.bridge->onEvent = [&](const CoreEvent&) { seen = true; };
  ASSERT_TRUE(RunUntil([&] { return seen; }));
  EXPECT_TRUE(s.env.logged().empty());
}

// A caller that drops its request before the reply (its owner went) leaves
// the pending table and its time limit; the late reply finds nobody.
TEST(CoreBridge, ADroppedRequestLeavesThePendingTableAndItsLimit) {
  Scripted s;
  {
    auto dropped = s.bridge->send("messages.fetchOlder", model::ThreadParams{"1"});
    EXPECT_EQ(s.bridge->pendingCount(), 1u);
    EXPECT_EQ(s.env.pendingTimers(), 1u);
  }
  EXPECT_EQ(s.bridge->pendingCount(), 0u);
  EXPECT_EQ(s.env.pendingTimers(), 0u);
  s.core->Respond(1, R"({"fetched":0,"hasMore":false})");
  testkit::Drain();
  EXPECT_TRUE(s.env.logged().empty());
}

// A caller still waiting when the bridge goes (a test's or a window's bridge
// ending first) resumes with ErrGone in a later turn instead of waiting for
// good, and the request's time limit goes with the bridge.
TEST(CoreBridge, ACallerWaitingWhenTheBridgeGoesGetsErrGone) {
  Scripted s;
  auto waiting = Call(*s.bridge, model::requests::kListThreads, model::Empty{});
  auto raw = s.bridge->send("userAgent", model::Empty{});
  ASSERT_EQ(s.env.pendingTimers(), 2u);
  s.bridge.reset();
  EXPECT_EQ(s.env.pendingTimers(), 0u);
  EXPECT_FALSE(waiting.Done());  // not from inside the bridge's destructor
  ASSERT_TRUE(RunUntil([&] { return waiting.Done() && raw.Done(); }));
  ASSERT_FALSE(waiting.Get().has_value());
  EXPECT_TRUE(platform::Is(waiting.Get().error(), platform::mainloop::ErrGone));
  ASSERT_FALSE(raw.Get().has_value());
  EXPECT_TRUE(platform::Is(raw.Get().error(), platform::mainloop::ErrGone));
}

TEST(TypedRequests, ResultsDecodeOrFailTheCaller) {
  Scripted s;
  s.core->Answer("media.download", "{}");
  s.core->Answer("threads.list", R"([])");
  s.core->Answer("threads.delete", R"({"anything":[1,2]})");
  s.core->On("contacts.search", [](const ScriptedCore::Sent&) -> Result<std::string> {
    return platform::Fail("not logged in");
  });
  auto path = Await(Call(*s.bridge, model::requests::kDownloadMedia, model::DownloadParams{"t", "m", "a"}));
  EXPECT_FALSE(path.has_value());  // {} is no path
  auto list = Await(Call(*s.bridge, model::requests::kListThreads, model::Empty{}));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(Await(Call(*s.bridge, model::requests::kDeleteThread, model::ThreadParams{"t"})).has_value());
  auto people = Await(Call(*s.bridge, model::requests::kSearchContacts, model::TextOnlyParams{"a"}));
  ASSERT_FALSE(people.has_value());
  EXPECT_EQ(people.error().Text(), "not logged in");
}

// Each way a typed request can fail is told apart: an answer whose result
// does not decode (its text the decoder's), no answer in time, the core's
// "not connected" (also wrapped), any other error of the core; a failure
// that never reached the core is the app's own.
TEST(TypedRequests, EachFailureHasItsKind) {
  Scripted s;
  s.core->Answer("media.download", R"({"size":3})");
  s.core->On("threads.open", [](const ScriptedCore::Sent&) -> Result<std::string> {
    return platform::Fail("not connected");
  });
  s.core->On("threads.createGroup", [](const ScriptedCore::Sent&) -> Result<std::string> {
    return platform::Fail("create group: not connected");
  });
  s.core->On("threads.delete", [](const ScriptedCore::Sent&) -> Result<std::string> {
    return platform::Fail("unknown thread t");
  });
  auto undecodable = Await(Call(*s.bridge, model::requests::kDownloadMedia, model::DownloadParams{"t", "m", "a"}));
  auto open = Await(Call(*s.bridge, model::requests::kOpenThread, model::UserParams{"u"}));
  auto group = Await(Call(*s.bridge, model::requests::kCreateGroup, model::UsersParams{{"u", "v"}}));
  auto refused = Await(Call(*s.bridge, model::requests::kDeleteThread, model::ThreadParams{"t"}));
  auto silent = Call(*s.bridge, model::requests::kSearchContacts, model::TextOnlyParams{"a"});
  s.env.advance(kRequestLimit);
  ASSERT_TRUE(silent.Done());
  struct Case {
    const char* what;
    platform::Error error;
    FailureKind kind;
    std::string text;
  } cases[] = {
      {"undecodable", undecodable.error(), FailureKind::decode, "result.path: key missing"},
      {"not connected", open.error(), FailureKind::notConnected, "not connected"},
      {"wrapped not connected", group.error(), FailureKind::notConnected, "create group: not connected"},
      {"refused", refused.error(), FailureKind::coreError, "unknown thread t"},
      {"no answer", silent.Get().error(), FailureKind::timeOut,
       "no reply from the core to \"contacts.search\" within 130 s"},
      {"busy", platform::Error::Wrap(ErrCoreBusy, "%w"), FailureKind::timeOut, ErrCoreBusy.Text()},
      {"the app's own", platform::Error("can't copy x: No space left on device"), FailureKind::local,
       "can't copy x: No space left on device"},
      {"a core text that only mentions it", MakeCoreError("not connected yet, try later"), FailureKind::coreError,
       "not connected yet, try later"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureKindOf(c.error), c.kind) << c.what;
    EXPECT_EQ(c.error.Text(), c.text) << c.what;
  }
}

TEST(TypedRequests, FireAndLogLeaveAfterTheCurrentTurnAndDropTheOutcome) {
  Scripted s;
  s.core->On("threads.mute", [](const ScriptedCore::Sent&) -> Result<std::string> { return platform::Fail("no"); });
  s.core->Answer("log", "{}");
  Fire(*s.bridge, model::requests::kMuteThread, model::ToggleParams{"t", true});
  s.bridge->log("Notifier: posting failed: x");
  EXPECT_TRUE(s.core->Requests().empty());
  ASSERT_TRUE(RunUntil([&] { return s.core->Requests().size() == 2 && s.bridge->pendingCount() == 0; }));
  auto reqs = s.core->Requests();
  EXPECT_EQ(reqs[0].text, R"({"id":1,"method":"threads.mute","params":{"threadID":"t","enabled":true}})");
  EXPECT_EQ(reqs[1].params, R"({"text":"Notifier: posting failed: x"})");
  EXPECT_TRUE(s.env.logged().empty());
}

// A request fired in the last turn of a bridge that is then destroyed (the
// application ending) is dropped, not sent through the freed bridge.
TEST(TypedRequests, AFiredRequestOutlivingItsBridgeIsDropped) {
  Scripted s;
  Fire(*s.bridge, model::requests::kMarkRead, model::ThreadParams{"t"});
  s.bridge->log("last line");
  s.bridge.reset();
  Drain();
}

// The real core in this process, started once on a data directory whose
// app.db was prepared beforehand.
class RealCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    {
      auto store = core::OpenStore((dir_->path / "app.db").string());
      ASSERT_TRUE(store.has_value());
      core::threadRow t;
      t.ID = "100";
      t.Type = 1;
      t.Folder = "inbox";
      (*store)->PutThread(t);
      for (int i = 1; i <= 3; ++i) {
        core::messageRow m;
        m.ID = "m" + std::to_string(i);
        m.ThreadID = "100";
        m.SenderID = "u2";
        m.Timestamp = 1000 * i;
        m.Text = "hello " + std::to_string(i);
        m.Status = "sent";
        (*store)->PutMessage(m);
      }
    }
    CoreBridge::Options o;
    o.link = std::make_unique<VoCoreLink>();
    env_ = new platform::mainloop::LoopEnv;
    bridge_ = new CoreBridge(*env_, std::move(o));
    bridge_->onEvent = [](const CoreEvent& e) { events_->emplace_back(std::string(e.name), e.text); };
    bridge_->start(dir_->path);
  }
  static void TearDownTestSuite() {
    // The core runs until the process ends; its directory stays with it.
  }
  static inline TempDir* dir_ = nullptr;
  static inline platform::mainloop::LoopEnv* env_ = nullptr;  // lives as long as the bridge
  static inline CoreBridge* bridge_ = nullptr;
  static inline auto* events_ = new std::vector<std::pair<std::string, std::string>>;
};

TEST_F(RealCore, RepliesEventsAndLogLinesOfTheRealCore) {
  auto page = Await(Call(*bridge_, model::requests::kStoredMessages, model::StoredMessagesParams{"100", 2}));
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[0].id, "m2");
  EXPECT_EQ(page->messages[1].text, "hello 3");
  EXPECT_EQ(page->messages[1].status, model::ChatMessage::Status::sent);
  ASSERT_FALSE(events_->empty());  // the first message of the core is its "state" event
  EXPECT_EQ((*events_)[0].first, "state");
  auto state = DecodeEvent<model::StateEvent>((*events_)[0].second);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->state, model::ConnectionState::loggedOut);

  auto unknown = Await(bridge_->send("nope", model::Empty{}));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown method \"nope\"");
  auto ua = Await(Call(*bridge_, model::requests::kUserAgent, model::Empty{}));
  ASSERT_TRUE(ua.has_value());
  EXPECT_FALSE(ua->userAgent.empty());

  bridge_->log("Tests: a line from the app");
  std::string log;
  ASSERT_TRUE(RunUntil([&] {
    std::ifstream in(dir_->path / "core.log");
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
    return log.find("Tests: a line from the app") != std::string::npos && bridge_->pendingCount() == 0;
  })) << log;
  EXPECT_NE(log.find("\"source\":\"app\""), std::string::npos);
  EXPECT_EQ(bridge_->pendingCount(), 0u);
}

}  // namespace
}  // namespace app::bridge
