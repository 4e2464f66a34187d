/*
 * Checks the demo core against small demo.json texts written to a temporary folder, and against
 * the shipped demo folder. Many tests build a `Demo`, which wires up a core whose events are
 * recorded, then wait for the load and compare the replies of `handle` as text or decoded. The
 * load runs on a real thread, so tests pump the main loop until it has finished, while the
 * presence delay runs on a fake clock that moves only when a test advances it. Later tests put the
 * core behind a real bridge through `DemoCoreLink`, where requests may go out before the data is
 * there.
 */
#include "app/shell/demo_mode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/bridge/core_bridge.h"
#include "platform/mainloop/env.h"
#include "testkit/demo_folder.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using platform::defaults::Defaults;

// A chat "t" of five messages (times 10 to 50), two contacts, two presence entries.
constexpr const char* kDemo = R"({
  "account": {"id": "me", "name": "Mira", "avatarURL": "pictures/me.png"},
  "conversations": [{"id": "t", "name": "Élena", "snippet": "", "lastActivity": 50, "unreadCount": 0,
                     "isGroup": false, "isEncrypted": false, "isMuted": false, "isMarketplace": false,
                     "hasCustomName": false, "participants": []}],
  "messages": {"t": [
    {"id": "m1", "threadID": "t", "senderID": "e", "isFromMe": false, "isSystem": false, "text": "Café at ten?", "timestamp": 10, "attachments": [], "reactions": [], "status": "sent", "isUnsent": false, "isEdited": false},
    {"id": "m2", "threadID": "t", "senderID": "me", "isFromMe": true, "isSystem": false, "text": "Sure", "timestamp": 20, "attachments": [], "reactions": [], "status": "sent", "isUnsent": false, "isEdited": false, "isPinned": true},
    {"id": "m3", "threadID": "t", "senderID": "e", "isFromMe": false, "isSystem": false, "text": "cafe it is", "timestamp": 30, "attachments": [], "reactions": [], "status": "sent", "isUnsent": false, "isEdited": false},
    {"id": "m4", "threadID": "t", "senderID": "e", "isFromMe": false, "isSystem": false, "text": "x", "timestamp": 40, "attachments": [], "reactions": [], "status": "sent", "isUnsent": false, "isEdited": false, "isPinned": false},
    {"id": "m5", "threadID": "t", "senderID": "me", "isFromMe": true, "isSystem": false, "text": "y", "timestamp": 50, "attachments": [], "reactions": [], "status": "sent", "isUnsent": false, "isEdited": false}]},
  "contacts": [{"id": "e", "name": "Élena"}, {"id": "b", "name": "Bob Ward"}],
  "presence": [{"userID": "e", "isOnline": true, "lastSeen": 5}, {"userID": "b", "isOnline": false, "lastSeen": 6}],
  "accounts": [{"key": "", "userID": "me", "name": "Mira"}, {"key": "5e1f0a7c", "userID": "w", "name": "Work"}],
  "ignored": 1
})";

// The order of the members matters: they are destroyed from last to first, so `core` goes before
// the accounts, the event list, the environment and the folder it works with. Its destructor waits
// for the loading thread, which may still be reading in `dir`.
struct Demo {
  testkit::TempDir dir{"orvane-demo"};
  Defaults defaults{dir.path() / "defaults.json"};
  platform::mainloop::FakeEnv env;  // the presence delay and the system log
  std::vector<std::pair<std::string, std::string>> events;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<DemoCore> core;

