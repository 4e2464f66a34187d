#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/bridge/scripted_core.h"
#include "app/store/chat_store.h"
#include "app/store/connection_watcher.h"
#include "platform/base/clock.h"
#include "platform/mainloop/testing.h"

namespace app::store {
namespace {

using bridge::ScriptedCore;
using platform::mainloop::Drain;
using platform::mainloop::FakeTimers;
using platform::mainloop::RunUntil;
using Kind = ChatStore::Change::Kind;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000'000;

std::string Conv(const std::string& id, int64_t lastActivity, std::string extra = "") {
  return R"({"id":")" + id + R"(","name":"Chat )" + id +
         R"(","hasCustomName":false,"snippet":"","lastActivity":)" + std::to_string(lastActivity) +
         R"(,"unreadCount":0,"isGroup":false,"isEncrypted":false,"isMuted":false,"isMarketplace":false,"participants":[])" +
         extra + "}";
}

std::string Msg(const std::string& id, int64_t ts, std::string extra = "", std::string thread = "t1") {
  return R"({"id":")" + id + R"(","threadID":")" + thread +
         R"(","senderID":"u2","isFromMe":false,"isSystem":false,"text":"hi","timestamp":)" + std::to_string(ts) +
         R"(,"attachments":[],"reactions":[],"status":"sent","isUnsent":false,"isEdited":false)" + extra + "}";
}

struct Fixture : ::testing::Test {
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "appstore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    auto link = std::make_unique<ScriptedCore>();
    core = link.get();
    bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bo.timers = &bridgeTimers;
    bridge = std::make_unique<bridge::CoreBridge>(std::move(bo));
    bridge->start(dir);
    clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    ChatStore::Options o;
    o.core = bridge.get();
    o.timers = &timers;
    o.clock = clock;
    o.defaults = &defaults;
    o.importer = &importer;
    o.contacts = &contacts;
    o.systemLog = [this](std::string_view l) { systemLog.emplace_back(l); };
    o.standardOutput = [this](std::string_view l) { stdoutLines.emplace_back(l); };
    store = std::make_unique<ChatStore>(std::move(o));
    sub = store->changes.Subscribe([this](const ChatStore::Change& c) { delivered.push_back(c); });
  }
  ~Fixture() override {
    Drain();
    sub.Cancel();
    store.reset();
    bridge.reset();
    fs::remove_all(dir);
  }

  // Applies events as the bridge hands them over and lets the turn end.
  void Event(const std::string& name, const std::string& data) {
    core->Event(name, data);
    Drain();
  }
  template <class T>
  T Await(platform::mainloop::Task<T> t) {
    EXPECT_TRUE(RunUntil([&] { return t.Done(); }));
    if constexpr (!std::is_void_v<T>) return std::move(t.Get());
  }
  // Loads thread t1 with the given page.
  void Load(const std::string& thread, const std::string& messages, bool hasMore = true) {
    core->Answer("messages.list", R"({"messages":[)" + messages + R"(],"hasMore":)" + (hasMore ? "true" : "false") + "}");
    Await(store->loadMessages(thread));
  }
  std::vector<std::string> Ids(const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& m : store->messages(thread)) out.push_back(m.id);
    return out;
  }

  fs::path dir;
  ScriptedCore* core;
  FakeTimers bridgeTimers, timers;
  std::shared_ptr<platform::FakeClock> clock;
  MemoryDefaults defaults;
  MemoryHistoryImporter importer;
  MemoryContactCards contacts;
  std::vector<std::string> systemLog, stdoutLines;
  std::unique_ptr<bridge::CoreBridge> bridge;
  std::unique_ptr<ChatStore> store;
  std::vector<ChatStore::Change> delivered;
  platform::mainloop::Subscription sub;
};

