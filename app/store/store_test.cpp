/*
 * Drives a ChatStore through a scripted core and checks what it keeps, what it announces and which
 * requests it sends. A test feeds in events or sets answers, lets the main loop run with Drain,
 * RunUntil or Await, and then reads the store's public maps, the list of delivered changes and the
 * requests the core recorded. Changes are queued and handed out when a turn ends, so a check made
 * before the loop runs sees none. Timers run on a fake clock that the tests advance by hand. The
 * last parts cover the files a send or download may touch, and the watcher that asks for a
 * reconnect after network changes and wakes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "app/store/chat_store.h"
#include "app/store/connection_watcher.h"
#include "app/store/scripted_store_test.h"
#include "app/store/testing/file_work_on_thread.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/base/clock.h"
#include "platform/mainloop/executor.h"
#include "testkit/file_modes.h"
#include "testkit/main_loop.h"
#include "testkit/private_bus.h"
#include "testkit/temp_dir.h"

namespace app::store {
namespace {

using bridge::ScriptedCore;
using testkit::Drain;
using testkit::RunUntil;
using Kind = ChatStore::Change::Kind;
namespace fs = std::filesystem;

// Milliseconds since the Unix epoch, the unit in which events carry their times. The fixture's
// `env` starts at this moment, so a test can write a time as an offset from it: kNow - 1000 is one
// second before the store's present.
constexpr int64_t kNow = 1'700'000'000'000;

// The fields of a chat event that tests vary. Designated initialisers let a call name just the
// ones it needs, as in Conv("c", 2, {.requestList = "spam"}).
struct ConvOpts {
  int64_t unread = 0;
  bool group = false;
  bool encrypted = false;
  std::string requestList = {};  // none when empty
};

// Builds the JSON by joining text, with no escaping, so an ID must not hold a quote or a
// backslash. The "requestList" key is left out when none is given, rather than sent empty: its
// presence is what puts a chat among the requests instead of the conversations.
std::string Conv(const std::string& id, int64_t lastActivity, ConvOpts o = {}) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return R"({"id":")" + id + R"(","name":"Chat )" + id + R"(","hasCustomName":false,"snippet":"","lastActivity":)" +
         std::to_string(lastActivity) + R"(,"unreadCount":)" + std::to_string(o.unread) + R"(,"isGroup":)" +
         b(o.group) + R"(,"isEncrypted":)" + b(o.encrypted) +
         R"(,"isMuted":false,"isMarketplace":false,"participants":[])" +
         (o.requestList.empty() ? "" : R"(,"requestList":")" + o.requestList + "\"") + "}";
}

// Prepares every file as it is, except those named bad*, which it cannot read.
struct TestMedia : OutgoingMedia {
  // Looks at the name alone and doesn't touch the disk, so tests can send paths that don't exist:
  // /d/doc.pdf comes back unchanged, /d/bad.png fails.
  platform::Result<fs::path> prepareOutgoingFile(const fs::path& file) override {
    if (file.filename().string().starts_with("bad")) return platform::Fail("cannot read the file");
    return file;
  }
};

// One line for each type: the type, then its extensions. With this table the store's sorting of
// files into kinds doesn't depend on what the machine has installed. The extension zzz isn't in
// it, which gives the media-group test a file of unknown type.
const char* kTypes =
    "image/jpeg jpg jpeg\nimage/png png\nimage/gif gif\nimage/heic heic\nvideo/quicktime mov\n"
    "audio/mp4 m4a\napplication/pdf pdf\n";

// A message from u2 with the text "hi". `extra` goes in just before the closing brace, so it must
// start with a comma, as in `,"isEdited":true`; without the comma the JSON doesn't parse. IDs are
// joined in unescaped.
std::string Msg(const std::string& id, int64_t ts, std::string extra = "", std::string thread = "t1") {
  return R"({"id":")" + id + R"(","threadID":")" + thread +
         R"(","senderID":"u2","isFromMe":false,"isSystem":false,"text":"hi","timestamp":)" + std::to_string(ts) +
         R"(,"attachments":[],"reactions":[],"status":"sent","isUnsent":false,"isEdited":false)" + extra + "}";
}

// Sets up a store over a scripted core for each test, with a temporary folder, fake time and a
// record of the changes delivered. `core`, `bridge` and `store` come from ScriptedChatStore. The
// store's options point at members of this fixture, so the store has to be stopped before those
// members are destroyed.
struct Fixture : ::testing::Test, ScriptedChatStore {
  // `hiddenLimit`: the most loaded messages of chats not shown.
  explicit Fixture(size_t hiddenLimit = ChatStore::Options{}.hiddenMessagesLimit) {
    // mkdtemp writes the final name over the X's, which is why it gets a mutable string. Fatal
    // gtest assertions can't be used in a constructor, so a failure here aborts.
    std::string tmpl = (fs::temp_directory_path() / "appstore-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    // Called in the constructor's body, when the members below already exist, because the options
    // take their addresses.
    StartScriptedStore({.folder = dir,
                        .bridge = {},
                        .store = [this, hiddenLimit](ChatStore::Options& o) {
                          o.defaults = &defaults;
                          o.importer = &importer;
                          o.contacts = &contacts;
                          o.media = &media;
                          o.fileTypes = &fileTypes;
                          o.standardOutput = [this](std::string_view l) { stdoutLines.emplace_back(l); };
                          o.hiddenMessagesLimit = hiddenLimit;
                        },
                        .env = &env,
                        .bridgeEnv = &bridgeEnv});
    // Records the changes in the order of delivery. Tests clear `delivered` before the step they
    // look at, so that changes from their own setup don't count.
    sub = store->changes.Subscribe([this](const ChatStore::Change& c) { delivered.push_back(c); });
  }
  // The order matters: the subscription is cancelled while the store that owns the channel still
  // exists, the store is stopped while the members its options point at still exist, and the
  // folder goes last, when the store no longer works in it.
  ~Fixture() override {
    sub.Cancel();
    StopScriptedStore();
    fs::remove_all(dir);
  }

  // Applies events as the bridge hands them over and lets the turn end.
  void Event(const std::string& name, const std::string& data) {
    // Drain is what makes a following check of `delivered` meaningful: the event alone just queues
    // its changes. A test that wants several events in one turn calls core->Event directly
    // instead.
    core->Event(name, data);
    Drain();
  }
  template <class T>
  T Await(platform::mainloop::Task<T> t) {
    // Runs the loop until the task is done, then moves the result out. A wait that fails is
    // recorded as a test failure at this line. For a task of void there is no value to move, so
    // `if constexpr` leaves the return out.
    EXPECT_TRUE(RunUntil([&] { return t.Done(); }));
    if constexpr (!std::is_void_v<T>) return std::move(t.Get());
  }
  // Loads thread t1 with the given page.
  void Load(const std::string& thread, const std::string& messages, bool hasMore = true) {
    // Works for the thread named, not just t1. `messages` is the inside of a JSON array, that is,
    // message objects joined by commas. `hasMore` decides whether the store will ask for an older
    // page later: after false, loadOlderMessages sends nothing.
    core->Answer("messages.list", R"({"messages":[)" + messages + R"(],"hasMore":)" + (hasMore ? "true" : "false") + "}");
    Await(store->loadMessages(thread));
  }
  std::vector<std::string> Ids(const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& m : store->messages(thread)) out.push_back(m.id);
    return out;
  }

  fs::path dir;
  // A clock of its own means that advancing `env` by seconds, as the typing and waiting tests do,
  // can't make a request run out of time.
  platform::mainloop::FakeEnv bridgeEnv;  // the requests' time limits, apart from the store's timers
  // The store's time, timers and system log.
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow))};
  platform::defaults::Defaults defaults;
  MemoryHistoryImporter importer;
  // Starts with no index and with nicknames not preferred, so names stay as the core sent them
  // until a test sets both.
  MemoryContactCards contacts;
  TestMedia media;
  platform::mime::Registry fileTypes = platform::mime::Registry::Parse(kTypes);
  std::vector<std::string> stdoutLines;
  std::vector<ChatStore::Change> delivered;
  platform::mainloop::Subscription sub;
};

using ChangeStream = Fixture;
// The suite names in this file, such as ChangeStream and Events, are aliases of Fixture: the setup
// is the same, and the names group the tests in the output.
TEST_F(ChangeStream, ChangesOfOneTurnAreMergedAndDeliveredOnceInFirstQueuedOrder) {
  store->notify(ChatStore::Change::messages("t1"));
  store->notify(ChatStore::Change::conversations());
  store->notify(ChatStore::Change::messages("t1"));
  store->notify(ChatStore::Change::typing("t1"));
  // notify just queues. Delivery waits for the end of the turn, which is what gives the store the
  // chance to merge.
  EXPECT_TRUE(delivered.empty());
  Drain();
  // Four changes went in and three come out: the second messages("t1") is merged into the first,
  // which keeps its place at the front rather than moving behind conversations.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], ChatStore::Change::messages("t1"));
  EXPECT_EQ(delivered[1], ChatStore::Change::conversations());
  EXPECT_EQ(delivered[2], ChatStore::Change::typing("t1"));
}

TEST_F(ChangeStream, ABurstOfCoreEventsIsOneDeliveryAndOneRebuild) {
  // The burst is handled in one turn of the executor, however slow the
  // machine (a turn that runs past its slice yields, and the store delivers
  // what it has so far: that is right for the app but not this proof).
  auto& executor = platform::mainloop::MainExecutor::Default();
  executor.SetSlice(std::chrono::hours(1));
  // The executor is shared by the whole process, so the longer slice would carry over into later
  // tests. A destructor puts it back even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { platform::mainloop::MainExecutor::Default().SetSlice(platform::mainloop::MainExecutor::kSlice); }
  } restore;
  std::vector<size_t> listSizes;
  auto s = store->changes.Subscribe([&](const ChatStore::Change& c) {
    if (c.kind == Kind::conversations) listSizes.push_back(store->conversations.size());
  });
  core->EmitFromThread({ScriptedCore::EventText("thread", Conv("a", 1)), ScriptedCore::EventText("thread", Conv("b", 3)),
                        ScriptedCore::EventText("thread", Conv("c", 2, {.requestList = "spam"})),
                        ScriptedCore::EventText("presence", R"({"userID":"u","isOnline":true,"lastSeen":0})")});
  Drain();
  // The three chat events merge into one change and the presence event gives the other.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], ChatStore::Change::conversations());
  EXPECT_EQ(delivered[1], ChatStore::Change::presence("u"));
  // One entry means one delivery for the conversations, and its value 2 shows that the list was
  // already rebuilt with both a and b when the subscriber ran. Chat c isn't counted, as its
  // requestList puts it in `requests`.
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
    // std::exchange returns the old value and sets the flag, so the first connection change queues
    // another and the second doesn't. Without the flag each delivery would queue the next one
    // without end.
    if (c.kind == Kind::connection && !std::exchange(requeued, true)) store->notify(ChatStore::Change::connection());
  });
  store->notify(ChatStore::Change::connection());
  store->notify(ChatStore::Change::conversations());
  Drain();
  // The first batch is connection, conversations. The one queued meanwhile isn't merged into the
  // entry being delivered, which would lose it; it comes after the batch is through, as the third.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], ChatStore::Change::connection());
  EXPECT_EQ(delivered[1], ChatStore::Change::conversations());
  EXPECT_EQ(delivered[2], ChatStore::Change::connection());
}

// The chats in the order of a full sort of every chat (newest first, equally
// recent ones by ID), split into chats and requests.
std::pair<std::vector<std::string>, std::vector<std::string>> FullSortOrder(const ChatStore& store) {
  // The order of equal times comes from two things together: the map is walked in ID order, and
  // the stable sort keeps that order for chats with the same lastActivity. With a plain std::sort
  // the expected order of ties would be undefined.
  std::vector<model::Conversation> all;
  for (const auto& [id, c] : store.conversationsByID) all.push_back(c);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.lastActivity > b.lastActivity; });
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& c : all) (c.requestList ? out.second : out.first).push_back(c.id);
  return out;
}

// The store's derived order; a chat whose derived copy differs from the chat
// itself shows as "(stale) id".
std::pair<std::vector<std::string>, std::vector<std::string>> StoreOrder(const ChatStore& store) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // Compares the copy in the derived list with what a lookup by ID gives now. A mismatch changes
  // the string, so the comparison with FullSortOrder fails and its output names the chat whose
  // copy wasn't refreshed.
  auto id = [&](const model::Conversation& c) { return (store.conversation(c.id) == c ? "" : "(stale) ") + c.id; };
  for (const auto& c : store.conversations) out.first.push_back(id(c));
  for (const auto& c : store.requests) out.second.push_back(id(c));
  return out;
}

using ChatOrder = Fixture;
TEST_F(ChatOrder, IncrementalApplyKeepsTheOrderOfAFullSort) {
  // Steps: "id@time" a chat event, "id@time!" one of a message request,
  // "-id" its removal, "read id" marks it read, "list a@1 b@2" a chat-list
  // reply, "|" the end of a turn (a delivery, then the orders are compared).
  struct Case {
    const char* what;
    // Steps between two "|" marks share a turn, so the store has to merge their effects into one
    // update of its order.
    std::vector<std::string> steps;
  } cases[] = {
      {"chats arrive out of order", {"a@5", "b@9", "c@1", "|", "d@7", "|"}},
      {"equally recent chats keep their ID order", {"b@5", "c@5", "a@5", "|", "d@5", "|", "b@4", "|", "b@5", "|"}},
      {"a chat moves up, then down", {"a@1", "b@2", "c@3", "|", "a@9", "|", "a@0", "|"}},
      {"removals, also of unknown chats", {"a@1", "b@2", "c@3", "|", "-b", "|", "-x", "|", "-a", "-c", "|"}},
      {"a request becomes a chat and a request again", {"a@1", "r@2!", "|", "r@2", "|", "r@3!", "|"}},
      {"several events of one chat in one turn", {"a@1", "a@5", "b@4", "a@3", "|"}},
      {"a chat added and removed in one turn", {"a@1", "|", "b@2", "-b", "|"}},
      {"a list reply, then events", {"x@8", "|", "list a@1 b@2 c@3", "|", "c@0", "d@7", "|", "list d@1", "|"}},
      {"read marks", {"a@1", "b@2", "|", "read a", "|", "read zz", "|"}},
  };
  // Turns a step into a chat event. For "r@2!" the '@' is at 1 and the size is 4, so the time is
  // the 4 - 1 - 1 - 1 = 1 character after the '@', "2", and the final '!' makes it a request. The
  // unread count is 1 so that "read id" has something to change.
  auto thread = [](const std::string& step) {
    auto at = step.find('@');
    bool request = step.back() == '!';
    std::string time = step.substr(at + 1, step.size() - at - 1 - (request ? 1 : 0));
    return Conv(step.substr(0, at), std::stoll(time), {.unread = 1, .requestList = request ? "spam" : ""});
  };
  auto apply = [&](const std::string& step) {
    if (step.starts_with("list")) {
      std::string list = "[";
      std::istringstream words(step.substr(4));
      // The list holds just "[" before the first chat, so a size above 1 means that a comma is
      // needed.
      for (std::string w; words >> w;) list += (list.size() > 1 ? "," : "") + thread(w);
      core->Answer("threads.list", list + "]");
      // The reply has to be applied before the next step, so this step runs the loop by itself. A
      // list step therefore doesn't share its turn with the steps after it.
      Await(store->loadChatList());
    } else if (step.starts_with("read ")) {
      store->markRead(step.substr(5));
    } else if (step.starts_with("-")) {
      core->Event("threadRemoved", R"({"threadID":")" + step.substr(1) + R"("})");
    } else {
      // Sent through the core directly, not through the fixture's Event, which would drain after
      // each step and leave no two events in one turn.
      core->Event("thread", thread(step));
    }
  };
  for (const auto& c : cases) {
    // The cases share one store, so each starts from an emptied one; the Drain hands out what the
    // reset queued before the first step.
    store->reset();
    Drain();
    for (const auto& step : c.steps) {
      if (step != "|") {
        apply(step);
        continue;
      }
      Drain();
      // Compares conversations and requests in one go: the store's lists, updated step by step,
      // against a sort of everything from scratch.
      EXPECT_EQ(StoreOrder(*store), FullSortOrder(*store)) << c.what;
    }
  }

  // A long random sequence over a few chats, with many equal times.
  store->reset();
  Drain();
  // A fixed seed gives the same sequence on each run, so a failure can be repeated. With 40 chats
  // and 20 possible times, ties are frequent, which is where an incremental insert most easily
  // differs from a full sort.
  std::mt19937 random(7);
  for (int i = 0; i < 2'000; ++i) {
    std::string id = "c" + std::to_string(random() % 40);
    // One step in ten on average is a removal, one a message request and one a read mark; the
    // other seven are ordinary chat events. Removals and read marks also hit chats that aren't
    // there at that moment.
    switch (random() % 10) {
      case 0:
        apply("-" + id);
        break;
      case 1:
        apply(id + "@" + std::to_string(random() % 20) + "!");
        break;
      case 2:
        apply("read " + id);
        break;
      default:
        apply(id + "@" + std::to_string(random() % 20));
    }
    // Draining after about one step in four makes batches of varying length, so merged updates are
    // checked as well as single ones.
    if (random() % 4 == 0) {
      Drain();
      // ASSERT rather than EXPECT: once the orders differ, later steps would repeat the same
      // failure, and the number of the first bad step is what helps.
      ASSERT_EQ(StoreOrder(*store), FullSortOrder(*store)) << "after step " << i;
    }
  }
  Drain();
  EXPECT_EQ(StoreOrder(*store), FullSortOrder(*store));
}

using Events = Fixture;
TEST_F(Events, PendingEchoIsReplacedByTheFinalMessageAndAFailureShowsWithItsReason) {
  Load("t1", Msg("m1", 100));
  // The copy of an outgoing message that the core sends before the service has confirmed it. Its
  // ID and its pendingID are the same; the pendingID is what ties the final message to it.
  const std::string echo = R"({"id":"pending:7","threadID":"t1","senderID":"me","isFromMe":true,"isSystem":false,)"
                           R"("text":"yo","timestamp":200,"attachments":[],"reactions":[],"status":"pending",)"
                           R"("isUnsent":false,"isEdited":false,"pendingID":"pending:7"})";
  Event("message", echo);
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m1", "pending:7"}));
  Event("pendingResolved", R"({"threadID":"t1","pendingID":"pending:7","messageID":"m9"})");
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m1", "pending:7"}));  // final message not here yet
  // The final message has another ID and another time, 150 instead of 200. Its pendingID removes
  // the echo, so the chat shows the message once.
  Event("message", Msg("m9", 150, R"(,"pendingID":"pending:7")"));
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m1", "m9"}));
  EXPECT_EQ(store->messages("t1")[1].pendingID, "pending:7");
  Event("message", Msg("m9", 150));  // a later copy without pendingID keeps it, and its place
  EXPECT_EQ(store->messages("t1")[1].pendingID, "pending:7");

  std::string echo2 = echo;
  // The ID stands first and the pendingID last, so find changes the one and rfind the other. Both
  // have to change, or the echo would carry two different IDs.
  echo2.replace(echo2.find("pending:7"), 9, "pending:8");
  echo2.replace(echo2.rfind("pending:7"), 9, "pending:8");
  Event("message", echo2);
  Event("pendingResolved", R"({"threadID":"t1","pendingID":"pending:8","error":"blocked by the service"})");
  // A failed message keeps its pending ID and stays in the list. The reason is kept apart from it,
  // in sendFailures under that same ID.
  const auto& failed = store->messages("t1").back();
  EXPECT_EQ(failed.id, "pending:8");
  EXPECT_EQ(failed.status, model::ChatMessage::Status::failed);
  EXPECT_EQ(store->sendFailures["pending:8"], "blocked by the service");
}

// Messages are found by their ID through the store's index: a message comes
// in after those of its time or earlier, a known ID replaces its message, and
// lists changed from outside (then announced with `notify`) are looked up as
// they are now, not as they were indexed.
TEST_F(Events, MessagesAreFoundByIDAlsoAfterTheirListChangedFromOutside) {
  // Steps: "id@time" a message event (text "hi"), "id@time~" the same with
  // the text "edited", "-id" its removal, "=a@1 b@2" the list replaced from
  // outside, "+id@time" one appended from outside, "<" an older page without
  // messages, "<a@1 b@2" one with them, "s" a slice of the index (of one
  // message each, in the runs where the chat is shown); each followed by
  // the ids.
  struct Case {
    std::string what;
    // A step, then the IDs expected after it, in the order of the list.
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  };
  // Pages in front, more than the list's room there at first, each page's
  // messages then found by ID: sent again, they change nothing.
  Case manyPages{"many pages in front", {}};
  // The list expected so far, kept up to date beside the steps. It starts with the one message
  // that each case loads, m0 at the time 10.
  std::vector<std::string> paged = {"m0"};
  for (int page = 1; page <= 12; ++page) {
    std::string step = "<";
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "p" + std::to_string(page) + "-" + std::to_string(i);
      // Page 1 has the times -100 to -97, page 2 has -200 to -197, and so on to page 12 with -1200
      // to -1197. Each page is thus older than all that is loaded and belongs at the front.
      step += (i ? " " : "") + id + "@" + std::to_string(-100 * page + i);
      ids.push_back(id);
    }
    paged.insert(paged.begin(), ids.begin(), ids.end());
    manyPages.steps.emplace_back(step, paged);
    // The page's second message is sent again with the same time and text. If the lookup by ID
    // missed it, it would show up twice.
    manyPages.steps.emplace_back(ids[1] + "@" + std::to_string(-100 * page + 1), paged);
  }
  // Page 7 starts at -700, so its message 2 has the time -698. The event changes the text alone
  // and the message keeps its place, in the middle of the pages.
  manyPages.steps.emplace_back("p7-2@-698~", paged);
  paged.erase(paged.begin());
  manyPages.steps.emplace_back("-p12-0", paged);
  // After p12-0 is gone, 3 messages of page 12 and 16 of pages 11 to 8 come first, so p7-0 is at
  // index 19. The new message has that one's time, -700, and goes after it, at index 20.
  paged.insert(paged.begin() + 20, "mid");
  manyPages.steps.emplace_back("mid@-700", paged);
  // How ties and disorder come out: the list c@30 a@10 d@20 b@20 is taken as it is until a page
  // arrives. The page y@20 z@1 then has the whole sorted: z, a, d, b, y, c. Messages d and b keep
  // their order, and y follows them, as stored messages come before new ones of the same time.
  const std::vector<Case> cases = {
      {"in time order, equal times after",
       {{"m1@100", {"m0", "m1"}}, {"m2@5", {"m2", "m0", "m1"}}, {"m3@100", {"m2", "m0", "m1", "m3"}}}},
      {"a known ID replaces its message", {{"m0@10~", {"m0"}}, {"m1@20", {"m0", "m1"}}, {"m1@20~", {"m0", "m1"}}}},
      {"removed, then again", {{"m1@20", {"m0", "m1"}}, {"-m0", {"m1"}}, {"m0@10", {"m0", "m1"}}, {"-zz", {"m0", "m1"}}}},
      {"a list of the same size from outside",
       {{"m1@20", {"m0", "m1"}}, {"=a@10 b@20", {"a", "b"}}, {"b@20~", {"a", "b"}}, {"m1@30", {"a", "b", "m1"}}}},
      {"a message appended from outside", {{"+x@20", {"m0", "x"}}, {"x@20~", {"m0", "x"}}, {"-x", {"m0"}}}},
      {"pages after a list out of time order from outside",
       {{"=c@30 a@10 d@20 b@20", {"c", "a", "d", "b"}},
        {"<y@20 z@1", {"z", "a", "d", "b", "y", "c"}},
        {"<x@0", {"x", "z", "a", "d", "b", "y", "c"}},
        {"b@20~", {"x", "z", "a", "d", "b", "y", "c"}},
        {"e@20", {"x", "z", "a", "d", "b", "y", "e", "c"}}}},
      {"an empty page after a list from outside",
       {{"=a@10 b@20", {"a", "b"}}, {"<", {"a", "b"}}, {"b@20~", {"a", "b"}}, {"-a", {"b"}}}},
      {"pages in front, then changes by ID",
       {{"<a@1 b@2", {"a", "b", "m0"}},
        {"<c@0", {"c", "a", "b", "m0"}},
        {"b@2~", {"c", "a", "b", "m0"}},
        {"a@1", {"c", "a", "b", "m0"}},
        {"m1@1", {"c", "a", "m1", "b", "m0"}},
        {"-c", {"a", "m1", "b", "m0"}},
        {"d@-1", {"d", "a", "m1", "b", "m0"}},
        {"<e@-5 f@-3", {"e", "f", "d", "a", "m1", "b", "m0"}},
        {"<g@-5", {"e", "g", "f", "d", "a", "m1", "b", "m0"}},
        {"g@-5~", {"e", "g", "f", "d", "a", "m1", "b", "m0"}},
        {"<h@-4 i@1", {"e", "g", "h", "f", "d", "a", "m1", "i", "b", "m0"}},
        {"i@1~", {"e", "g", "h", "f", "d", "a", "m1", "i", "b", "m0"}},
        {"<j@30", {"e", "g", "h", "f", "d", "a", "m1", "i", "b", "m0", "j"}}}},
      manyPages,
      {"found while the index is made in slices",
       {{"=a@10 b@20 c@30 d@40", {"a", "b", "c", "d"}},
        {"s", {"a", "b", "c", "d"}},
        {"s", {"a", "b", "c", "d"}},
        {"c@30~", {"a", "b", "c", "d"}},
        {"=a@10 b@20 c@30 d@40", {"a", "b", "c", "d"}},
        {"s", {"a", "b", "c", "d"}},
        {"s", {"a", "b", "c", "d"}},
        {"+e@50", {"a", "b", "c", "d", "e"}},
        {"s", {"a", "b", "c", "d", "e"}},
        {"e@50~", {"a", "b", "c", "d", "e"}},
        {"-a", {"b", "c", "d", "e"}},
        {"s", {"b", "c", "d", "e"}},
        {"<z@1", {"z", "b", "c", "d", "e"}},
        {"s", {"z", "b", "c", "d", "e"}},
        {"s", {"z", "b", "c", "d", "e"}},
        {"d@40~", {"z", "b", "c", "d", "e"}},
        {"f@60", {"z", "b", "c", "d", "e", "f"}}}},
  };
  // Splits at the '@' and not at the '-', as both IDs and times can hold a minus: "p7-2@-698"
  // gives "p7-2" and -698.
  auto parse = [](std::string step) {
    auto at = step.find('@');
    return std::pair{step.substr(0, at), std::stoll(step.substr(at + 1))};
  };
  // Makes the message as an object, for the steps that put it straight into the store's list.
  // Sender and text are the same as in Msg, so such a message and one from an event look alike.
  auto message = [&](const std::string& step) {
    auto [id, ts] = parse(step.back() == '~' ? step.substr(0, step.size() - 1) : step);
    model::ChatMessage m;
    m.id = id;
    m.threadID = "t1";
    m.senderID = "u2";
    m.text = step.back() == '~' ? "edited" : "hi";
    m.timestamp = ts;
    return m;
  };
  // Each case as it runs for a chat not shown, and for a shown one, whose
  // index is made a message a slice on idle turns after a list from outside.
  store->indexSlice = 1;
  // The same steps have to give the same lists whether the chat is shown or not. What differs is
  // how the index comes about: for a shown chat it can be half made when a step needs it.
  for (const bool shown : {false, true}) {
    for (const auto& c : cases) {
      store->reset();
      Drain();
      Load("t1", Msg("m0", 10));
      if (shown) store->setShown("t1", true);
      for (const auto& [step, ids] : c.steps) {
        // Calls for one slice by hand, so a case decides how much of the index is made when the
        // next step comes. With four messages from outside, two "s" steps leave it unfinished when
        // "c@30~" is looked up.
        if (step == "s") {
          store->indexMessagesSlice("t1");
        } else if (step[0] == '-') {
          Event("messageRemoved", R"({"threadID":"t1","messageID":")" + step.substr(1) + R"("})");
        } else if (step[0] == '=') {
          // The list is swapped behind the store's back and then announced, as code outside the
          // store does it. IDs indexed for the old list must not be found any more, even where the
          // new list has the same size.
          std::vector<model::ChatMessage> list;
          std::istringstream words(step.substr(1));
          for (std::string w; words >> w;) list.push_back(message(w));
          store->messagesByThread["t1"] = list;
          store->notify(ChatStore::Change::messages("t1"));
        } else if (step[0] == '+') {
          // Not announced with notify, unlike the replaced list: the next lookup has to notice by
          // itself that the list has grown.
          store->messagesByThread["t1"].push_back(message(step.substr(1)));
        } else if (step[0] == '<') {
          std::string page;
          std::istringstream words(step.substr(1));
          for (std::string w; words >> w;) {
            auto [id, ts] = parse(w);
            page += (page.empty() ? "" : ",") + Msg(id, ts);
          }
          core->Answer("messages.list", R"({"messages":[)" + page + R"(],"hasMore":true})");
          Await(store->loadOlderMessages("t1"));
        } else {
          // Msg writes the text "hi" in its JSON, so the 11 characters of `"text":"hi"` are
          // replaced by the text that the step asks for.
          const model::ChatMessage m = message(step);
          std::string json = Msg(m.id, m.timestamp);
          json.replace(json.find(R"("text":"hi")"), 11, R"("text":")" + m.text + "\"");
          Event("message", json);
        }
        EXPECT_EQ(Ids("t1"), ids) << c.what << ", after " << step << (shown ? ", shown" : "");
        for (const auto& m : store->messages("t1")) {
          // The test for '~' comes first because message() can't read each kind of step: for "s"
          // or "<" it would hand std::stoll something without a number, which throws.
          if (step.back() == '~' && m.id == message(step).id) {
            EXPECT_EQ(m.text, "edited") << c.what << ", " << step << (shown ? ", shown" : "");
          }
        }
      }
      // Panes showing a chat are counted, so the call that showed it has to be matched; otherwise
      // the chat would still count as shown in the next case.
      if (shown) store->setShown("t1", false);
    }
  }
}

// A shown chat's list put in from outside gets room in front of its
// messages with its first index slice: the pages that come in front then
// move none of the list's messages (a list of 50,000 moved them all).
TEST_F(Events, PagesInFrontOfAListFromOutsideMoveNoneOfItsMessages) {
  Load("t1", Msg("m0", 10));
  store->setShown("t1", true);
  std::vector<model::ChatMessage> list;
  // The times 100 to 163 leave the pages below, from 50 downwards, in front of the whole list.
  for (int i = 0; i < 64; ++i) {
    model::ChatMessage m;
    m.id = "o" + std::to_string(i);
    m.threadID = "t1";
    m.senderID = "u2";
    m.timestamp = 100 + i;
    list.push_back(m);
  }
  store->messagesByThread["t1"] = list;
  store->notify(ChatStore::Change::messages("t1"));
  // Delivers the change at once, so the store knows of the new list before the slice is asked for.
  store->flushChanges();
  store->indexMessagesSlice("t1");
  // Read after the first slice, as that slice may itself move the messages to make the room in
  // front. From here on they have to stay where they are in memory.
  const model::ChatMessage* first = &store->messages("t1").front();
  for (int page = 0; page < 3; ++page) {
    core->Answer("messages.list", R"({"messages":[)" + Msg("p" + std::to_string(page), 50 - page) + R"(],"hasMore":true})");
    Await(store->loadOlderMessages("t1"));
    ASSERT_EQ(store->messages("t1").size(), list.size() + page + 1);
    // After page 0 the old first message is at index 1, after page 1 at index 2. An unchanged
    // address shows that the list wasn't moved or copied to make place for the page.
    EXPECT_EQ(&store->messages("t1")[static_cast<size_t>(page) + 1], first) << "page " << page;
  }
  store->setShown("t1", false);
}

// Sorting a chat's messages by time keeps those of equal times in their
// order, as a stable sort of the messages does.
TEST(SortMessages, EqualsAStableSortByTime) {
  // Covers an empty list, a single message, sorted and reversed input, and several mixes with
  // equal times.
  const std::vector<std::vector<int64_t>> cases = {
      {}, {5}, {1, 2, 3}, {3, 2, 1}, {2, 1, 2, 1, 2}, {7, 7, 7}, {1, 9, 2, 8, 3, 7, 4, 6, 5}, {4, 1, 4, 0, 4, 1},
  };
  for (const auto& times : cases) {
    std::vector<model::ChatMessage> list;
    for (size_t i = 0; i < times.size(); ++i) {
      model::ChatMessage m;
      // The ID records the original position. For the times 7, 7, 7 it is what tells m0, m1, m2
      // apart, so a sort that swaps equal ones fails the comparison.
      m.id = "m" + std::to_string(i);
      m.timestamp = times[i];
      list.push_back(m);
    }
    auto expected = list;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    auto sorted = list;
    ChatStore::sortMessages(sorted);
    EXPECT_EQ(sorted, expected) << ::testing::PrintToString(times);
    // The same input again as a MessageList, the form in which a chat's messages are held, since
    // sortMessages takes both and both must agree.
    MessageList held(list.begin(), list.end());
    ChatStore::sortMessages(held);
    EXPECT_EQ(held, expected) << ::testing::PrintToString(times) << ", as a chat's list";
  }
}

// The store tells how a chat's messages changed since a version: which
// messages at the front and at the back stayed, or that it cannot tell.
TEST_F(Events, ChangesOfAChatsMessagesSayWhichMessagesStayed) {
  using Kept = ChatStore::MessagesKept;
  // `kept` is how many messages at the front and at the back stayed as they were, or none when the
  // store can't tell. A view can use the counts to rebuild just what lies between. A count that is
  // too high would leave old rows on screen, so where the store isn't sure it has to give less.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<Kept> kept;
  };
  auto message = [&](const std::string& id, int64_t ts, const std::string& extra = "") { Event("message", Msg(id, ts, extra)); };
  auto removed = [&](const std::string& id) {
    Event("messageRemoved", R"({"threadID":"t1","messageID":")" + id + R"("})");
  };
  // The echo of the account's message "yo" as the core sends it before the message goes out.
  auto echoJSON = [](int64_t ts) {
    return R"({"id":"pending:7","threadID":"t1","senderID":"me","isFromMe":true,"isSystem":false,)"
           R"("text":"yo","timestamp":)" + std::to_string(ts) +
           R"(,"attachments":[],"reactions":[],"status":"pending","isUnsent":false,"isEdited":false,)"
           R"("pendingID":"pending:7"})";
  };
  auto echo = [&](int64_t ts) { Event("message", echoJSON(ts)); };
  // The list is m0@10, m1@20, m2@30 at the start. A message at 15 goes between m0 and m1, so one
  // stays in front and two behind: {1, 2}. An edit of m1 gives {1, 1}. An append and a removal at
  // the front together touch both ends, which gives {0, 0} although m1 and m2 are still there.
  const std::vector<Case> cases = {
      {"nothing", [] {}, Kept{3, 0}},
      {"a message appended", [&] { message("m3", 40); }, Kept{3, 0}},
      {"one in the middle", [&] { message("mx", 15); }, Kept{1, 2}},
      {"an edit", [&] { message("m1", 20, R"(,"isEdited":true)"); }, Kept{1, 1}},
      {"an event that changes nothing", [&] { message("m1", 20); }, Kept{3, 0}},
      {"the first removed", [&] { removed("m0"); }, Kept{0, 2}},
      {"appended and the first removed", [&] { message("m3", 40); removed("m0"); }, Kept{0, 0}},
      {"a page in front", [&] {
         core->Answer("messages.list", R"({"messages":[)" + Msg("o1", 5) + "," + Msg("o2", 6) + R"(],"hasMore":true})");
         Await(store->loadOlderMessages("t1"));
       }, Kept{0, 3}},
      {"a time changed out of order, then a page: all sorted again", [&] {
         // The event gives m1 the time 35, later than m2's 30. The page that follows has the whole
         // list sorted, which moves m1 behind m2, and after such a sort the store makes no claim
         // about what stayed.
         message("m1", 35);
         core->Answer("messages.list", R"({"messages":[)" + Msg("o1", 5) + R"(],"hasMore":true})");
         Await(store->loadOlderMessages("t1"));
         EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"o1", "m0", "m2", "m1"}));
       }, std::nullopt},
      {"a page that reaches into the list", [&] {
         // o2 at 25 lands between m1 and m2, so the page isn't simply put in front. The result is
         // o1, m0, m1, o2, m2, of which just m2 counts as kept at the back.
         core->Answer("messages.list", R"({"messages":[)" + Msg("o1", 5) + "," + Msg("o2", 25) + R"(],"hasMore":true})");
         Await(store->loadOlderMessages("t1"));
       }, Kept{0, 1}},
      {"changed from outside", [&] {
         store->messagesByThread["t1"].pop_back();
         store->notify(ChatStore::Change::messages("t1"));
       }, std::nullopt},
      {"changed from outside, not announced", [&] { store->messagesByThread["t1"].pop_back(); }, std::nullopt},
      {"changed from outside, then an event", [&] {
         // The event alone would give {3, 0}. The store has to see that the list isn't the one it
         // left, or it would vouch for a front that has lost its first message.
         store->messagesByThread["t1"].erase(store->messagesByThread["t1"].begin());
         message("m3", 40);
       }, std::nullopt},
      {"the chat removed and loaded again", [&] {
         // The reloaded messages are equal to the earlier ones, but the version read before
         // belongs to a list that was dropped in between, so no counts may be given.
         Event("threadRemoved", R"({"threadID":"t1"})");
         Load("t1", Msg("m0", 10) + "," + Msg("m1", 20) + "," + Msg("m2", 30));
       }, std::nullopt},
      {"a read receipt", [&] { Event("readReceipt", R"({"threadID":"t1","readerID":"u2","timestamp":30})"); }, Kept{3, 0}},
      {"my message in place of its echo", [&] {
         // The echo is appended and then gives way to m9, both after the version was read, so the
         // three messages loaded at first are untouched.
         echo(35);
         message("m9", 35, R"(,"pendingID":"pending:7")");
       }, Kept{3, 0}},
      {"my message before where its echo was", [&] {
         // m9 at 25 goes between m1 and m2, while the echo disappears from the end. Both places
         // changed, so m0 and m1 count in front and nothing at the back.
         echo(35);
         message("m9", 25, R"(,"pendingID":"pending:7")");
       }, Kept{2, 0}},
      {"a send the core refused", [&] {
         // The core echoes the message first and refuses it afterwards. The echo comes in behind
         // m2, as kNow is far later than 30, and is then marked as failed; the loaded messages
         // don't change.
         core->On("messages.send", [&](const ScriptedCore::Sent&) -> platform::Result<std::string> {
           core->Event("message", echoJSON(kNow));
           return platform::Fail("not connected");
         });
         Await(store->send("yo", {}, {}, "t1", std::nullopt));
         Drain();
         // Within a lambda, ASSERT leaves just the lambda: the comparison of the kept counts below
         // still runs.
         ASSERT_EQ(store->messages("t1").back().status, model::ChatMessage::Status::failed);
       }, Kept{3, 0}},
      {"a failed message dropped", [&] {
         echo(35);
         store->removeLocalMessage(store->messages("t1").back());
       }, Kept{3, 0}},
  };
  for (const auto& c : cases) {
    store->reset();
    Drain();
    Load("t1", Msg("m0", 10) + "," + Msg("m1", 20) + "," + Msg("m2", 30));
    // Read after the load and before the change, so the counts describe the change alone.
    const uint64_t version = store->messagesVersion("t1");
    c.change();
    EXPECT_EQ(store->messagesChangedSince("t1", version), c.kept) << c.what;
  }
  // Only what came after the version read.
  store->reset();
  Drain();
  Load("t1", Msg("m0", 10) + "," + Msg("m1", 20) + "," + Msg("m2", 30));
  // Two versions with one change after each. Since the first, m0 went and m3 came: {0, 0}. Since
  // the second, m3 alone was added behind m1 and m2: {2, 0}. Since the latest version nothing
  // happened, and all three messages stayed: {3, 0}.
  const uint64_t first = store->messagesVersion("t1");
  removed("m0");
  const uint64_t second = store->messagesVersion("t1");
  message("m3", 40);
  EXPECT_EQ(store->messagesChangedSince("t1", first), (Kept{0, 0}));
  EXPECT_EQ(store->messagesChangedSince("t1", second), (Kept{2, 0}));
  EXPECT_EQ(store->messagesChangedSince("t1", store->messagesVersion("t1")), (Kept{3, 0}));
}

TEST_F(Events, TypingExpiresEightSecondsAfterTheLastTypingEventAndAMessageEndsItAtOnce) {
  Load("t1", "");
  Event("typing", R"({"threadID":"t1","senderID":"u2","isTyping":true})");
  EXPECT_TRUE(store->typing["t1"].contains("u2"));
  env.advance(std::chrono::seconds(5));
  Event("typing", R"({"threadID":"t1","senderID":"u2","isTyping":true})");
  // The second event came 5 s after the first, so this moment is 12.999 s after the first one and
  // well past its eight seconds. The user still counts as typing, which shows that the second
  // event started the time anew.
  env.advance(std::chrono::milliseconds(7999));
  EXPECT_TRUE(store->typing["t1"].contains("u2"));
  delivered.clear();
  // The last millisecond of the eight seconds. The expiry is announced like an event's change,
  // once and for this chat.
  env.advance(std::chrono::milliseconds(1));
  Drain();
  EXPECT_FALSE(store->typing["t1"].contains("u2"));
  EXPECT_EQ(delivered, std::vector<ChatStore::Change>{ChatStore::Change::typing("t1")});

  Event("typing", R"({"threadID":"t1","senderID":"u2","isTyping":true})");
  Event("message", Msg("m1", 1));
  EXPECT_FALSE(store->typing["t1"].contains("u2"));
  // The message ended the typing mark and its timer too; a timer left behind would fire later for
  // a mark that is gone.
  EXPECT_EQ(env.pendingTimers(), 0u);
}

TEST_F(Events, UnseenReactionsKeepOnlyTheLastDayAndNeverMoveBack) {
  auto reaction = [](int64_t ts) {
    return R"({"threadID":"t1","messageID":"m","senderID":"u2","emoji":"x","timestamp":)" + std::to_string(ts) +
           R"(,"messageText":""})";
  };
  // Collects what the channel passes on, to tell it apart from what the store records.
  std::vector<int64_t> passedOn;
  auto s = store->reactionEvents.Subscribe([&](const model::ReactionEvent& e) { passedOn.push_back(e.timestamp); });
  Event("reaction", reaction(kNow - 86'400'000));  // exactly 24 h old: not recorded
  EXPECT_FALSE(store->unseenReactions.contains("t1"));
  // One millisecond younger than 24 hours, the oldest reaction that is still recorded.
  Event("reaction", reaction(kNow - 86'399'999));
  EXPECT_EQ(store->unseenReactions["t1"], kNow - 86'399'999);
  Event("reaction", reaction(kNow + 5000));  // from the future: accepted
  Event("reaction", reaction(kNow - 1000));  // older: never lowers
  // Of the two later reactions the newer time stands, whatever the order of arrival: the one at
  // kNow - 1000 came last and changes nothing.
  EXPECT_EQ(store->unseenReactions["t1"], kNow + 5000);
  // Four reactions were sent and four passed on, so the limits above apply to the unseen mark and
  // not to the channel.
  EXPECT_EQ(passedOn.size(), 4u);
  // The map is also written to the defaults, where a store made later finds it.
  EXPECT_EQ(defaults.Json("UnseenReactions"), R"({"t1":)" + std::to_string(kNow + 5000) + "}");
  // The chat was read up to kNow, which is before the reaction at kNow + 5000, so that one is
  // still unseen. A read mark of exactly the reaction's time clears it.
  Event("threadRead", R"({"threadID":"t1","timestamp":)" + std::to_string(kNow) + "}");
  EXPECT_TRUE(store->unseenReactions.contains("t1"));
  Event("threadRead", R"({"threadID":"t1","timestamp":)" + std::to_string(kNow + 5000) + "}");
  EXPECT_FALSE(store->unseenReactions.contains("t1"));
}

TEST_F(Events, BadPayloadsAreLoggedAndDroppedAndUnknownNamesIgnored) {
  // Three events, two log lines: an account without its name and a text where a boolean belongs
  // are decoding errors, while "State" with a capital isn't a known event name and is passed over
  // without a word.
  Event("state", R"({"state":"connected","account":{"id":"u1"}})");
  Event("State", R"({"state":"connected"})");
  Event("typing", R"({"threadID":"t","senderID":"u","isTyping":"true"})");
  // The first event did carry the state "connected", but a payload is taken whole or not at all,
  // so nothing of it was applied.
  EXPECT_EQ(store->connectionState, model::ConnectionState::disconnected);
  ASSERT_EQ(env.logged().size(), 2u);
  // The path names the key in the event envelope, as the bridge's decoder reads it.
  EXPECT_EQ(env.logged()[0], "CoreBridge: failed to decode event StateEvent: data.account.name: key missing");
  EXPECT_EQ(env.logged()[1],
            "CoreBridge: failed to decode event TypingEvent: data.isTyping: wrong type (want boolean, got string)");
  EXPECT_TRUE(delivered.empty());
  // Later events are handled normally.
  Event("state", R"({"state":"connecting"})");
  EXPECT_EQ(store->connectionState, model::ConnectionState::connecting);
}

TEST_F(Events, LoggedOutEmptiesTheStoreAndDeliversConversationsBeforeConnection) {
  Event("state", R"({"state":"connected","account":{"id":"u1","name":"Ada"}})");
  Event("state", R"({"state":"disconnected","error":"offline"})");  // no account: the known one stays
  ASSERT_TRUE(store->account.has_value());
  EXPECT_EQ(store->account->name, "Ada");
  Event("thread", Conv("a", 1));
  delivered.clear();
  Event("threadsLoaded", "{}");
  Event("threadsLoaded", "{}");  // once only
  EXPECT_TRUE(store->isChatListLoaded);
  EXPECT_EQ(delivered, std::vector<ChatStore::Change>{ChatStore::Change::conversations()});
  delivered.clear();
  // Logging out is the one state here that drops the account and the chats; the "disconnected"
  // above kept both.
  Event("state", R"({"state":"loggedOut"})");
  EXPECT_EQ(store->connectionState, model::ConnectionState::loggedOut);
  EXPECT_FALSE(store->account.has_value());
  EXPECT_TRUE(store->conversationsByID.empty());
  EXPECT_FALSE(store->isChatListLoaded);
  // The order matters to a subscriber: when it hears of the connection, it has already been told
  // that the chats are gone.
  EXPECT_EQ(delivered, (std::vector<ChatStore::Change>{ChatStore::Change::conversations(), ChatStore::Change::connection()}));
}

TEST_F(Events, AMessageOfAChatNotLoadedChangesNothingButReachesTheChannel) {
  std::vector<std::string> seen;
  auto s = store->messageEvents.Subscribe([&](const model::ChatMessage& m) { seen.push_back(m.id); });
  Event("message", Msg("m1", 1, "", "t9"));
  EXPECT_EQ(seen, std::vector<std::string>{"m1"});
  // No entry may be made for such a chat. An entry stands for a chat whose messages are loaded,
  // and one holding just this message would look like its newest page.
  EXPECT_TRUE(store->messagesByThread.empty());
  EXPECT_TRUE(delivered.empty());
  Event("messageRemoved", R"({"threadID":"t9","messageID":"m1"})");  // nothing to remove: nothing to tell
  EXPECT_TRUE(delivered.empty());
}

// An event that leaves the store as it was delivers no change; the same event
// the first time does.
TEST_F(Events, AnEventThatChangesNothingNotifiesNothing) {
  Load("t1", Msg("m1", 100));
  struct Case {
    const char* what;
    // A case can need more than one event to get to the state in question: a failure needs its
    // pending message first. Just the last event is repeated, as sending the echo again would be a
    // change of its own.
    std::vector<std::pair<std::string, std::string>> events;  // applied (a change), then the last one again (none)
  } cases[] = {
      {"the same chat", {{"thread", Conv("a", 5, {.unread = 2})}}},
      {"the same connection state", {{"state", R"({"state":"connected","account":{"id":"me","name":"Me"}})"}}},
      {"the same presence", {{"presence", R"({"userID":"u7","isOnline":true,"lastSeen":0})"}}},
      {"typing again", {{"typing", R"({"threadID":"t1","senderID":"u3","isTyping":true})"}}},
      {"the same message", {{"message", Msg("m2", 200)}}},
      {"the same failure of a pending message",
       {{"message", R"({"id":"pending:1","threadID":"t1","senderID":"me","isFromMe":true,"isSystem":false,)"
                    R"("text":"yo","timestamp":300,"attachments":[],"reactions":[],"status":"pending",)"
                    R"("isUnsent":false,"isEdited":false,"pendingID":"pending:1"})"},
        {"pendingResolved", R"({"threadID":"t1","pendingID":"pending:1","error":"refused"})"}}},
      {"an unseen reaction no newer than the last",
       {{"reaction", R"({"threadID":"t1","messageID":"m1","senderID":"u2","emoji":"x","timestamp":)" +
                         std::to_string(kNow - 10) + R"(,"messageText":""})"}}},
  };
  for (const auto& c : cases) {
    delivered.clear();
    for (const auto& [name, data] : c.events) Event(name, data);
    // Checked as well, because a store that never announced anything would pass the second half.
    EXPECT_FALSE(delivered.empty()) << c.what << ": the first time";
    delivered.clear();
    Event(c.events.back().first, c.events.back().second);
    EXPECT_TRUE(delivered.empty()) << c.what << ": again";
  }
  // Events about chats or messages the store doesn't have. The third relies on pending:1, left by
  // the cases above: its final message hasn't arrived, so there is nothing to replace yet.
  const std::pair<const char*, std::string> nothingThere[] = {
      {"threadRemoved", R"({"threadID":"unknown"})"},
      {"messageRemoved", R"({"threadID":"t1","messageID":"unknown"})"},
      {"pendingResolved", R"({"threadID":"t1","pendingID":"pending:1","messageID":"m-not-yet-here"})"},
      {"readReceipt", R"({"threadID":"unknown","readerID":"u2","timestamp":5})"},
  };
  for (const auto& [name, data] : nothingThere) {
    delivered.clear();
    Event(name, data);
    EXPECT_TRUE(delivered.empty()) << name;
  }
}

TEST_F(Events, PresenceAndReceipts) {
  // Sends one presence event and returns the time the store then has, which isn't always the time
  // sent.
  auto presence = [&](const std::string& user, bool online, int64_t lastSeen) {
    Event("presence", R"({"userID":")" + user + R"(","isOnline":)" + (online ? "true" : "false") +
                          R"(,"lastSeen":)" + std::to_string(lastSeen) + "}");
    return store->presence[user].lastSeen;
  };
  EXPECT_EQ(presence("a", true, 0), 0);
  // The event has no time of its own, so the store takes the present one when a user it knew as
  // online goes offline. Five seconds later the same event doesn't move it, and a user not seen
  // online before keeps 0.
  EXPECT_EQ(presence("a", false, 0), kNow);  // went offline now
  env.advance(std::chrono::seconds(5));
  EXPECT_EQ(presence("a", false, 0), kNow);  // still the time it was last seen
  EXPECT_FALSE(store->presence["a"].isOnline);
  EXPECT_EQ(presence("new", false, 0), 0);
  EXPECT_EQ(presence("b", false, 123), 123);
  EXPECT_EQ(delivered.back(), ChatStore::Change::presence("b"));

  model::Conversation c;
  c.id = "t1";
  c.participants.resize(1);
  c.participants[0].id = "u2";
  // Put into the map directly, as the helper Conv makes chats without participants and receipts
  // need one to mark.
  store->conversationsByID["t1"] = c;
  // A function rather than a reference, so that each check looks the participant up again and
  // doesn't depend on the stored chat staying where it was.
  const auto& p = [&]() -> const model::Participant& { return store->conversationsByID["t1"].participants[0]; };
  struct Step {
    const char* event;
    const char* user;
    int64_t ts;
    std::optional<int64_t> read, delivered;
    bool notifies;
  };
  // The two kinds of receipt follow different rules. A read mark takes the time that comes, even
  // an earlier one: 500, then 300. A delivery mark just moves forward: after 400, a receipt of 300
  // is ignored.
  const Step steps[] = {
      {"readReceipt", "u2", 500, 500, std::nullopt, true},
      {"readReceipt", "u2", 300, 300, std::nullopt, true},  // older: moves back
      {"readReceipt", "zz", 900, 300, std::nullopt, false},  // not a participant
      {"deliveryReceipt", "u2", 0, 300, std::nullopt, false},  // 0 never sets an absent mark
      {"deliveryReceipt", "u2", 400, 300, 400, true},
      {"deliveryReceipt", "u2", 300, 300, 400, false},  // older: ignored
      {"deliveryReceipt", "u2", 400, 300, 400, false},
  };
  for (const auto& st : steps) {
    delivered.clear();
    // The two events name the user under different keys.
    std::string key = std::string(st.event) == "readReceipt" ? "readerID" : "userID";
    Event(st.event,
          R"({"threadID":"t1",")" + key + R"(":")" + st.user + R"(","timestamp":)" + std::to_string(st.ts) + "}");
    EXPECT_EQ(p().readWatermark, st.read) << st.event << " " << st.ts;
    EXPECT_EQ(p().deliveredWatermark, st.delivered) << st.event << " " << st.ts;
    EXPECT_EQ(delivered.size(), st.notifies ? 1u : 0u) << st.event << " " << st.ts;
  }
}

TEST_F(Events, StoredUnseenReactionsLoadWholeOrNotAtAll) {
  const std::pair<const char*, size_t> cases[] = {
      {R"({"t1":5,"t2":7})", 2},
      {R"({"t1":5,"t2":"7"})", 0},  // one text value discards the whole map
      {"[]", 0},
  };
  for (const auto& [stored, want] : cases) {
    platform::defaults::Defaults d;
    // Written before the store is made, as the stored map is read when it starts. The key ends in
    // the account key, so accounts that share one set of defaults keep their marks apart.
    ASSERT_TRUE(d.SetJson("UnseenReactions.acct2", stored));
    ChatStore::Options o;
    o.core = bridge.get();
    o.defaults = &d;
    o.activeAccountKey = "acct2";
    o.importer = &importer;
    o.fileTypes = &fileTypes;
    o.standardOutput = [this](std::string_view l) { stdoutLines.emplace_back(l); };
    // A second store on the fixture's bridge, made anew for each case because the subject is what
    // happens at the start.
    ChatStore other(env, std::move(o));
    EXPECT_EQ(other.unseenReactions.size(), want) << stored;
    // Loading doesn't write: even a map that was refused stays in the defaults as it was.
    EXPECT_EQ(d.Json("UnseenReactions.acct2"), stored);  // kept until the next save
  }
}

using Nicknames = Fixture;
TEST_F(Nicknames, AppliedToChatsParticipantsAndGeneratedGroupTitles) {
  auto person = [](std::string id, std::string name) {
    model::Participant p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
  };
  auto chat = [&](std::string id, std::string name, bool group, bool custom, std::vector<model::Participant> people) {
    // Goes straight into the map, past the events, since the checks below need participants and a
    // chosen hasCustomName.
    model::Conversation c;
    c.id = id;
    c.name = std::move(name);
    c.isGroup = group;
    c.hasCustomName = custom;
    c.participants = std::move(people);
    store->conversationsByID[id] = c;
  };
  Event("state", R"({"state":"connected","account":{"id":"me","name":"Ada"}})");
  chat("one", "Anna Kovacs", false, false, {person("me", "Ada"), person("u2", "Anna Kovacs")});
  // Without a custom name, the title is the participants' names joined by commas, so nicknames can
  // go in part by part. The two spaces and the capitals in "Bén  BERG" test the folding of names.
  chat("group", "Ada, Anna Kovacs, Bén  BERG, Sam", true, false,
       {person("me", "Ada"), person("u2", "Anna Kovacs"), person("u3", "Bén  BERG"), person("u4", "Sam")});
  chat("custom", "Trip", true, true, {person("u2", "Anna Kovacs")});
  chat("self", "Ada", false, false, {person("me", "Ada")});

  // No index yet, or nicknames not preferred: nothing changes.
  contacts.prefers = true;
  EXPECT_EQ(store->conversation("one")->name, "Anna Kovacs");
  // The three groups are user ID to contact, folded name to contacts, and contact to nickname. u3
  // has no entry by ID and is found as "ben berg". "sam" belongs to two contacts, so u4 keeps the
  // name Sam although both contacts have nicknames.
  contacts.index = MemoryContactCards::Index{
      {{"u2", "c-anna"}, {"me", "c-me"}},
      {{"ben berg", {"c-ben"}}, {"sam", {"c-sam1", "c-sam2"}}},
      {{"c-anna", "Mom"}, {"c-me", "Me"}, {"c-ben", "Benji"}, {"c-sam1", "S1"}, {"c-sam2", "S2"}}};
  // An index alone isn't enough: with the preference off, the names stay as they came.
  contacts.prefers = false;
  EXPECT_EQ(store->conversation("one")->name, "Anna Kovacs");
  contacts.prefers = true;

  struct Want {
    const char* id;
    std::string name;
    // The name before the nickname took its place, or none where nothing was replaced.
    std::optional<std::string> realName;
  };
  const Want wants[] = {
      {"one", "Mom", "Anna Kovacs"},
      {"group", "Me, Mom, Benji, Sam", "Ada, Anna Kovacs, Bén  BERG, Sam"},  // Ben by folded name; two Sams: none
      {"custom", "Trip", std::nullopt},
      {"self", "Ada", std::nullopt},  // the account's own nickname never names a chat
  };
  for (const auto& w : wants) {
    auto c = store->conversation(w.id);
    ASSERT_TRUE(c.has_value()) << w.id;
    EXPECT_EQ(c->name, w.name) << w.id;
    EXPECT_EQ(c->realName, w.realName) << w.id;
  }
  // A custom title is left alone, but the people inside the chat still get their nicknames. It is
  // the same in the chat with oneself, where the title stays and the participant changes.
  EXPECT_EQ(store->conversation("custom")->participants[0].name, "Mom");
  EXPECT_EQ(store->conversation("self")->participants[0].name, "Me");
  auto anna = store->participant("u2", "one");
  ASSERT_TRUE(anna.has_value());
  EXPECT_EQ(anna->name, "Mom");
  EXPECT_EQ(anna->realName, "Anna Kovacs");
  EXPECT_EQ(store->conversationsByID["one"].name, "Anna Kovacs");  // the map keeps the names as they came
  // The account's own ID gives "You" before the chat is even looked at, so an unknown chat does no
  // harm here. An ID that isn't among the participants gives "Unknown".
  EXPECT_EQ(store->senderName("me", "unknown"), "You");
  EXPECT_EQ(store->senderName("u2", "one"), "Mom");
  EXPECT_EQ(store->senderName("u9", "one"), "Unknown");

  // A change of the address book rebuilds the lists and tells every loaded chat.
  store->messagesByThread["one"];
  // The empty entry just made for "one" has it count as a loaded chat. The other three have no
  // entry, so the change of names announces no messages for them.
  delivered.clear();
  store->contactNamesChanged();
  EXPECT_TRUE(delivered.empty());
  Drain();
  EXPECT_EQ(delivered, (std::vector<ChatStore::Change>{ChatStore::Change::conversations(),
                                                       ChatStore::Change::messages("one")}));
  std::vector<std::string> names;
  for (const auto& c : store->conversations) names.push_back(c.name);
  // Compared without regard to order, as the four chats were made without a time and the subject
  // is their names.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Mom", "Me, Mom, Benji, Sam", "Trip", "Ada"));
}

using Operations = Fixture;
TEST_F(Operations, AChatListReplyKeepsChatsThatEventsBroughtWhileItWasOnItsWay) {
  Event("thread", Conv("old", 1));
  // The request is sent when the call is made and the reply is given by hand below, so the events
  // in between reach the store while the list is on its way.
  auto list = store->loadChatList();
  // While "threads.list" is on its way: a new chat, a newer version of a listed one, a removal.
  Event("thread", Conv("new", 50));
  Event("thread", Conv("b", 90));
  Event("thread", Conv("gone", 10));
  Event("threadRemoved", R"({"threadID":"gone"})");
  auto req = core->RequestsFor("threads.list");
  ASSERT_EQ(req.size(), 1u);
  // The reply is older than the events. b keeps the event's time 90 over the listed 20, "gone"
  // stays removed although it is listed, and "new" stays although it isn't. "old" was there before
  // the request and isn't listed, so it goes. c is listed twice and the later entry, 31, counts.
  core->Respond(req[0].id, "[" + Conv("b", 20) + "," + Conv("gone", 5) + "," + Conv("c", 30) + "," + Conv("c", 31) + "]");
  Await(std::move(list));
  Drain();
  std::vector<std::string> ids;
  for (const auto& c : store->conversations) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "new", "c"}));  // "old" left with the list; "c" the later entry
  EXPECT_EQ(store->conversationsByID["b"].lastActivity, 90);
  EXPECT_EQ(store->conversationsByID["c"].lastActivity, 31);
  EXPECT_TRUE(store->isChatListLoaded);

  // An object where a list is expected. The failure is written to the standard output, and the
  // chats already there stay.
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
  // A request goes out when there is something to read: unread messages or an unseen reaction. For
  // an unknown chat the local marks are cleared, but the core isn't asked.
  const Case cases[] = {
      {"unknown chat", false, 0, true, false, 0},
      {"read, nothing unseen", true, 0, false, false, 0},
      {"read, an unseen reaction", true, 0, true, true, 0},
      {"unread", true, 1, false, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    if (c.known) Event("thread", Conv(id, 1, {.unread = c.unread}));
    if (c.unseen) store->unseenReactions[id] = kNow;
    // Set in each case, as markRead has to take back a chat's "marked unread" whether or not it
    // sends a request.
    store->markedUnread.insert(id);
    // The core keeps the requests of the earlier cases, so the new ones are counted as a
    // difference.
    size_t before = core->RequestsFor("threads.markRead").size();
    store->markRead(id);
    EXPECT_FALSE(store->unseenReactions.contains(id)) << c.what;
    EXPECT_FALSE(store->markedUnread.contains(id)) << c.what;
    if (c.known) {
      EXPECT_EQ(store->conversationsByID[id].unreadCount, c.unreadAfter) << c.what;
    }
    Drain();
    EXPECT_EQ(core->RequestsFor("threads.markRead").size() - before, c.sends ? 1u : 0u) << c.what;
  }
  // toggleUnread with an unseen reaction marks read, not unread
  Event("thread", Conv("x", 1));
  store->unseenReactions["x"] = kNow;
  // The chat has no unread messages, but its unseen reaction makes it count as unread, so toggling
  // has to go towards read.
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
  // m0 has m2's time and goes after it: a stored message stays ahead of a new one of equal time.
  EXPECT_EQ(Ids("t1"), (std::vector<std::string>{"m2", "m0", "m3"}));
  EXPECT_FALSE(store->messages("t1")[0].isEdited);  // the stored copy stays
  // No more history: nothing is sent.
  EXPECT_FALSE(Await(store->loadOlderMessages("t1")));
  EXPECT_EQ(core->RequestsFor("messages.list").size(), 2u);
  // A failed first page leaves no entry; an encrypted chat the importer has pending pages without the server.
  Event("thread", Conv("e", 1, {.encrypted = true}));
  // While the web history import of an encrypted chat is pending, the page is asked for with
  // noServer set to true.
  importer.pending.insert("e");
  core->On("messages.list", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("db locked");
  });
  Await(store->loadMessages("e"));
  // An empty entry would count as a loaded chat. Without one, the next opening asks for the newest
  // page again.
  EXPECT_FALSE(store->messagesByThread.contains("e"));
  EXPECT_FALSE(store->loadingHistory.contains("e"));
  EXPECT_EQ(core->RequestsFor("messages.list").back().params, R"({"threadID":"e","limit":50,"noServer":true})");
  EXPECT_EQ(stdoutLines.back(), "messages.list failed: db locked");
}

// Operations whose caller cancels them on their way (its view went) leave
// the store as whole as a finished one: the chat can be paged again, a chat
// list on its way stops collecting events, and callers sharing a listing
// lookup get their answer.
// The loaded messages of chats no pane shows stay within the store's bound:
// past it, the chat opened longest ago gives its messages up; shown chats
// and the chat whose page just came keep theirs.
struct Bounded : Fixture {
  // A bound of 4 messages, which is two of the small pages used below, so a third chat goes past
  // it.
  Bounded() : Fixture(4) {}
};
TEST_F(Bounded, ChatsNotShownKeepTheirLoadedMessagesWithinTheBound) {
  struct Case {
    const char* what;
    // "show x", "hide x", "load x" (a page of 2), "big x" (a page of 5),
    // "send x" (an echo of the account's message, still sending), "fail x" (the same, failed)
    std::vector<std::string> steps;
    std::vector<std::string> loaded;
  } cases[] = {
      {"within the bound", {"load a", "load b"}, {"a", "b"}},
      {"the chat opened first goes", {"load a", "load b", "load c"}, {"b", "c"}},
      {"a shown chat stays", {"show a", "load a", "load b", "load c"}, {"a", "b", "c"}},
      {"hidden again, it goes", {"show a", "load a", "load b", "load c", "hide a"}, {"b", "c"}},
      {"two panes show it", {"show a", "show a", "load a", "load b", "load c", "hide a"}, {"a", "b", "c"}},
      {"the chat whose page came stays", {"load a", "big b"}, {"b"}},
      {"a failed send keeps its chat", {"load a", "fail a", "load b", "load c"}, {"a", "c"}},
      {"a send on its way keeps its chat", {"load a", "send a", "load b", "load c"}, {"a", "c"}},
      {"once sent, the chat may go", {"load a", "send a", "sent a", "load b", "load c"}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    store->reset();
    Drain();
    std::map<std::string, int> shown;  // panes showing each chat, left to hide after the case
    for (const auto& step : c.steps) {
      // The chat's ID is what follows the space: "load a" gives "a".
      const std::string id = step.substr(step.find(' ') + 1);
      if (step.starts_with("show") || step.starts_with("hide")) {
        store->setShown(id, step.starts_with("show"));
        // Counts the panes still open, so that the end of the case can close exactly those.
        shown[id] += step.starts_with("show") ? 1 : -1;
        continue;
      }
      const std::string pending = "pending:" + id;
      if (step.starts_with("send") || step.starts_with("fail")) {
        // An echo of the account's own message. While it is pending or failed, this list has the
        // one copy the user can still see or send again, so the chat mustn't be given up.
        Event("message", R"({"id":")" + pending + R"(","threadID":")" + id +
                             R"(","senderID":"me","isFromMe":true,"isSystem":false,"text":"yo","timestamp":50,)"
                             R"("attachments":[],"reactions":[],"status":"pending","isUnsent":false,"isEdited":false,)"
                             R"("pendingID":")" + pending + R"("})");
        if (step.starts_with("fail")) {
          Event("pendingResolved", R"({"threadID":")" + id + R"(","pendingID":")" + pending + R"(","error":"offline"})");
        }
        continue;
      }
      if (step.starts_with("sent")) {
        // The final message takes the echo's place through its pendingID. From then on nothing in
        // the chat is unsent, and it may be given up like the others.
        Event("message", Msg(id + "-sent", 50, R"(,"pendingID":")" + pending + "\"", id));
        continue;
      }
      std::string page;
      for (int i = 0; i < (step.starts_with("big") ? 5 : 2); ++i) {
        page += (page.empty() ? "" : ",") + Msg(id + std::to_string(i), 10 + i, "", id);
      }
      Load(id, page);
    }
    std::vector<std::string> loaded;
    for (const auto& [id, list] : store->messagesByThread) loaded.push_back(id);
    EXPECT_EQ(loaded, c.loaded) << c.what;
    for (const auto& id : {"a", "b", "c"}) {
      if (!store->messagesByThread.contains(id)) {
        // The mark for more history has to go along with the messages. An old "no more" would
        // otherwise stop the chat from being paged when it is opened again.
        EXPECT_FALSE(store->hasMoreHistoryByThread.contains(id)) << c.what << ": " << id << " pages anew";
      }
    }
    for (const auto& [id, panes] : shown) {
      // A pane left open would keep its chat loaded in the next case and change what that one
      // shows.
      for (int i = 0; i < panes; ++i) store->setShown(id, false);
    }
  }
}

TEST_F(Operations, OperationsCancelledOnTheirWayLeaveTheStoreWhole) {
  { auto page = store->loadOlderMessages("t1"); }
  // The task was dropped at the end of its block, which cancels it. Its loading mark has to go
  // with it, because the call below is expected to load the page for real.
  EXPECT_FALSE(store->loadingHistory.contains("t1"));
  core->Answer("messages.list", R"({"messages":[)" + Msg("m1", 100) + R"(],"hasMore":false})");
  EXPECT_TRUE(Await(store->loadOlderMessages("t1")));
  EXPECT_EQ(Ids("t1"), std::vector<std::string>{"m1"});

  { auto list = store->loadChatList(); }
  core->Answer("threads.list", "[" + Conv("a", 1) + "]");
  Event("thread", Conv("b", 5));  // while no list is on its way: not kept for one
  Await(store->loadChatList());
  EXPECT_FALSE(store->conversation("b").has_value());  // the reply is the whole list
  EXPECT_TRUE(store->conversation("a").has_value());

  // Held by pointer so that it can be destroyed while the second call, which shares its request,
  // is still waiting.
  auto first = std::make_unique<platform::mainloop::Task<std::optional<std::string>>>(store->marketplaceListingURL("t1"));
  auto second = store->marketplaceListingURL("t1");
  first.reset();
  ASSERT_TRUE(RunUntil([&] { return second.Done(); }));
  // The caller that remains gets an answer, though an empty one, instead of waiting for a lookup
  // that its partner took away. Nothing is cached, so the next call asks again and gets the URL.
  EXPECT_EQ(second.Get(), std::nullopt);
  core->Answer("threads.marketplaceListing", R"({"url":"https://market.example/item/1"})");
  EXPECT_EQ(Await(store->marketplaceListingURL("t1")), "https://market.example/item/1");  // asked again
}

TEST_F(Operations, FilesGoAsOneMediaGroupThenSinglesThenTheText) {
  core->Answer("messages.sendMedia", "{}");
  core->Answer("messages.send", "{}");
  // Different kinds of files in mixed order. None of them exists: the type comes from the
  // extension, for which 2.PNG in capitals counts as a picture too.
  std::vector<fs::path> files = {"/d/1.jpg", "/d/doc.pdf", "/d/2.PNG", "/d/anim.gif", "/d/3.heic", "/d/clip.mov",
                                 "/d/voice.m4a", "/d/unknown.zzz"};
  EXPECT_EQ(Await(store->sendReporting("caption", {}, files, "t1", "m1")),
            (ChatStore::SendOutcome{true, std::vector<bool>(files.size(), true)}));
  auto media = core->RequestsFor("messages.sendMedia");
  std::vector<std::string> params;
  for (auto& r : media) params.push_back(r.params);
  // Pictures and videos go together in one request, in the order given. The document, the GIF, the
  // audio file and the unknown type follow one by one. The reply target isn't in any of these; it
  // goes with the text.
  EXPECT_EQ(params, (std::vector<std::string>{
                        R"({"threadID":"t1","paths":["/d/1.jpg","/d/2.PNG","/d/3.heic","/d/clip.mov"]})",
                        R"({"threadID":"t1","paths":["/d/doc.pdf"]})", R"({"threadID":"t1","paths":["/d/anim.gif"]})",
                        R"({"threadID":"t1","paths":["/d/voice.m4a"]})", R"({"threadID":"t1","paths":["/d/unknown.zzz"]})"}));
  auto text = core->RequestsFor("messages.send");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].params, R"({"threadID":"t1","text":"caption","replyTo":"m1","mentions":[]})");
  // Request IDs grow in the order of sending, so a greater ID means that the text left after the
  // last file.
  EXPECT_GT(text[0].id, media.back().id);
}

TEST_F(Operations, AFailedSendLeavesTheMessageFailedWithTheError) {
  Load("t1", "");
  // The echo arrives while the request is still open and no pendingResolved follows. The store has
  // to connect the refusal with the echo by itself, or the message would stay pending for good.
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
  // In the data directory, but not in its outgoing or media folder, which makes it a file that
  // must not be sent.
  fs::path outside = dir / "elsewhere.jpg";
  std::ofstream(outside) << "jpeg";
  Load("t1", "");
  model::ChatMessage failed;
  failed.id = "pending:3";
  failed.threadID = "t1";
  failed.text = "look";
  failed.status = model::ChatMessage::Status::failed;
  model::Attachment a, b;
  // a has its file in the outgoing folder; b has no path at all, so one of the two attachments
  // can't be sent again.
  a.id = "a";
  a.localPath = (dir / "outgoing" / "x" / "a.jpg").string();
  b.id = "b";
  failed.attachments = {a, b};
  store->messagesByThread["t1"] = {failed};
  auto refused = Await(store->resend(failed));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("1 of its 2 attachment(s)"), std::string::npos);
  failed.attachments[1].localPath = outside.string();  // outside the account's folders: not sent
  EXPECT_FALSE(Await(store->resend(failed)).has_value());
  // Both refusals came before anything was changed: the failed message is still there for another
  // try.
  EXPECT_EQ(Ids("t1"), std::vector<std::string>{"pending:3"});
  Drain();
  EXPECT_TRUE(core->RequestsFor("messages.sendMedia").empty());
  EXPECT_TRUE(core->RequestsFor("messages.send").empty());

  // The files are looked for on the file group: as the call returns the
  // message is still there, nothing is sent yet, and a second call meanwhile
  // sends nothing more.
  failed.attachments.pop_back();
  auto resending = store->resend(failed);
  EXPECT_EQ(Ids("t1"), std::vector<std::string>{"pending:3"}) << "its files were looked for on the main thread";
  // Called while the first is still looking for its files. It ends well but must not send the
  // message a second time, which the counts at the end confirm.
  auto again = store->resend(failed);
  ASSERT_TRUE(Await(std::move(resending)).has_value());
  ASSERT_TRUE(Await(std::move(again)).has_value());
  // Resending ends before the text request has gone out, so the test waits for that request
  // itself.
  ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.send").size() == 1; }));
  Drain();
  // The failed message was removed, as the new attempt brings an echo of its own from a real core;
  // this scripted one sends none, so the chat is empty.
  EXPECT_TRUE(store->messages("t1").empty());
  auto media = core->RequestsFor("messages.sendMedia");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_NE(media[0].params.find("a.jpg"), std::string::npos);
  EXPECT_EQ(core->RequestsFor("messages.send").size(), 1u);
}

TEST_F(Operations, ReconnectOnlyWhileDisconnected) {
  // The store starts disconnected, so this one is sent. The same call after the "connected" event
  // sends nothing.
  store->reconnect("woke");
  Event("state", R"({"state":"connected"})");
  store->reconnect("woke");
  Drain();
  auto reqs = core->RequestsFor("connection.reconnect");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].params, R"({"text":"woke"})");
}

TEST_F(Operations, ListingLookupsOfOneChatShareOneRequestAndOnlyURLsAreCached) {
  auto first = store->marketplaceListingURL("t1");
  auto second = store->marketplaceListingURL("t1");
  auto reqs = core->RequestsFor("threads.marketplaceListing");
  // The second call joins the first one's request, and the one response below answers both.
  ASSERT_EQ(reqs.size(), 1u);
  core->Respond(reqs[0].id, R"({"url":"https://market.example/item/1"})");
  EXPECT_EQ(Await(std::move(first)), "https://market.example/item/1");
  EXPECT_EQ(Await(std::move(second)), "https://market.example/item/1");
  // The entry for the request on its way has to go when it ends; what remains is the cached URL.
  EXPECT_TRUE(store->listingFetches.empty());
  EXPECT_EQ(Await(store->marketplaceListingURL("t1")), "https://market.example/item/1");  // from the cache
  EXPECT_EQ(core->RequestsFor("threads.marketplaceListing").size(), 1u);

  // An empty or unparsable answer, or a failure, is nothing and is asked again next time.
  for (std::string answer : {R"({"url":""})", R"({"url":"not a url"})", R"({})"}) {
    core->Answer("threads.marketplaceListing", answer);
    EXPECT_EQ(Await(store->marketplaceListingURL("t2")), std::nullopt) << answer;
  }
  // One for t1 and three for t2: none of the three answers was cached, so each call asked again.
  EXPECT_EQ(core->RequestsFor("threads.marketplaceListing").size(), 4u);
  EXPECT_FALSE(store->listingURLs.contains("t2"));

  // A prefetch runs only while connected, and one that found nothing may run again.
  store->prefetchMarketplaceListing("t2");
  // A prefetch refused for lack of a connection leaves no mark, or it would block the one made
  // after connecting.
  EXPECT_FALSE(store->listingPrefetched.contains("t2"));
  Event("state", R"({"state":"connected"})");
  store->prefetchMarketplaceListing("t2");
  EXPECT_TRUE(store->listingPrefetched.contains("t2"));
  EXPECT_TRUE(RunUntil([&] { return !store->listingPrefetched.contains("t2"); }));
  EXPECT_EQ(core->RequestsFor("threads.marketplaceListing").size(), 5u);
}

TEST_F(Operations, ExtrasAreAskedOncePerChatAndAFailedThemeRefreshMayBeRetried) {
  Event("thread", Conv("group", 1, {.group = true}));
  Event("thread", Conv("one", 1));
  Event("thread", Conv("secret", 1, {.group = true, .encrypted = true}));
  core->On("threads.fetchExtras", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("busy");
  });
  core->On("threads.refreshTheme", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("busy");
  });
  // Five calls, two requests: "one" isn't a group, "secret" is encrypted and the second "group" is
  // already marked. The unknown chat is asked about, as the store has nothing that speaks against
  // it.
  for (const char* id : {"unknown", "group", "one", "secret", "group"}) store->fetchExtrasIfNeeded(id);
  EXPECT_TRUE(core->RequestsFor("threads.fetchExtras").empty());  // sent after this turn
  Drain();
  std::vector<std::string> sent;
  for (const auto& r : core->RequestsFor("threads.fetchExtras")) sent.push_back(r.params);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"threadID":"unknown"})", R"({"threadID":"group"})"}));
  // Unlike the theme below, extras aren't asked for again after a failure; the mark stays.
  EXPECT_EQ(store->fetchedExtras, (std::set<std::string>{"group", "unknown"}));  // kept after the failure
  store->fetchExtrasIfNeeded("group");
  Drain();
  EXPECT_EQ(core->RequestsFor("threads.fetchExtras").size(), 2u);

  // The second call finds the mark of the first and sends nothing. The failure takes the mark
  // away, so the third call sends again, which makes two requests.
  store->refreshThemeIfNeeded("group");
  store->refreshThemeIfNeeded("group");
  EXPECT_TRUE(RunUntil([&] { return !store->themesRefreshed.contains("group"); }));
  store->refreshThemeIfNeeded("group");
  Drain();
  EXPECT_EQ(core->RequestsFor("threads.refreshTheme").size(), 2u);
}

TEST_F(Operations, AcceptingARequestMovesTheChatBeforeTheCallerContinues) {
  Event("thread", Conv("r", 1, {.requestList = "mayKnow"}));
  ASSERT_EQ(store->requests.size(), 1u);
  core->Answer("requests.accept", "{}");
  delivered.clear();
  auto t = store->acceptRequest("r");
  // No Drain before the checks: when the task is done, the chat has already moved and the change
  // is already delivered. The core sent no chat event here, so the move is the store's own work.
  ASSERT_TRUE(RunUntil([&] { return t.Done(); }));
  ASSERT_TRUE(t.Get().has_value());
  EXPECT_TRUE(store->requests.empty());
  ASSERT_EQ(store->conversations.size(), 1u);
  EXPECT_EQ(delivered, std::vector<ChatStore::Change>{ChatStore::Change::conversations()});

  core->On("requests.accept", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("request gone");
  });
  auto failed = Await(store->acceptRequest("r"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "request gone");
}

TEST_F(Operations, WaitingForTheFirstLoad) {
  // With no time to wait it answers at once, and with false, as nothing is loaded.
  auto none = store->waitUntilLoaded(0);
  ASSERT_TRUE(none.Done());
  EXPECT_EQ(none.Get(), false);

  // Two seconds, with a look each 500 ms: three steps take it to 1.5 s and the fourth, below, is
  // the last look.
  auto waiting = store->waitUntilLoaded(2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(waiting.Done());
    env.advance(std::chrono::milliseconds(500));
  }
  ASSERT_FALSE(waiting.Done());
  Event("state", R"({"state":"connected","account":{"id":"u1","name":"Ada"}})");
  env.advance(std::chrono::milliseconds(500));  // the last look: an account, but no chats yet
  ASSERT_TRUE(waiting.Done());
  EXPECT_EQ(waiting.Get(), true);

  Event("thread", Conv("a", 1));
  auto loaded = store->waitUntilLoaded(5);
  // A chat is there already, so the answer is ready as the call returns and no timer is set.
  ASSERT_TRUE(loaded.Done());  // without sleeping
  EXPECT_EQ(loaded.Get(), true);
  EXPECT_EQ(env.pendingTimers(), 0u);
}

TEST_F(Operations, AnAttachmentThatCannotBePreparedIsLoggedAndTheRestStillGoes) {
  core->On("messages.sendMedia", [](const ScriptedCore::Sent& r) -> platform::Result<std::string> {
    if (r.params.find("doc.pdf") != std::string::npos) return std::string("{}");
    return platform::Fail("too large");
  });
  // The handler holds a reference to this, so the test can turn it over later without setting a
  // new handler.
  bool textFails = false;
  core->On("messages.send", [&](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    if (textFails) return platform::Fail("not connected");
    return std::string("{}");
  });
  // Only the PDF went out: the media group failed and bad.png was never sent.
  EXPECT_EQ(Await(store->sendReporting("", {}, {"/d/1.jpg", "/d/bad.png", "/d/2.jpg", "/d/3.heic", "/d/doc.pdf",
                                                "/d/4.mov"},
                                       "t1", "m1")),
            (ChatStore::SendOutcome{false, {false, false, false, false, true, false}}));
  Drain();
  std::vector<std::string> logged;
  for (const auto& r : core->RequestsFor("log")) logged.push_back(r.params);
  EXPECT_EQ(logged, (std::vector<std::string>{R"({"text":"preparing bad.png failed: cannot read the file"})",
                                              R"({"text":"messages.sendMedia failed for 4 file(s): too large"})"}));
  EXPECT_EQ(core->RequestsFor("messages.sendMedia").size(), 2u);  // the PDF still went
  EXPECT_TRUE(core->RequestsFor("messages.send").empty());        // no text: no reply target either

  Await(store->send("", {}, {}, "t1", std::nullopt));
  Await(store->send("   ", {}, {}, "t1", std::nullopt));
  auto texts = core->RequestsFor("messages.send");
  ASSERT_EQ(texts.size(), 1u);
  // A text made of spaces is sent as it is, untrimmed.
  EXPECT_EQ(texts[0].params, R"({"threadID":"t1","text":"   ","mentions":[]})");

  // A text that fails after its file went out.
  textFails = true;
  // The file is reported as sent even though the whole failed, so a caller can tell that just the
  // text has to be sent again.
  EXPECT_EQ(Await(store->sendReporting("hi", {}, {"/d/doc.pdf"}, "t1", std::nullopt)),
            (ChatStore::SendOutcome{false, {true}}));
}

TEST_F(Operations, ResyncEmptiesTheChatThenReloadsItAndAsksForExtrasAgain) {
  Event("thread", Conv("g", 1, {.group = true, .encrypted = false}));
  Load("g", Msg("m1", 100, "", "g") + "," + Msg("m2", 200, "", "g"));
  Drain();
  // Loading the page of an unencrypted group asked for its extras. The count is the base for the
  // second request after the resync.
  ASSERT_EQ(core->RequestsFor("threads.fetchExtras").size(), 1u);
  core->Answer("threads.resync", "{}");
  core->On("messages.list", nullptr);  // the reload page waits: the emptied chat is delivered first
  std::vector<size_t> sizesWhenNotified;
  auto s = store->changes.Subscribe([&](const ChatStore::Change& c) {
    if (c == ChatStore::Change::messages("g")) sizesWhenNotified.push_back(store->messages("g").size());
  });
  auto t = store->resync("g");
  // The first request came from Load, the second is the reload. Waiting for it shows that the
  // resync has got past emptying the chat.
  ASSERT_TRUE(RunUntil([&] { return core->RequestsFor("messages.list").size() == 2; }));
  Drain();
  // The chat is emptied but keeps its entry, so it still counts as loaded while the new page is on
  // its way. The mark for more history is dropped, since it described the old list.
  EXPECT_TRUE(store->messagesByThread.contains("g"));
  EXPECT_TRUE(store->messages("g").empty());
  EXPECT_FALSE(store->hasMoreHistoryByThread.contains("g"));
  EXPECT_EQ(sizesWhenNotified, std::vector<size_t>{0});
  core->Respond(core->RequestsFor("messages.list").back().id, R"({"messages":[)" + Msg("m2", 200, "", "g") + R"(],"hasMore":false})");
  Await(std::move(t));
  Drain();
  EXPECT_EQ(Ids("g"), std::vector<std::string>{"m2"});
  EXPECT_EQ(core->RequestsFor("threads.fetchExtras").size(), 2u);

  core->On("threads.resync", [](const ScriptedCore::Sent&) -> platform::Result<std::string> { return platform::Fail("gone"); });
  Await(store->resync("g"));
  EXPECT_EQ(stdoutLines.back(), "threads.resync failed: gone");
  // A resync that the core refuses must not cost the user the messages already loaded.
  EXPECT_EQ(Ids("g"), std::vector<std::string>{"m2"});
}

TEST_F(Operations, MessageActionsSendTheirRecords) {
  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  store->react(m, "👍");
  store->unsend(m);
  store->setPinned(m, false);
  store->setTyping("t1", true);
  EXPECT_TRUE(core->Requests().empty());  // fire-and-forget requests leave after this turn
  Drain();
  core->Answer("messages.edit", "{}");
  EXPECT_TRUE(Await(store->edit(m, "fixed")).has_value());
  core->On("polls.create", [](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return platform::Fail("a poll needs two different options");
  });
  // The store passes the two equal options on. The refusal is the core's, and its text reaches the
  // caller unchanged.
  auto poll = Await(store->createPoll("t1", "Lunch?", {"Soup", "Soup"}));
  ASSERT_FALSE(poll.has_value());
  EXPECT_EQ(poll.error().Text(), "a poll needs two different options");
  core->Answer("polls.vote", "{}");
  EXPECT_TRUE(Await(store->vote("t1", "p1", {}, {model::NewPollOption{"Tea", false}})).has_value());
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& r : core->Requests()) sent.emplace_back(r.method, r.params);
  // One list for all requests, so the order is checked too: the four sent without waiting come
  // first, in the order of the calls.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"messages.react", R"({"threadID":"t1","messageID":"m1","emoji":"👍"})"},
                      {"messages.unsend", R"({"threadID":"t1","messageID":"m1"})"},
                      {"messages.setPinned", R"({"threadID":"t1","messageID":"m1","pinned":false})"},
                      {"threads.typing", R"({"threadID":"t1","isTyping":true})"},
                      {"messages.edit", R"({"threadID":"t1","messageID":"m1","text":"fixed"})"},
                      {"polls.create", R"({"threadID":"t1","text":"Lunch?","options":["Soup","Soup"]})"},
                      {"polls.vote", R"({"threadID":"t1","pollID":"p1","selected":[],"added":[{"text":"Tea","voted":false}]})"},
                  }));
}

// The awaited forms report the service's answer: a failure is not taken for
// an empty result or for success.
TEST_F(Operations, AwaitedPeopleSearchPinAndAddReportTheirOutcome) {
  core->Answer("contacts.searchPeople", R"([{"id":"u1","name":"Ann"}])");
  auto found = Await(store->searchPeopleResult("ann"));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "u1");
  core->Answer("contacts.searchPeople", "[]");
  auto none = Await(store->searchPeopleResult("zed"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Shared by the three kinds of request that are made to fail below.
  auto fail = [](const ScriptedCore::Sent&) -> platform::Result<std::string> { return platform::Fail("offline"); };
  core->On("contacts.searchPeople", fail);
  auto failed = Await(store->searchPeopleResult("bo"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "offline");
  EXPECT_TRUE(Await(store->searchPeople("bo")).empty());  // the plain form still gives an empty list

  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  core->Answer("messages.setPinned", "{}");
  EXPECT_TRUE(Await(store->setPinnedResult(m, false)).has_value());
  core->On("messages.setPinned", fail);
  EXPECT_FALSE(Await(store->setPinnedResult(m, false)).has_value());
  core->Answer("threads.addParticipants", "{}");
  EXPECT_TRUE(Await(store->addParticipantsResult("t1", {"u2", "u1"})).has_value());
  core->On("threads.addParticipants", fail);
  EXPECT_FALSE(Await(store->addParticipantsResult("t1", {"u3"})).has_value());
  // Adding nobody succeeds without a request: the two requests counted below are the answered one
  // and the failed one.
  EXPECT_TRUE(Await(store->addParticipantsResult("t1", {})).has_value());
  EXPECT_EQ(core->RequestsFor("threads.addParticipants").size(), 2u);  // none for the empty list
  EXPECT_EQ(core->RequestsFor("threads.addParticipants")[0].params, R"({"threadID":"t1","userIDs":["u2","u1"]})");
  EXPECT_EQ(core->RequestsFor("contacts.searchPeople")[0].params, R"({"text":"ann"})");
}

using Attachments = Fixture;
TEST_F(Attachments, OnlyFilesInsideTheAccountFoldersAreOpened) {
  fs::create_directories(dir / "media");
  std::ofstream(dir / "media" / "a.jpg") << "a";
  std::ofstream(dir / "media" / "dl.jpg") << "d";
  std::ofstream(dir / "secret.txt") << "s";
  // Lies in media/ but leads to a file outside it, so a check of the path's text alone would let
  // it through.
  fs::create_symlink(dir / "secret.txt", dir / "media" / "link.jpg");
  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  auto attachment = [](std::optional<std::string> path) {
    model::Attachment a;
    a.id = "a1";
    a.localPath = std::move(path);
    return a;
  };
  struct Case {
    const char* what;
    std::optional<std::string> path;
    bool opened;
  };
  const Case cases[] = {
      {"inside media/", (dir / "media" / "a.jpg").string(), true},
      {"climbs out with ..", (dir / "media" / ".." / "secret.txt").string(), false},
      {"a link that leads out", (dir / "media" / "link.jpg").string(), false},
      {"relative", "media/a.jpg", false},
      {"outside", (dir / "secret.txt").string(), false},
      {"gone", (dir / "media" / "gone.jpg").string(), false},
  };
  for (const auto& c : cases) {
    // localFileCheck returns a function, and the second pair of parentheses runs it, here on the
    // test's own thread.
    auto f = store->localFileCheck(attachment(c.path), m)();
    EXPECT_EQ(f.has_value(), c.opened) << c.what;
  }

  // A recorded download counts when the message's own path does not.
  store->downloadedFiles["m1|a1"] = dir / "media" / "dl.jpg";
  // With both a usable path of its own and a recorded download, the attachment's own path wins.
  EXPECT_EQ(store->localFileCheck(attachment((dir / "media" / "a.jpg").string()), m)(), dir / "media" / "a.jpg");
  EXPECT_EQ(store->localFileCheck(attachment(std::nullopt), m)(), dir / "media" / "dl.jpg");
  auto existing = Await(store->download(attachment(std::nullopt), m));
  ASSERT_TRUE(existing.has_value());
  EXPECT_TRUE(core->RequestsFor("media.download").empty());

  // The core's answer is opened only inside media/; "{}" is a failure, not an empty path.
  store->downloadedFiles.clear();
  core->Answer("media.download", R"({"path":")" + (dir / "secret.txt").string() + R"("})");
  // The core's answer is held to the same rule as a message's path: secret.txt exists, but not in
  // media/, so the download fails and isn't recorded.
  EXPECT_FALSE(Await(store->download(attachment(std::nullopt), m)).has_value());
  core->Answer("media.download", "{}");
  EXPECT_FALSE(Await(store->download(attachment(std::nullopt), m)).has_value());
  EXPECT_TRUE(store->downloadedFiles.empty());
  core->Answer("media.download", R"({"path":")" + (dir / "media" / "dl.jpg").string() + R"("})");
  auto got = Await(store->download(attachment(std::nullopt), m));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(store->downloadedFiles["m1|a1"], dir / "media" / "dl.jpg");
  EXPECT_EQ(core->RequestsFor("media.download").back().params,
            R"({"threadID":"t1","messageID":"m1","attachmentID":"a1"})");
}

// A check of where an attachment's file is, made on the main thread, reads
// nothing until it runs (on a view's reading thread): a file written after it
// was made is found, one removed is not, and a path that has become a link
// leading out is outside; it finds what a check made later finds.
TEST_F(Attachments, ALocalFileCheckReadsTheDiskWhenItRuns) {
  fs::create_directories(dir / "media");
  std::ofstream(dir / "secret.txt") << "s";
  std::ofstream(dir / "media" / "going.jpg") << "g";
  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  auto attachment = [](const fs::path& path) {
    model::Attachment a;
    a.id = "a1";
    a.localPath = path.string();
    return a;
  };
  struct Case {
    const char* what;
    fs::path path;
    // Runs between making the check and running it, so a check that read the disk too early would
    // give the opposite result.
    std::function<void()> meanwhile;  // between making the check and running it
    bool found;
  };
  const Case cases[] = {
      {"written after", dir / "media" / "later.jpg", [&] { std::ofstream(dir / "media" / "later.jpg") << "l"; }, true},
      {"removed after", dir / "media" / "going.jpg", [&] { fs::remove(dir / "media" / "going.jpg"); }, false},
      {"a link that leads out, made after", dir / "media" / "link.jpg",
       [&] { fs::create_symlink(dir / "secret.txt", dir / "media" / "link.jpg"); }, false},
  };
  for (const auto& c : cases) {
    auto check = store->localFileCheck(attachment(c.path), m);
    c.meanwhile();
    EXPECT_EQ(check().has_value(), c.found) << c.what;
    // Running a check again reads the disk again, and it has to agree with a check made after the
    // change.
    EXPECT_EQ(check(), store->localFileCheck(attachment(c.path), m)()) << c.what;
  }
  // The recorded download is tried after the message's own path.
  std::ofstream(dir / "media" / "dl.jpg") << "d";
  store->downloadedFiles["m1|a1"] = dir / "media" / "dl.jpg";
  EXPECT_EQ(store->localFileCheck(attachment(dir / "media" / "gone.jpg"), m)(), dir / "media" / "dl.jpg");
}

// A download looks for the file here, and checks where the core's download
// lies, off the main thread: on the store's file group (as download returns,
// the file here is not found yet), or each on the file work its caller names.
TEST_F(Attachments, ADownloadChecksItsFilesOffTheMainThread) {
  fs::create_directories(dir / "media");
  std::ofstream(dir / "media" / "here.jpg") << "h";
  std::ofstream(dir / "media" / "dl.jpg") << "d";
  std::ofstream(dir / "secret.txt") << "s";
  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  auto attachment = [](std::optional<fs::path> path) {
    model::Attachment a;
    a.id = "a1";
    if (path) a.localPath = path->string();
    return a;
  };
  auto here = store->download(attachment(dir / "media" / "here.jpg"), m);
  // The file is there, so a task already done here would mean that the disk was read during the
  // call, on this thread.
  EXPECT_FALSE(here.Done()) << "looked for on the main thread";
  auto found = Await(std::move(here));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir / "media" / "here.jpg");

  struct Case {
    const char* what;
    std::optional<fs::path> local;
    std::optional<fs::path> answer;  // the core's download
    std::optional<fs::path> want;    // none: fails
    // The pieces of file work expected: one to look for the file here, and a second to check the
    // core's download if the first found nothing.
    size_t checks;
  };
  const Case cases[] = {
      {"here", dir / "media" / "here.jpg", std::nullopt, dir / "media" / "here.jpg", 1},
      {"downloaded", std::nullopt, dir / "media" / "dl.jpg", dir / "media" / "dl.jpg", 2},
      {"downloaded outside", dir / "media" / "gone.jpg", dir / "secret.txt", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    store->downloadedFiles.clear();
    if (c.answer) core->Answer("media.download", R"({"path":")" + c.answer->string() + R"("})");
    std::vector<std::thread::id> ran;
    // Runs the file work on threads of its own and records which ones in `ran`.
    auto got = Await(store->download(attachment(c.local), m, testing::FileWorkOnOwnThreads(ran)));
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
    EXPECT_EQ(ran.size(), c.checks) << c.what;
    // None of the recorded threads may be the one running this test, which is the main thread.
    EXPECT_EQ(std::ranges::count(ran, std::this_thread::get_id()), 0) << c.what;
  }
  // One for each of the two cases with a download. Files found here, in the first check and in the
  // first case, asked the core for nothing.
  EXPECT_EQ(core->RequestsFor("media.download").size(), 2u);
}

// In demo mode the demo core names the demo folder's own files as its
// downloads (the folder is also the data directory): the store opens exactly
// the paths inside that folder, resolved with their links; outside demo mode
// the same folder's pictures are not the account's.
TEST(DemoAttachments, OnlyFilesInsideTheDemoFolderAreOpened) {
  testkit::TempDir tmp{"orvane-demo-files"};
  const fs::path demo = tmp.path() / "demo";
  fs::create_directories(demo / "pictures");
  fs::create_directories(demo / "media");
  std::ofstream(demo / "pictures" / "lake.png") << "png";
  std::ofstream(demo / "media" / "dl.jpg") << "jpeg";
  std::ofstream(tmp.path() / "secret.png") << "s";
  // Two links in one folder, one leading out and one staying inside: the rule has to go by where a
  // link ends and not refuse links as such.
  fs::create_symlink(tmp.path() / "secret.png", demo / "pictures" / "out.png");
  fs::create_symlink(demo / "pictures" / "lake.png", demo / "pictures" / "same.png");

  model::ChatMessage m;
  m.id = "m1";
  m.threadID = "t1";
  model::Attachment a;
  a.id = "a1";
  struct Case {
    const char* what;
    std::string path;
    // The same path is tried against both kinds of store. Just the media folder is open to both;
    // pictures/ belongs to the demo alone.
    bool inDemoMode;   // opened by a store in demo mode on `demo`
    bool otherwise;    // opened by a store of an account whose data directory is `demo`
  };
  const Case cases[] = {
      {"a picture of the demo folder", (demo / "pictures" / "lake.png").string(), true, false},
      {"a link that stays inside", (demo / "pictures" / "same.png").string(), true, false},
      {"the media folder", (demo / "media" / "dl.jpg").string(), true, true},
      {"climbs out with ..", (demo / "pictures" / ".." / ".." / "secret.png").string(), false, false},
      {"an absolute path outside", (tmp.path() / "secret.png").string(), false, false},
      {"a link that leads out", (demo / "pictures" / "out.png").string(), false, false},
      {"relative", "pictures/lake.png", false, false},
      {"the folder itself", demo.string(), false, false},
  };
  for (bool demoMode : {true, false}) {
    // Each mode gets its own store, as the demo folder is set in the options when the store is
    // made.
    ScriptedChatStore s;
    s.StartScriptedStore({.folder = demo, .bridge = {}, .store = [&](ChatStore::Options& o) {
                            if (demoMode) o.demoFolder = demo;
                          }});
    for (const auto& c : cases) {
      const bool want = demoMode ? c.inDemoMode : c.otherwise;
      std::string where = std::string(c.what) + (demoMode ? " (demo mode)" : " (an account)");
      EXPECT_EQ(s.store->dataFolders().contains(c.path), want) << where;
      s.store->downloadedFiles.clear();
      model::Attachment local = a;
      local.localPath = c.path;
      // `want` speaks of the place; a check of the disk also needs a regular file there.
      EXPECT_EQ(s.store->localFileCheck(local, m)().has_value(), want && fs::is_regular_file(c.path)) << where;
      s.core->Answer("media.download", R"({"path":")" + c.path + R"("})");
      // Uses the attachment without a path, so the store has to ask the core and judge the path in
      // its answer.
      auto download = s.store->download(a, m);
      ASSERT_TRUE(RunUntil([&] { return download.Done(); })) << where;
      EXPECT_EQ(download.Get().has_value(), want) << where;
      if (want) {
        EXPECT_EQ(*download.Get(), fs::path(c.path)) << where;
      }
    }
    s.StopScriptedStore();
  }
}

TEST_F(Attachments, AttachedFilesAreCopiedIntoAFreshOutgoingFolder) {
  OutgoingFolder outgoing(dir);
  std::ofstream(dir / "photo.jpg") << "jpeg";
  auto copy = outgoing.prepareOutgoingFile(dir / "photo.jpg");
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(copy->filename(), "photo.jpg");
  // The copy lies at outgoing/<UUID>/photo.jpg, so the outgoing folder is two levels up.
  EXPECT_EQ(copy->parent_path().parent_path(), dir / "outgoing");
  EXPECT_TRUE(fs::is_regular_file(*copy));
  EXPECT_TRUE(store->dataFolders().contains(*copy));  // so a failed message can be sent again
  auto again = outgoing.prepareOutgoingFile(*copy);
  ASSERT_TRUE(again.has_value());
  // The same path and not a copy of the copy: sending again leaves no further folders behind.
  EXPECT_EQ(*again, *copy);  // already prepared
  EXPECT_FALSE(outgoing.prepareOutgoingFile(dir / "missing.jpg").has_value());
  outgoing.removeOutgoingFolder();
  EXPECT_FALSE(fs::exists(dir / "outgoing"));
}

TEST_F(Attachments, WhatTheBridgeAndASendMakeIsOwnerOnlyWhateverTheUmask) {
  // umask returns the mask it replaces, which is kept for putting back. With a mask of 0, files
  // and folders get exactly the rights the code asks for, so a mode that is too wide shows up here
  // instead of being narrowed by the test machine's settings.
  const mode_t umask = ::umask(0);  // nothing narrows what the code asks for
  // The mask belongs to the whole process, so it's put back even when an ASSERT ends the test
  // early.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{umask};
  const fs::path account = dir / "Accounts" / "abc";
  auto link = std::make_unique<ScriptedCore>();
  // Taken before the link moves into the bridge, which owns it from then on; the pointer holds as
  // long as accountBridge lives.
  ScriptedCore* scripted = link.get();
  bridge::CoreBridge::Options bo;
  bo.link = std::move(link);
  bridge::CoreBridge accountBridge(bridgeEnv, std::move(bo));
  accountBridge.start(account);
  ChatStore::Options o;
  o.core = &accountBridge;
  o.defaults = &defaults;
  o.importer = &importer;
  o.contacts = &contacts;
  o.fileTypes = &fileTypes;  // no media: files are copied into the account's outgoing folder
  o.standardOutput = [this](std::string_view l) { stdoutLines.emplace_back(l); };
  // Declared after the bridge it points at, and therefore destroyed before it.
  ChatStore accountStore(env, std::move(o));

  std::ofstream(dir / "photo.jpg") << "jpeg";
  ::chmod((dir / "photo.jpg").c_str(), 0644);
  scripted->Answer("messages.sendMedia", "{}");
  Await(accountStore.send("", {}, {dir / "photo.jpg"}, "t1", ""));
  auto sent = scripted->RequestsFor("messages.sendMedia");
  ASSERT_EQ(sent.size(), 1u);
  // The core is given the copy's path, not that of the photo, whose mode 0644 lets others read it.
  // The check below then covers the copy too.
  EXPECT_NE(sent[0].params.find((account / "outgoing").string()), std::string::npos) << sent[0].params;
  // Looks from "Accounts" downwards, so the folders made on the way to the account's own count as
  // well.
  EXPECT_EQ(testkit::NotOwnerOnly(dir / "Accounts"), std::vector<std::string>{});
  Drain();
}

// Network paths and wakes as a test reports them.
struct FakeSignals : ConnectionSignals {
  std::function<void(NetworkPath)> path;
  std::function<void()> wake;
  NetworkPath first;
  // Keeps the two callbacks for the test to call, and reports the first path before returning, so
  // the watcher knows a path as soon as its start() is through.
  void Start(std::function<void(NetworkPath)> onPath, std::function<void()> onWake) override {
    path = std::move(onPath);
    wake = std::move(onWake);
    path(first);
  }
};

using Watcher = Fixture;
TEST_F(Watcher, AsksForAReconnectOnNetworkChangesButNotOnItsFirstReport) {
  auto signals = std::make_unique<FakeSignals>();
  auto* fake = signals.get();
  fake->first = {true, {"wlan0"}};
  ConnectionWatcher w(*store, std::move(signals));
  EXPECT_FALSE(w.lastPath());  // none before the first report
  w.start();
  EXPECT_EQ(w.lastPath(), (NetworkPath{true, {"wlan0"}}));
  struct Step {
    NetworkPath path;
    bool asks;
  };
  // A path asks for a reconnect when it is usable and differs from the one before, counting the
  // order of the names. Losing the network asks for nothing; the return of the same interface
  // does, as the path before it was the lost one.
  const Step steps[] = {
      {{true, {"wlan0"}}, false},          // the same path again
      {{false, {}}, false},                // lost
      {{true, {"wlan0"}}, true},           // usable again
      {{true, {"wlan0", "eth0"}}, true},   // an interface added
      {{true, {"eth0", "wlan0"}}, true},   // the same names in another order
      {{true, {"eth0"}}, true},            // one removed
      {{true, {"eth0"}}, false},
  };
  size_t want = 0;
  for (const auto& s : steps) {
    fake->path(s.path);
    Drain();
    // Adds 1 for a step that asks and 0 for the others; after the table it is 4.
    want += s.asks;
    EXPECT_EQ(core->RequestsFor("connection.reconnect").size(), want) << ::testing::PrintToString(s.path.interfaces);
    EXPECT_EQ(w.lastPath(), s.path);  // the latest path, usable or not
  }
  fake->wake();
  w.didBecomeActive();
  w.didBecomeActive();
  Drain();
  auto reqs = core->RequestsFor("connection.reconnect");
  // One wake and two activations: neither is compared with anything earlier, so the second
  // activation asks as well. Of the seven requests, 0 to 3 are network changes, 4 is the wake, and
  // 5 and 6 are the activations.
  ASSERT_EQ(reqs.size(), want + 3);
  EXPECT_EQ(reqs[0].params, R"({"text":"network changed"})");
  EXPECT_EQ(reqs[want].params, R"({"text":"woke"})");
  EXPECT_EQ(reqs[want + 2].params, R"({"text":"app active"})");
  // While connected the watcher still asks, and the store sends nothing.
  Event("state", R"({"state":"connected"})");
  fake->wake();
  fake->path({false, {}});
  fake->path({true, {"eth0"}});
  Drain();
  EXPECT_EQ(core->RequestsFor("connection.reconnect").size(), want + 3);
}

TEST_F(Watcher, TheFirstReportAsksNothingEvenWhenItIsUnusable) {
  auto signals = std::make_unique<FakeSignals>();
  auto* fake = signals.get();
  fake->first = {false, {}};
  ConnectionWatcher w(*store, std::move(signals));
  w.start();
  // The unusable first report was taken as the path to compare with, so this one is a change and
  // asks once.
  fake->path({true, {"wlan0"}});  // usable after an unusable first report: a change
  Drain();
  EXPECT_EQ(core->RequestsFor("connection.reconnect").size(), 1u);
}

// A private bus in logind's place: a wake is heard from the owner of
// logind's name only.
TEST_F(Watcher, HearsWakingFromLogindOnTheBus) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  // Three connections to one daemon: the one the watcher listens on, one that owns logind's name,
  // and one that sends the same signal without owning it.
  GDBusConnection* listener = bus.Connect();
  GDBusConnection* logind = bus.Connect();
  GDBusConnection* impostor = bus.Connect();
  ASSERT_TRUE(listener && logind && impostor);
  ASSERT_TRUE(bus.RequestName(logind, "org.freedesktop.login1"));

  // A call through the daemon: what the connection sent before (a signal, a
  // subscription's match rule) has been handled by the daemon when it returns.
  auto roundTrip = [&](GDBusConnection* c) { ASSERT_TRUE(bus.RoundTrip(c)); };
  {
    ConnectionWatcher w(*store, std::make_unique<SystemConnectionSignals>(listener));
    w.start();
    // A last signal on the same connection: once it is handled, every earlier one has been.
    bool marked = false;
    guint marker = g_dbus_connection_signal_subscribe(
        listener, nullptr, "org.example.Test", "Marker", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer p) {
          *static_cast<bool*>(p) = true;
        },
        &marked, nullptr);
    // Makes sure that the daemon has the match rules before anything is emitted; a signal sent
    // earlier wouldn't reach the listener, and the test would wait in vain or pass without proof.
    roundTrip(listener);
    // logind sends PrepareForSleep with true before the machine sleeps and with false after it has
    // woken, so just false counts as a wake.
    auto sleep = [](GDBusConnection* from, bool goingToSleep) {
      ASSERT_TRUE(g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                g_variant_new("(b)", goingToSleep), nullptr));
      ASSERT_TRUE(g_dbus_connection_flush_sync(from, nullptr, nullptr));
    };
    sleep(impostor, false);  // not logind: ignored
    roundTrip(impostor);     // routed before logind's
    sleep(logind, true);     // going to sleep: nothing
    sleep(logind, false);    // woke
    // Sent by logind's connection after its sleep signals. Messages from one sender arrive in
    // order, so once the marker is seen, the signals before it have been handled as well.
    ASSERT_TRUE(g_dbus_connection_emit_signal(logind, nullptr, "/", "org.example.Test", "Marker", nullptr, nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(logind, nullptr, nullptr));
    ASSERT_TRUE(RunUntil([&] { return marked; }));
    Drain();  // the reconnect request leaves in the turn after
    // The callback writes to `marked`, which lives in this block, so the subscription has to end
    // before the block does.
    g_dbus_connection_signal_unsubscribe(listener, marker);
    auto reqs = core->RequestsFor("connection.reconnect");
    // Three sleep signals and one request: it comes from logind's false, while the impostor's
    // false and logind's true led to nothing.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].params, R"({"text":"woke"})");
  }
}

}  // namespace
}  // namespace app::store