  // Without `file`, neither demo.json nor its folder is created, which is how a test gets a
  // missing file. `folder` replaces the default place, the "demo" folder inside the temporary one.
  explicit Demo(std::optional<std::string> file, std::optional<fs::path> folder = std::nullopt) {
    fs::path where = folder ? *folder : dir.path() / "demo";
    if (file) {
      fs::create_directories(where);
      // The stream is a temporary, so the file is written out and closed at the end of this
      // statement, before any load can read it.
      std::ofstream(where / "demo.json") << *file;
    }
    // Made before the core, which keeps only a plain pointer to it.
    accounts = std::make_unique<Accounts>(Accounts::Options{&defaults, dir.path(), where, nullptr, nullptr, nullptr});
    core = std::make_unique<DemoCore>(env, DemoCore::Options{where, accounts.get()});
    // Captures `this`, so a `Demo` has to stay where it was built.
    core->onEvent = [this](std::string_view name, const std::string& message) { events.emplace_back(name, message); };
  }
  // Starts the demo core and waits until its data is loaded (off the main thread).
  void Start() {
    // The assertion below returns from this helper only, not from the calling test, so a load that
    // never finishes shows up there and again in the checks that follow. Once the load is done
    // "state" has been emitted too, so tests count one event right after this call.
    core->start();
    ASSERT_TRUE(testkit::RunUntil([&] { return core->isLoaded(); }));
  }
  // Cuts the result out of a reply by removing the fixed head and the closing brace. For
  // `{"type":"response","id":0,"result":{}}`, 38 characters with a head of 35, it returns the 2
  // characters `{}`. An error reply has "error" in place of "result" and fails the check.
  std::string Result(std::string_view method, std::string_view params) {
    constexpr std::string_view kHead = R"({"type":"response","id":0,"result":)";
    auto reply = core->handle(method, params);
    EXPECT_TRUE(reply.starts_with(kHead) && reply.ends_with("}")) << reply;
    return reply.substr(kHead.size(), reply.size() - kHead.size() - 1);
  }
  std::vector<std::string> IDs(std::string_view method, std::string_view params) {
    auto page = bridge::DecodeResult<model::MessageBatch>(core->handle(method, params));
    EXPECT_TRUE(page.has_value());
    // Expected even where a limit leaves out older messages: the demo core has no further pages to
    // announce.
    EXPECT_FALSE(page->hasMore);
    std::vector<std::string> ids;
    for (auto& m : page->messages) ids.push_back(m.id);
    return ids;
  }
};

using IDList = std::vector<std::string>;

// Decoding the messages chat by chat gives what decoding the whole text
// gives: the same data, or the same error.
TEST(DemoCore, DecodingByPiecesMatchesTheWholeText) {
  std::string demo = kDemo;
  // Replaces the first occurrence of `from`, which has to be in the demo text exactly as written:
  // if it isn't found, `replace` throws. A change to the spacing of `kDemo` therefore needs the
  // same change in the cases below.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = demo;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The cases don't say which texts are valid; the decoder of the whole text decides that, and the
  // decoder by pieces has to agree. This holds for the 1200 nested arrays too, whatever limit on
  // depth applies.
  const std::string texts[] = {
      demo,
      with(R"("messages": {"t": [)", R"("messages": {"u": [], "t": [], "t": [)"),  // a repeated chat: the last wins
      with(R"("messages": {)", R"("Messages": {)"),                                // matched without regard to case
      with(R"("messages": {)", R"("messages": {}, "MESSAGES": {)"),                 // two keys, one field
      with(R"("messages": {)", R"("messages": null, "messages": {)"),
      with(R"("messages": {"t": [)", R"("messages": {"t": null, "t": [)"),         // a null list fails
      with(R"("messages": {"t": [)", R"("messages": {"é": [], "t": [)"),      // a key with an escape
      with(R"("messages": {"t": [)", R"("messages": {"t": 5, "t": [)"),            // a list of another type
      with(R"("text": "Sure")", R"("text": 7)"),                                  // a bad message
      with(R"("lastActivity": 50)", R"("lastActivity": "x")"),                     // a bad chat
      with(R"("messages": {"t": [)", R"("messages": [{"t": [)"),                   // not an object
      demo + " x",                                                                 // trailing text
      with(R"("messages": {)", R"("messages": {"deep": [)" + std::string(1200, '[') + std::string(1200, ']') + "],"),
      "{}",
      "[]",
      "",
  };
  for (const auto& text : texts) {
    auto pieces = DemoCore::DecodeData(text);
    auto whole = model::Decode<DemoCore::Data>(text);
    // Has to stop the test on a difference, since the branches below read the value or the error
    // of both results.
    ASSERT_EQ(pieces.has_value(), whole.has_value()) << text;
    if (whole) {
      // Compared as encoded text because `Data` declares no equality. Encoding covers only the
      // fields listed in `ModelFields`, so `DecodeData` has to return the chats in `messages`, not
      // yet packed into `messageTexts`.
      EXPECT_EQ(model::Encode(*pieces).value(), model::Encode(*whole).value()) << text;
    } else {
      // The wording has to match as well, so an error reads the same whichever way the text was
      // decoded.
      EXPECT_EQ(pieces.error().Text(), whole.error().Text()) << text;
    }
  }
}