using ChangeStream = Fixture;
TEST_F(ChangeStream, ChangesOfOneTurnAreMergedAndDeliveredOnceInFirstQueuedOrder) {
  store->notify(ChatStore::Change::messages("t1"));
  store->notify(ChatStore::Change::conversations());
  store->notify(ChatStore::Change::messages("t1"));
  store->notify(ChatStore::Change::typing("t1"));
  EXPECT_TRUE(delivered.empty());
  Drain();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], ChatStore::Change::messages("t1"));
  EXPECT_EQ(delivered[1], ChatStore::Change::conversations());
  EXPECT_EQ(delivered[2], ChatStore::Change::typing("t1"));
}

TEST_F(ChangeStream, ABurstOfCoreEventsIsOneDeliveryAndOneRebuild) {
  std::vector<std::vector<ChatStore::Change>> batches;
  std::vector<size_t> listSizes;
  auto s = store->changes.Subscribe([&](const ChatStore::Change& c) {
    if (c.kind == Kind::conversations) listSizes.push_back(store->conversations.size());
  });
  core->EmitFromThread({ScriptedCore::EventText("thread", Conv("a", 1)), ScriptedCore::EventText("thread", Conv("b", 3)),
                        ScriptedCore::EventText("thread", Conv("c", 2, R"(,"requestList":"spam")")),
                        ScriptedCore::EventText("presence", R"({"userID":"u","isOnline":true,"lastSeen":0})")});
  Drain();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], ChatStore::Change::conversations());
  EXPECT_EQ(delivered[1], ChatStore::Change::presence("u"));
  EXPECT_EQ(listSizes, std::vector<size_t>{2});
  ASSERT_EQ(store->conversations.size(), 2u);
  EXPECT_EQ(store->conversations[0].id, "b");  // newest first
  ASSERT_EQ(store->requests.size(), 1u);
  EXPECT_EQ(store->requests[0].id, "c");
}

TEST_F(ChangeStream, AChangeQueuedDuringDeliveryComesInTheNextBatch) {
  // The subscriber queues the same kind once more while the first batch is delivered.
  bool requeued = false;
  auto s = store->changes.Subscribe([&](const ChatStore::Change& c) {
    if (c.kind == Kind::connection && !std::exchange(requeued, true)) store->notify(ChatStore::Change::connection());
  });
  store->notify(ChatStore::Change::connection());
  store->notify(ChatStore::Change::conversations());
  Drain();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], ChatStore::Change::connection());
  EXPECT_EQ(delivered[1], ChatStore::Change::conversations());
  EXPECT_EQ(delivered[2], ChatStore::Change::connection());
}

using Events = Fixture;
TEST_F(Events, PendingEchoIsReplacedByTheFinalMessageAndAFailureShowsWithItsReason) {
  Load("t1", Msg("m1", 100));
  const std::string echo = R"({"id":"pending:7","threadID":"t1","senderID":"me","isFromMe":true,"isSystem":false,)"
                           R"("text":"yo","timestamp":200,"attachments":[],"reactions":[],"status":"pending",)"
                           R"("isUnsent":false,"isEdited":false,"pendingID":"pending:7"})";
  Event("message", echo);
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m1", "pending:7"}));
  Event("pendingResolved", R"({"threadID":"t1","pendingID":"pending:7","messageID":"m9"})");
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m1", "pending:7"}));  // final message not here yet
  Event("message", Msg("m9", 150, R"(,"pendingID":"pending:7")"));
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m1", "m9"}));
  EXPECT_EQ(store->messages("t1")[1].pendingID, "pending:7");
  Event("message", Msg("m9", 150));  // a later copy without pendingID keeps it, and its place
  EXPECT_EQ(store->messages("t1")[1].pendingID, "pending:7");

  std::string echo2 = echo;
  echo2.replace(echo2.find("pending:7"), 9, "pending:8");
  echo2.replace(echo2.rfind("pending:7"), 9, "pending:8");
  Event("message", echo2);
  Event("pendingResolved", R"({"threadID":"t1","pendingID":"pending:8","error":"blocked by the service"})");
  const auto& failed = store->messages("t1").back();
  EXPECT_EQ(failed.id, "pending:8");
  EXPECT_EQ(failed.status, model::ChatMessage::Status::failed);
  EXPECT_EQ(store->sendFailures["pending:8"], "blocked by the service");
}