// `before` is exclusive and `limit` keeps the newest of what remains, still listed oldest first.
// With before 50 and limit 2, m1 to m4 remain (times 10 to 40) and the page is m3, m4.
TEST(DemoCore, MessagePagesFollowBeforeAndLimit) {
  Demo d(kDemo);
  d.Start();
  // Parameters of the wrong type count as not given, so before "30" with limit 1.5 answers the
  // whole chat. A missing or unknown chat, a list in place of the object and text that isn't JSON
  // all give an empty page, not an error. Search ignores case and accents, so "CAFE" finds both
  // "Café" and "cafe".
  struct Case {
    const char* method;
    const char* params;
    IDList want;
  } cases[] = {
      {"messages.list", R"({"threadID":"t"})", {"m1", "m2", "m3", "m4", "m5"}},
      {"messages.list", R"({"threadID":"t","before":30})", {"m1", "m2"}},
      {"messages.list", R"({"threadID":"t","before":50,"limit":2})", {"m3", "m4"}},
      {"messages.list", R"({"threadID":"t","before":50,"limit":9})", {"m1", "m2", "m3", "m4"}},
      {"messages.list", R"({"threadID":"t","limit":0})", {}},
      {"messages.list", R"({"threadID":"t","before":"30","limit":1.5})", {"m1", "m2", "m3", "m4", "m5"}},
      {"messages.stored", R"({"threadID":"t","limit":1})", {"m5"}},
      {"messages.list", R"({"limit":5})", {}},
      {"messages.list", R"({"threadID":"nope"})", {}},
      {"messages.list", R"([1,2])", {}},
      {"messages.list", "not json", {}},
      {"messages.search", R"({"threadID":"t","text":"CAFE"})", {"m1", "m3"}},
      {"messages.search", R"({"threadID":"t","text":""})", {}},
      {"messages.search", R"({"threadID":"t"})", {}},
      {"messages.pinned", R"({"threadID":"t"})", {"m2"}},
      {"messages.pinned", R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(d.IDs(c.method, c.params), c.want) << c.method << " " << c.params;
}

TEST(DemoCore, FixedAnswersAndNothingChanges) {
  Demo d(kDemo);
  d.Start();
  // Kept to be compared with the same request after the sends and the marking as read below.
  const std::string chats = d.Result("threads.list", "{}");
  // An empty or missing text lists every contact, while the same text finds nothing in
  // "messages.search". Method names are matched with regard to case: "Threads.List" gets the empty
  // object that requests without an answer of their own get, not the chats.
  struct Case {
    const char* method;
    const char* params;
    std::string want;
  } cases[] = {
      {"contacts.search", R"({"text":"ele"})", R"([{"id":"e","name":"Élena"}])"},
      {"contacts.searchPeople", R"({"text":"WARD"})", R"([{"id":"b","name":"Bob Ward"}])"},
      {"contacts.search", R"({"text":""})", R"([{"id":"e","name":"Élena"},{"id":"b","name":"Bob Ward"}])"},
      {"contacts.search", R"({})", R"([{"id":"e","name":"Élena"},{"id":"b","name":"Bob Ward"}])"},
      {"userAgent", "{}", R"({"userAgent":""})"},
      {"web.threadPath", "{}", R"({"path":"","webID":""})"},
      {"web.threadWebID", R"({"threadID":"t"})", R"({"path":"","webID":""})"},
      {"messages.fetchOlder", R"({"threadID":"t"})", R"({"fetched":0,"hasMore":false})"},
      {"messages.send", R"({"threadID":"t","text":"hi"})", "{}"},
      {"threads.markRead", R"({"threadID":"t"})", "{}"},
      {"log", R"({"text":"x"})", "{}"},
      {"Threads.List", "{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.Result(c.method, c.params), c.want) << c.method;
  // The full text once, since `Result` checks only the head and the last brace.
  EXPECT_EQ(d.core->handle("messages.send", "{}"), R"({"type":"response","id":0,"result":{}})");
  EXPECT_EQ(d.Result("threads.list", "{}"), chats);
  // The "messages.send" above has added nothing to the five messages.
  EXPECT_EQ(d.IDs("messages.list", R"({"threadID":"t"})").size(), 5u);
  // The one event is "state" from the start. The presence events can't appear here because the
  // fake clock isn't advanced.
  ASSERT_EQ(d.events.size(), 1u);  // no event answers a request
  EXPECT_EQ(d.core->message("m3")->text, "cafe it is");
  EXPECT_EQ(d.core->message("zz"), std::nullopt);
}

// "threads.open" answers the demo's direct chat with the person, or a new,
// empty one for a person of the demo without one; anything else, and
// creating a group, is an error the chat's alert can show.
TEST(DemoCore, OpeningAChatWithAPerson) {
  // The group comes first and also has Élena as a participant, so taking the first chat that
  // contains her would answer "g" instead of "t". Bob is only a contact, which leads to the new,
  // empty chat.
  Demo d(R"({
    "account": {"id": "me", "name": "Mira"},
    "conversations": [
      {"id": "g", "name": "Hike", "snippet": "", "lastActivity": 5, "unreadCount": 0, "isGroup": true, "isEncrypted": false,
       "isMuted": false, "isMarketplace": false, "hasCustomName": true,
       "participants": [{"id": "me", "name": "Mira"}, {"id": "e", "name": "Élena"}]},
      {"id": "t", "name": "Élena", "snippet": "", "lastActivity": 4, "unreadCount": 0, "isGroup": false, "isEncrypted": false,
       "isMuted": false, "isMarketplace": false, "hasCustomName": false,
       "participants": [{"id": "me", "name": "Mira"}, {"id": "e", "name": "Élena"}]}],
    "messages": {},
    "contacts": [{"id": "e", "name": "Élena"}, {"id": "b", "name": "Bob Ward", "avatarURL": "pictures/bob.png"}]
  })");
  d.Start();
  struct Case {
    const char* what;
    const char* method;
    const char* params;
    // Both are empty for the cases that have to be refused.
    std::optional<std::string> id, name;  // the chat answered; an error when none
  } cases[] = {
      {"a person with a direct chat", "threads.open", R"({"userID":"e"})", "t", "Élena"},
      {"a person without one", "threads.open", R"({"userID":"b"})", "b", "Bob Ward"},
      {"a stranger", "threads.open", R"({"userID":"x"})", std::nullopt, std::nullopt},
      {"the account itself", "threads.open", R"({"userID":"me"})", std::nullopt, std::nullopt},
      {"a group", "threads.createGroup", R"({"userIDs":["e","b"]})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = d.core->handle(c.method, c.params);
    auto chat = bridge::DecodeResult<model::Conversation>(reply);
    SCOPED_TRACE(reply);
    if (!c.id) {
      // Checked on the raw text, so that a result that merely fails to decode as a chat doesn't
      // pass for an error reply.
      EXPECT_TRUE(reply.starts_with(R"({"type":"response","id":0,"error":")"));
      EXPECT_TRUE(reply.ends_with(R"(."})"));  // a sentence the alert shows
      continue;
    }
    ASSERT_TRUE(chat.has_value()) << chat.error().Text();
    EXPECT_EQ(chat->id, *c.id);
    EXPECT_EQ(chat->name, *c.name);
    EXPECT_FALSE(chat->isGroup);
  }
  // The chat made for Bob takes his user ID as its own, and lists the account first and him
  // second.
  auto made = bridge::DecodeResult<model::Conversation>(d.core->handle("threads.open", R"({"userID":"b"})"));
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->participants.size(), 2u);
  EXPECT_EQ(made->participants[0].id, "me");
  EXPECT_EQ(made->participants[1].id, "b");
  // Only the end is compared, because the start is the path of the temporary folder.
  EXPECT_TRUE(made->avatarURL && made->avatarURL->ends_with("pictures/bob.png"));
  // A new chat has no message to take a time from and gets the environment's current time. The
  // fake clock stands still, so the two are exactly equal.
  EXPECT_EQ(made->lastActivity, d.env.nowMillis());
}

// A chat whose attachments name files in several ways, and a poll whose
// voters have pictures of the folder.
constexpr const char* kDemoWithFiles = R"({
  "account": {"id": "me", "name": "Mira"},
  "conversations": [],
  "messages": {"t": [
    {"id": "m1", "threadID": "t", "senderID": "me", "isFromMe": true, "isSystem": false, "text": "", "timestamp": 10,
     "reactions": [], "status": "sent", "isUnsent": false, "isEdited": false, "attachments": [
       {"id": "in", "kind": "image", "url": "pictures/lake.png", "previewURL": "pictures/lake.png"},
       {"id": "nested", "kind": "image", "url": "pictures/trips/../lake.png"},
       {"id": "up", "kind": "image", "url": "../secret.png"},
       {"id": "absolute", "kind": "image", "url": "/etc/hostname"},
       {"id": "fileURL", "kind": "image", "url": "file:///etc/hostname"},
       {"id": "web", "kind": "image", "url": "https://example.com/lake.png"},
       {"id": "preview", "kind": "video", "previewURL": "pictures/lake.png"},
       {"id": "poll", "kind": "poll", "poll": {"id": "p", "question": "Which?", "options": [
         {"id": "o1", "text": "A", "voteCount": 2, "percent": 100, "voted": false, "voters": [
           {"id": "e", "name": "Élena", "avatarURL": "pictures/elena.png"},
           {"id": "x", "name": "Out", "avatarURL": "../out.png"}]}],
         "buttonTitle": "Vote", "isComplete": false}}]}]}
})";

// "media.download" of an attachment whose picture is a file of the demo
// folder answers that file's path; every other reference answers nothing.
TEST(DemoCore, DownloadsAreTheDemoFoldersFiles) {
  // None of the pictures is created on disk, so the answers below can depend only on the names in
  // demo.json.
  Demo d(kDemoWithFiles);
  d.Start();
  const fs::path folder = d.dir.path() / "demo";
  auto download = [&](const std::string& params) { return d.Result("media.download", params); };
  auto pathOf = [](const fs::path& p) { return R"({"path":")" + p.string() + R"("})"; };
  struct Case {
    const char* attachment;
    std::string want;
  };
  // An attachment that can't be answered gives an empty object, not an error, and the same holds
  // for an ID that isn't in the message.
  const Case cases[] = {
      {"in", pathOf(folder / "pictures" / "lake.png")},
      {"nested", "{}"},  // a name with ".." is never one of the folder's, even where it stays inside
      {"up", "{}"},
      {"absolute", "{}"},
      {"fileURL", "{}"},
      {"web", "{}"},
      {"preview", "{}"},  // the download is the movie, not its preview
      {"poll", "{}"},
      {"missing", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download(R"({"threadID":"t","messageID":"m1","attachmentID":")" + std::string(c.attachment) + "\"}"),
              c.want)
        << c.attachment;
  }
  // The message is looked up in the chat that is named: an unknown message, the right message
  // under another chat and a request without a chat all answer nothing.
  EXPECT_EQ(download(R"({"threadID":"t","messageID":"m9","attachmentID":"in"})"), "{}");
  EXPECT_EQ(download(R"({"threadID":"u","messageID":"m1","attachmentID":"in"})"), "{}");
  EXPECT_EQ(download(R"({"messageID":"m1","attachmentID":"in"})"), "{}");
  ASSERT_EQ(d.events.size(), 1u);  // answering is all it does

  // The voters' pictures resolve as every other picture of the folder.
  auto poll = d.core->message("m1")->attachments.back().poll;
  // The poll is reached as the last attachment of m1, so it has to stay last in `kDemoWithFiles`.
  ASSERT_TRUE(poll.has_value());
  const auto& voters = poll->options.at(0).voters;
  ASSERT_EQ(voters.size(), 2u);
  EXPECT_EQ(voters[0].avatarURL, "file://" + (folder / "pictures" / "elena.png").string());
  // A name that climbs out of the folder is left as written, not resolved and not removed.
  EXPECT_EQ(voters[1].avatarURL, "../out.png");
}

TEST(DemoCore, StartAnnouncesTheAccountThenPresenceHalfASecondLater) {
  Demo d(kDemo);
  d.Start();
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].first, "state");
  auto state = bridge::DecodeEvent<model::StateEvent>(d.events[0].second);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->state, model::ConnectionState::connected);
  ASSERT_TRUE(state->account.has_value());
  EXPECT_EQ(state->account->name, "Mira");
  // A relative picture name is the file's URL in the demo folder.
  EXPECT_EQ(state->account->avatarURL, "file://" + (d.dir.path() / "demo" / "pictures" / "me.png").string());

  // One millisecond short of the delay nothing may have come; the next step lands exactly on 500
  // ms and brings both presence entries at once, in the order of the file. That makes three events
  // with "state".
  d.env.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(d.events.size(), 1u);
  d.env.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(d.events.size(), 3u);
  EXPECT_EQ(d.events[1].second, R"({"type":"event","event":"presence","data":{"userID":"e","isOnline":true,"lastSeen":5}})");
  EXPECT_EQ(d.events[2].first, "presence");
  // The presence timer fires once and isn't set again.
  EXPECT_EQ(d.env.pendingTimers(), 0u);

  // The demo accounts are installed (into the demo run's own defaults).
  auto list = d.accounts->loadAccounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].key, "5e1f0a7c");
  EXPECT_EQ(list[1].name, "Work");
  EXPECT_EQ(d.defaults.String("MainAccount"), "");

  // Typing has no timer: the event is out by the time the call returns, so it is the last one
  // recorded.
  d.core->emitTyping("typing", model::TypingEvent{"t", "e", true});
  EXPECT_EQ(d.events.back().second, R"({"type":"event","event":"typing","data":{"threadID":"t","senderID":"e","isTyping":true}})");
}

// The data is read off the main thread: "state" comes once it is there, and a
// demo core that goes while it is read delivers nothing.
TEST(DemoCore, TheDataIsReadOffTheMainThread) {
  {
    Demo d(kDemo);
    d.core->start();
    // A second start has to be ignored; the single "state" counted below would otherwise come
    // twice.
    d.core->start();  // once
    // Certain even if the thread is already done, because the result is taken over on the main
    // thread and the loop hasn't run yet.
    EXPECT_FALSE(d.core->isLoaded());  // nothing is read on the calling thread
    EXPECT_TRUE(d.events.empty());
    bool ranAfterLoad = false;
    // Notes whether the data was there when the callback ran, not just that it ran: functions
    // waiting for the load may count on `data()`.
    d.core->whenLoaded([&] { ranAfterLoad = d.core->data().has_value(); });
    ASSERT_TRUE(testkit::RunUntil([&] { return d.core->isLoaded(); }));
    EXPECT_TRUE(ranAfterLoad);
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].first, "state");
  }
  // Declared outside the block so that it outlives the `Demo`; a late delivery would still have a
  // place to be recorded.
  std::vector<std::pair<std::string, std::string>> events;
  {
    Demo d(kDemo);
    d.core->onEvent = [&](std::string_view name, const std::string& message) { events.emplace_back(name, message); };
    d.core->start();
    d.core.reset();  // waits for the reading thread
  }
  testkit::Drain();  // runs its delivery, which finds the demo core gone
  EXPECT_TRUE(events.empty());
}