TEST_F(Events, TypingExpiresEightSecondsAfterTheLastTypingEventAndAMessageEndsItAtOnce) {
  Load("t1", "");
  Event("typing", R"({"threadID":"t1","senderID":"u2","isTyping":true})");
  EXPECT_TRUE(store->typing["t1"].contains("u2"));
  timers.Advance(std::chrono::seconds(5));
  Event("typing", R"({"threadID":"t1","senderID":"u2","isTyping":true})");
  timers.Advance(std::chrono::milliseconds(7999));
  EXPECT_TRUE(store->typing["t1"].contains("u2"));
  delivered.clear();
  timers.Advance(std::chrono::milliseconds(1));
  Drain();
  EXPECT_FALSE(store->typing["t1"].contains("u2"));
  EXPECT_EQ(delivered, std::vector<ChatStore::Change>{ChatStore::Change::typing("t1")});

  Event("typing", R"({"threadID":"t1","senderID":"u2","isTyping":true})");
  Event("message", Msg("m1", 1));
  EXPECT_FALSE(store->typing["t1"].contains("u2"));
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST_F(Events, UnseenReactionsKeepOnlyTheLastDayAndNeverMoveBack) {
  auto reaction = [](int64_t ts) {
    return R"({"threadID":"t1","messageID":"m","senderID":"u2","emoji":"x","timestamp":)" + std::to_string(ts) +
           R"(,"messageText":""})";
  };
  std::vector<int64_t> passedOn;
  auto s = store->reactionEvents.Subscribe([&](const model::ReactionEvent& e) { passedOn.push_back(e.timestamp); });
  Event("reaction", reaction(kNow - 86'400'000));  // exactly 24 h old: not recorded
  EXPECT_FALSE(store->unseenReactions.contains("t1"));
  Event("reaction", reaction(kNow - 86'399'999));
  EXPECT_EQ(store->unseenReactions["t1"], kNow - 86'399'999);
  Event("reaction", reaction(kNow + 5000));  // from the future: accepted
  Event("reaction", reaction(kNow - 1000));  // older: never lowers
  EXPECT_EQ(store->unseenReactions["t1"], kNow + 5000);
  EXPECT_EQ(passedOn.size(), 4u);
  EXPECT_EQ(defaults.values["UnseenReactions"], R"({"t1":)" + std::to_string(kNow + 5000) + "}");
  Event("threadRead", R"({"threadID":"t1","timestamp":)" + std::to_string(kNow) + "}");
  EXPECT_TRUE(store->unseenReactions.contains("t1"));
  Event("threadRead", R"({"threadID":"t1","timestamp":)" + std::to_string(kNow + 5000) + "}");
  EXPECT_FALSE(store->unseenReactions.contains("t1"));
}

TEST_F(Events, BadPayloadsAreLoggedAndDroppedAndUnknownNamesIgnored) {
  Event("state", R"({"state":"connected","account":{"id":"u1"}})");
  Event("State", R"({"state":"connected"})");
  Event("typing", R"({"threadID":"t","senderID":"u","isTyping":"true"})");
  EXPECT_EQ(store->connectionState, model::ConnectionState::disconnected);
  ASSERT_EQ(systemLog.size(), 2u);
  // The path names the key in the event envelope, as the bridge's decoder reads it.
  EXPECT_EQ(systemLog[0], "CoreBridge: failed to decode event StateEvent: data.account.name: key missing");
  EXPECT_EQ(systemLog[1],
            "CoreBridge: failed to decode event TypingEvent: data.isTyping: wrong type (want boolean, got string)");
  EXPECT_TRUE(delivered.empty());
  // Later events are handled normally.
  Event("state", R"({"state":"connecting"})");
  EXPECT_EQ(store->connectionState, model::ConnectionState::connecting);
}

TEST_F(Events, LoggedOutEmptiesTheStoreAndDeliversConversationsBeforeConnection) {
  Event("state", R"({"state":"connected","account":{"id":"u1","name":"Ada"}})");
  Event("thread", Conv("a", 1));
  delivered.clear();
  Event("state", R"({"state":"loggedOut"})");
  EXPECT_EQ(store->connectionState, model::ConnectionState::loggedOut);
  EXPECT_FALSE(store->account.has_value());
  EXPECT_TRUE(store->conversationsByID.empty());
  EXPECT_EQ(delivered, (std::vector<ChatStore::Change>{ChatStore::Change::conversations(), ChatStore::Change::connection()}));
}

using Operations = Fixture;
TEST_F(Operations, AChatListReplyKeepsChatsThatEventsBroughtWhileItWasOnItsWay) {
  Event("thread", Conv("old", 1));
  auto list = store->loadChatList();
  // While "threads.list" is on its way: a new chat, a newer version of a listed one, a removal.
  Event("thread", Conv("new", 50));
  Event("thread", Conv("b", 90));
  Event("thread", Conv("gone", 10));
  Event("threadRemoved", R"({"threadID":"gone"})");
  auto req = core->RequestsFor("threads.list");
  ASSERT_EQ(req.size(), 1u);
  core->Respond(req[0].id, "[" + Conv("b", 20) + "," + Conv("gone", 5) + "," + Conv("c", 30) + "," + Conv("c", 31) + "]");
  Await(std::move(list));
  Drain();
  std::vector<std::string> ids;
  for (const auto& c : store->conversations) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "new", "c"}));  // "old" left with the list; "c" the later entry
  EXPECT_EQ(store->conversationsByID["b"].lastActivity, 90);
  EXPECT_EQ(store->conversationsByID["c"].lastActivity, 31);
  EXPECT_TRUE(store->isChatListLoaded);

  core->Answer("threads.list", R"({"oops":1})");
  Await(store->loadChatList());
  ASSERT_EQ(stdoutLines.size(), 1u);
  EXPECT_TRUE(stdoutLines[0].starts_with("threads.list failed: ")) << stdoutLines[0];
  EXPECT_EQ(store->conversationsByID.size(), 3u);
}