TEST(DemoCore, UnreadableFileGivesAnEmptySignedInDemo) {
  // In turn: no file, text that isn't JSON, and valid JSON without the required "messages".
  // Contacts, presence and accounts may be missing without an error.
  for (std::optional<std::string> file : {std::optional<std::string>{}, std::optional<std::string>{"{"},
                                          std::optional<std::string>{R"({"account":{"id":"a","name":"b"},"conversations":[]})"}}) {
    Demo d(file);
    d.Start();
    ASSERT_EQ(d.env.logged().size(), 1u);
    EXPECT_TRUE(d.env.logged()[0].starts_with("Demo: couldn't read demo.json: ")) << d.env.logged()[0];
    ASSERT_EQ(d.events.size(), 1u);
    // The demo still reports "connected" after a failed load, so the application isn't left
    // waiting; with no data the account is simply left out.
    EXPECT_EQ(d.events[0].second, R"({"type":"event","event":"state","data":{"state":"connected"}})");
    EXPECT_EQ(d.Result("threads.list", "{}"), "[]");
    EXPECT_EQ(d.Result("contacts.search", "{}"), "[]");
    // Well past the half second: without data there is no presence to send.
    d.env.advance(std::chrono::seconds(1));
    EXPECT_EQ(d.events.size(), 1u);
    EXPECT_TRUE(d.accounts->loadAccounts().empty() || d.accounts->loadAccounts().size() == 1);
  }
}