TEST_F(Operations, MarkReadRules) {
  struct Case {
    const char* what;
    bool known;
    int64_t unread;
    bool unseen;
    bool sends;
    int64_t unreadAfter;
  };
  const Case cases[] = {
      {"unknown chat", false, 0, true, false, 0},
      {"read, nothing unseen", true, 0, false, false, 0},
      {"read, an unseen reaction", true, 0, true, true, 0},
      {"unread", true, 1, false, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    if (c.known) {
      Event("thread", Conv(id, 1, "").replace(Conv(id, 1).find("\"unreadCount\":0"), 15,
                                             "\"unreadCount\":" + std::to_string(c.unread)));
    }
    if (c.unseen) store->unseenReactions[id] = kNow;
    store->markedUnread.insert(id);
    size_t before = core->RequestsFor("threads.markRead").size();
    store->markRead(id);
    EXPECT_FALSE(store->unseenReactions.contains(id)) << c.what;
    EXPECT_FALSE(store->markedUnread.contains(id)) << c.what;
    if (c.known) EXPECT_EQ(store->conversationsByID[id].unreadCount, c.unreadAfter) << c.what;
    Drain();
    EXPECT_EQ(core->RequestsFor("threads.markRead").size() - before, c.sends ? 1u : 0u) << c.what;
  }
  // toggleUnread with an unseen reaction marks read, not unread
  Event("thread", Conv("x", 1));
  store->unseenReactions["x"] = kNow;
  store->toggleUnread(*store->conversation("x"));
  Drain();
  EXPECT_TRUE(core->RequestsFor("threads.setUnread").empty());
}

TEST_F(Operations, HistoryPagingRules) {
  // No entry: the newest page, without "before".
  core->Answer("messages.list", R"({"messages":[)" + Msg("m2", 200) + "," + Msg("m3", 300) + R"(],"hasMore":true})");
  EXPECT_TRUE(Await(store->loadOlderMessages("t1")));
  auto reqs = core->RequestsFor("messages.list");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params, R"({"threadID":"t1","limit":50,"noServer":false})");
  // Older page: before = oldest loaded; repeated and equal-time messages.
  core->Answer("messages.list", R"({"messages":[)" + Msg("m0", 200) + "," +
                                    Msg("m2", 200, R"(,"isEdited":true)") + R"(],"hasMore":false})");
  EXPECT_TRUE(Await(store->loadOlderMessages("t1")));
  reqs = core->RequestsFor("messages.list");
  EXPECT_EQ(reqs[1].params, R"({"threadID":"t1","before":200,"limit":50,"noServer":false})");
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m2", "m0", "m3"}));
  EXPECT_FALSE(store->messages("t1")[0].isEdited);  // the stored copy stays
  // No more history: nothing is sent.
  EXPECT_FALSE(Await(store->loadOlderMessages("t1")));
  EXPECT_EQ(core->RequestsFor("messages.list").size(), 2u);
  // A failed first page leaves no entry; an encrypted chat the importer has pending pages without the server.
  Event("thread", Conv("e", 1).replace(Conv("e", 1).find("\"isEncrypted\":false"), 19, "\"isEncrypted\":true"));
  importer.pending.insert("e");
  core->On("messages.list", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("db locked");
  });
  Await(store->loadMessages("e"));
  EXPECT_FALSE(store->messagesByThread.contains("e"));
  EXPECT_FALSE(store->loadingHistory.contains("e"));
  EXPECT_EQ(core->RequestsFor("messages.list").back().params, R"({"threadID":"e","limit":50,"noServer":true})");
  EXPECT_EQ(stdoutLines.back(), "messages.list failed: db locked");
}

TEST_F(Operations, FilesGoAsOneMediaGroupThenSinglesThenTheText) {
  core->Answer("messages.sendMedia", "{}");
  core->Answer("messages.send", "{}");
  std::vector<fs::path> files = {"/d/1.jpg", "/d/doc.pdf", "/d/2.PNG", "/d/anim.gif", "/d/3.heic", "/d/clip.mov",
                                 "/d/voice.m4a", "/d/unknown.zzz"};
  Await(store->send("caption", {}, files, "t1", "m1"));
  auto media = core->RequestsFor("messages.sendMedia");
  std::vector<std::string> params;
  for (auto& r : media) params.push_back(r.params);
  EXPECT_EQ(params, (std::vector<std::string>{
                        R"({"threadID":"t1","paths":["/d/1.jpg","/d/2.PNG","/d/3.heic","/d/clip.mov"]})",
                        R"({"threadID":"t1","paths":["/d/doc.pdf"]})", R"({"threadID":"t1","paths":["/d/anim.gif"]})",
                        R"({"threadID":"t1","paths":["/d/voice.m4a"]})", R"({"threadID":"t1","paths":["/d/unknown.zzz"]})"}));
  auto text = core->RequestsFor("messages.send");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].params, R"({"threadID":"t1","text":"caption","replyTo":"m1","mentions":[]})");
  EXPECT_GT(text[0].id, media.back().id);
}

TEST_F(Operations, AFailedSendLeavesTheMessageFailedWithTheError) {
  Load("t1", "");
  core->On("messages.send", [this](const ScriptedCore::Sent& r) -> platform::Result<std::string> {
    // The core echoes the message before it answers.
    core->Event("message", R"({"id":"pending:1","threadID":"t1","senderID":"me","isFromMe":true,"isSystem":false,)"
                           R"("text":"hello","timestamp":)" + std::to_string(kNow) +
                               R"(,"attachments":[],"reactions":[],"status":"pending","isUnsent":false,"isEdited":false,)"
                               R"("pendingID":"pending:1"})");
    (void)r;
    return platform::Fail("not connected");
  });
  Await(store->send("hello", {}, {}, "t1", std::nullopt));
  Drain();
  ASSERT_EQ(store->messages("t1").size(), 1u);
  EXPECT_EQ(store->messages("t1")[0].status, model::ChatMessage::Status::failed);
  EXPECT_EQ(store->sendFailures["pending:1"], "not connected");
}