TEST(DemoCore, DemoFolderComesFromTheDefaultWithTildeExpanded) {
  testkit::TempDir dir;
  Defaults defaults(dir.path() / "d.json");
  // Passed in as an argument, so the result doesn't depend on the user who runs the test. The test
  // creates none of the folders, as only the text of the path is worked on.
  const fs::path home = "/home/mira";
  EXPECT_EQ(DemoDataDirectory(defaults, home), std::nullopt);
  struct Case {
    const char* value;
    std::optional<fs::path> want;
  } cases[] = {{"~/demo", home / "demo"}, {"~", home}, {"/srv/demo", fs::path("/srv/demo")}, {"", std::nullopt}};
  for (const auto& c : cases) {
    defaults.SetString("DemoData", c.value);
    EXPECT_EQ(DemoDataDirectory(defaults, home), c.want) << c.value;
  }
}

// Without a receiver of its own, the demo core's events and replies reach the
// bridge through the core's callback, like the real core's.
TEST(DemoCore, LinkDeliversThroughTheCallback) {
  Demo d(kDemo);
  // With a receiver set, events would go there and not through the callback under test.
  d.core->onEvent = nullptr;
  bridge::CoreBridge::Options opts;
  opts.link = std::make_unique<DemoCoreLink>(*d.core);
  // A real loop for the bridge, while the core keeps the fake environment of `d`. That clock is
  // never advanced, so "state" is the only event to expect.
  platform::mainloop::LoopEnv env;
  bridge::CoreBridge bridge(env, std::move(opts));
  std::vector<std::string> names;
  bridge.onEvent = [&](const bridge::CoreEvent& e) { names.emplace_back(e.name); };
  // `d.Start()` isn't called: starting the bridge has to start the demo core through the link.
  bridge.start(d.dir.path() / "demo");
  // Sent before the data is loaded, so the link has to hold the request and answer it later.
  // Before 30 leaves m1 and m2, and limit 1 keeps the newer one, m2.
  auto page = bridge::Call(bridge, model::requests::kListMessages, model::ListMessagesParams{"t", 30, 1, false});
  // Waits for both, so the test doesn't depend on whether the event or the reply comes first.
  ASSERT_TRUE(testkit::RunUntil([&] { return page.Done() && !names.empty(); }));
  EXPECT_EQ(names, std::vector<std::string>{"state"});
  ASSERT_TRUE(page.Get().has_value());
  ASSERT_EQ(page.Get()->messages.size(), 1u);
  EXPECT_EQ(page.Get()->messages[0].id, "m2");
  EXPECT_EQ(bridge.pendingCount(), 0u);
}

// The shipped demo folder, through the bridge as the application uses it.
TEST(DemoCore, ShippedDemoRunsBehindTheBridge) {
  fs::path folder = testkit::ShippedDemoFolder();
  ASSERT_TRUE(fs::exists(folder / "demo.json")) << folder;
  testkit::TempDir dir;
  Defaults defaults(dir.path() / "defaults.json");
  Accounts accounts(Accounts::Options{&defaults, dir.path(), folder, nullptr, nullptr, nullptr});
  platform::mainloop::FakeEnv demoEnv;  // keeps the system log
  // Declared before the bridge, whose link refers to it, so that it is destroyed after the bridge.
  DemoCore core(demoEnv, DemoCore::Options{folder, &accounts});

  bridge::CoreBridge::Options opts;
  opts.link = std::make_unique<DemoCoreLink>(core);
  platform::mainloop::LoopEnv env;
  bridge::CoreBridge bridge(env, std::move(opts));
  std::vector<std::string> names;
  bridge.onEvent = [&](const bridge::CoreEvent& e) { names.emplace_back(e.name); };
  // The other way for events: the core's own receiver passes the whole message on to the bridge.
  // It has to be set before the bridge starts, or "state" would go through the callback.
  core.onEvent = [&](std::string_view, const std::string& message) { bridge.handle(message); };
  bridge.start(folder);
  ASSERT_TRUE(testkit::RunUntil([&] { return !names.empty(); }));
  // A failed load emits "state" as well, so only the empty log shows that demo.json was read.
  EXPECT_TRUE(demoEnv.logged().empty()) << demoEnv.logged().front();
  EXPECT_EQ(names[0], "state");

  auto call = bridge::Call(bridge, model::requests::kListThreads, model::Empty{});
  ASSERT_TRUE(testkit::RunUntil([&] { return call.Done(); }));
  auto chats = call.Get();
  ASSERT_TRUE(chats.has_value()) << chats.error().Text();
  // Collected over all chats, and one chat may set several. The shipped demo has to keep at least
  // one chat of each kind when it is edited.
  bool plain = false, encrypted = false, group = false, unread = false, muted = false, request = false;
  for (auto& c : *chats) {
    plain |= !c.isEncrypted && !c.isGroup;
    encrypted |= c.isEncrypted;
    group |= c.isGroup;
    unread |= c.unreadCount > 0 && !c.isMuted;
    muted |= c.isMuted;
    request |= c.requestList.has_value();
  }
  EXPECT_TRUE(plain && encrypted && group && unread && muted && request);

  bool reply = false, reaction = false, image = false, poll = false;
  std::vector<std::string> pictures;
  for (auto& c : *chats) {
    if (c.avatarURL) pictures.push_back(*c.avatarURL);
    auto page = bridge::Call(bridge, model::requests::kListMessages, model::ListMessagesParams{c.id, std::nullopt, 50, false});
    ASSERT_TRUE(testkit::RunUntil([&] { return page.Done(); }));
    ASSERT_TRUE(page.Get().has_value());
    EXPECT_FALSE(page.Get()->messages.empty()) << c.id;
    for (auto& m : page.Get()->messages) {
      reply |= m.replyTo.has_value();
      reaction |= !m.reactions.empty();
      for (auto& a : m.attachments) {
        image |= a.kind == model::Attachment::Kind::image;
        poll |= a.kind == model::Attachment::Kind::poll && a.poll.has_value();
        if (a.url) pictures.push_back(*a.url);
      }
    }
  }
  EXPECT_TRUE(reply && reaction && image && poll);
  for (auto& url : pictures) {
    ASSERT_TRUE(url.starts_with("file://")) << url;
    EXPECT_TRUE(fs::exists(url.substr(7))) << url;
  }
  EXPECT_GE(accounts.loadAccounts().size(), 2u);
}