TEST_F(Operations, ResendSendsTheFilesAgainOrRefusesAndKeepsTheMessage) {
  core->Answer("messages.sendMedia", "{}");
  core->Answer("messages.send", "{}");
  fs::create_directories(dir / "outgoing" / "x");
  std::ofstream(dir / "outgoing" / "x" / "a.jpg") << "jpeg";
  fs::path outside = dir / "elsewhere.jpg";
  std::ofstream(outside) << "jpeg";
  Load("t1", "");
  model::ChatMessage failed;
  failed.id = "pending:3";
  failed.threadID = "t1";
  failed.text = "look";
  failed.status = model::ChatMessage::Status::failed;
  failed.attachments = {model::Attachment{.id = "a", .localPath = (dir / "outgoing" / "x" / "a.jpg").string()},
                        model::Attachment{.id = "b"}};
  store->messagesByThread["t1"] = {failed};
  auto refused = store->resend(failed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("1 of its 2 attachment(s)"), std::string::npos);
  failed.attachments[1].localPath = outside.string();  // outside the account's folders: not sent
  EXPECT_FALSE(store->resend(failed).has_value());
  EXPECT_EQ(Ids("t1"), std::vector<std::string>{"pending:3"});
  Drain();
  EXPECT_TRUE(core->RequestsFor("messages.sendMedia").empty());
  EXPECT_TRUE(core->RequestsFor("messages.send").empty());

  failed.attachments.pop_back();
  auto ok = store->resend(failed);
  ASSERT_TRUE(ok.has_value());
  Await(std::move(*ok));
  EXPECT_TRUE(store->messages("t1").empty());
  auto media = core->RequestsFor("messages.sendMedia");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_NE(media[0].params.find("a.jpg"), std::string::npos);
  EXPECT_EQ(core->RequestsFor("messages.send").size(), 1u);
}

TEST_F(Operations, ReconnectOnlyWhileDisconnected) {
  store->reconnect("woke");
  Event("state", R"({"state":"connected"})");
  store->reconnect("woke");
  Drain();
  auto reqs = core->RequestsFor("connection.reconnect");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params, R"({"text":"woke"})");
}

using Watcher = Fixture;
TEST_F(Watcher, AsksForAReconnectOnNetworkChangesButNotOnItsFirstReport) {
  ConnectionWatcher w(*store);
  auto asked = [&] {
    Drain();
    return core->RequestsFor("connection.reconnect").size();
  };
  w.pathDidChange({true, {"wlan0"}});
  EXPECT_EQ(asked(), 0u);
  w.pathDidChange({true, {"wlan0"}});
  EXPECT_EQ(asked(), 0u);
  w.pathDidChange({false, {}});
  w.pathDidChange({true, {"wlan0"}});
  EXPECT_EQ(asked(), 1u);
  w.pathDidChange({true, {"wlan0", "eth0"}});
  EXPECT_EQ(asked(), 2u);
  w.pathDidChange({true, {"eth0", "wlan0"}});
  EXPECT_EQ(asked(), 3u);
  w.didWake();
  w.didBecomeActive();
  auto reqs = core->RequestsFor("connection.reconnect");
  Drain();
  reqs = core->RequestsFor("connection.reconnect");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].params, R"({"text":"network changed"})");
  EXPECT_EQ(reqs[3].params, R"({"text":"woke"})");
  EXPECT_EQ(reqs[4].params, R"({"text":"app active"})");
  Event("state", R"({"state":"connected"})");
  w.didWake();
  EXPECT_EQ(asked(), 5u);
}

}  // namespace
}  // namespace app::store