// The demo keeps each chat's messages as text once loaded: every message of
// the shipped demo comes back from the requests exactly as demo.json has it
// (replies, reactions, pictures, polls), in order, page by page and by ID.
TEST(DemoCore, AnsweredMessagesAreTheFilesOwn) {
  std::ifstream in(testkit::ShippedDemoFolder() / "demo.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The reference for the comparisons: decoded directly from the file's text, without passing
  // through the demo core.
  auto whole = model::Decode<DemoCore::Data>(text);
  ASSERT_TRUE(whole.has_value());
  ASSERT_FALSE(whole->messages.empty());
  platform::mainloop::FakeEnv env;
  // Without a folder picture names aren't resolved, so the answers can equal the file's own
  // records. `load` then takes the text directly, with no thread and no main loop.
  DemoCore core(env, DemoCore::Options{std::nullopt, nullptr});
  ASSERT_TRUE(core.load(text));
  for (const auto& [thread, want] : whole->messages) {
    // The limit has to stay above the length of the longest shipped chat, or the lists would
    // differ.
    auto all = bridge::DecodeResult<model::MessageBatch>(
        core.handle("messages.list", R"({"limit":1000,"threadID":")" + thread + "\"}"));
    ASSERT_TRUE(all.has_value()) << thread;
    EXPECT_EQ(all->messages, want) << thread;
    // The newest message has to be the last in the file's list, so demo.json has to keep each chat
    // in order of time, with at least one message in it.
    auto last = bridge::DecodeResult<model::MessageBatch>(
        core.handle("messages.list", R"({"limit":1,"threadID":")" + thread + "\"}"));
    ASSERT_TRUE(last.has_value()) << thread;
    ASSERT_EQ(last->messages.size(), 1u) << thread;
    EXPECT_EQ(last->messages.front(), want.back()) << thread;
    // The lookup gets no chat, so message IDs have to be unique across the whole demo for this to
    // hold.
    for (const auto& m : want) EXPECT_EQ(core.message(m.id), m) << m.id;
  }
}

}  // namespace
}  // namespace app::shell
