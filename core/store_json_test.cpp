/*
 * Checks the records sent to the app, first as JSON text for single records and then as
 * conversations and messages built by a store. Apart from the first test, the tests write rows,
 * contacts, settings or votes through store_ and compare what Conversation, Conversations or
 * APIMessages makes of them. The ID "me" stands for the user's own account. Cases of one table
 * share a store, so each gets its own numbered chat ID. Conversations is also checked against the
 * results for single chats, so the two must stay in step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/store_test_util.h"
#include "platform/base/clock.h"
#include "platform/json/json.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Comparing the text also checks key order and left-out keys, which comparing fields would miss.
template <class T>
std::string J(const T& v) {
  return platform::json::Marshal(v).value();
}

// The text must match exactly, so a new, renamed or reordered field shows up here. Most records
// are tried empty: lists such as participants, attachments and reactions still appear as [], while
// optional fields such as avatarURL or pinnedMessageIDs have no key at all.
TEST(ApiRecords, KeyOrderOmissionAndAlwaysPresentLists) {
  struct Case {
    std::string got, want;
  };
  apiConversation full;
  full.id = "t";
  full.name = "N";
  full.avatarURL = "a";
  full.snippet = "s";
  full.snippetSenderID = "u";
  full.lastActivity = 5;
  full.unreadCount = 1;
  full.isGroup = full.hasCustomName = full.isEncrypted = full.isMuted = full.isMarketplace = true;
  full.requestList = "spam";
  full.participants = {apiParticipant{"u", "U", "pic", 1, 2, "d"}};
  full.pinnedMessageIDs = {"m"};
  full.bubbleColors = {"#000000"};
  full.quickEmoji = "e";
  full.snippetUnsent = true;
  apiAttachment call;
  call.id = "c";
  call.kind = "call";
  // The 0 and the empty string leave no key in the expected JSON, but isVideo is written even when
  // false.
  call.call = apiCall{false, "missed", 0, ""};
  apiMessage withReply;
  // The empty middle field is left out of the reply, which becomes only messageID and text. The
  // mention below loses its empty last field in the same way.
  withReply.replyTo = apiReply{"m0", "", "quoted"};
  withReply.mentions = {apiMention{1, 2, ""}};
  withReply.previousTexts = {"old"};
  withReply.isPinned = true;
  withReply.pendingID = "pending:1";
  std::vector<Case> cases = {
      {J(apiConversation{}),
       R"({"id":"","name":"","snippet":"","lastActivity":0,"unreadCount":0,"isGroup":false,"hasCustomName":false,)"
       R"("isEncrypted":false,"isMuted":false,"isMarketplace":false,"participants":[]})"},
      {J(full),
       R"({"id":"t","name":"N","avatarURL":"a","snippet":"s","snippetSenderID":"u","lastActivity":5,"unreadCount":1,)"
       R"("isGroup":true,"hasCustomName":true,"isEncrypted":true,"isMuted":true,"isMarketplace":true,)"
       R"("requestList":"spam","participants":[{"id":"u","name":"U","avatarURL":"pic","readWatermark":1,)"
       R"("deliveredWatermark":2,"detail":"d"}],"pinnedMessageIDs":["m"],"bubbleColors":["#000000"],)"
       R"("quickEmoji":"e","snippetUnsent":true})"},
      {J(apiMessage{}),
       R"({"id":"","threadID":"","senderID":"","isFromMe":false,"isSystem":false,"text":"","timestamp":0,)"
       R"("attachments":[],"reactions":[],"status":"","isUnsent":false,"isEdited":false})"},
      {J(withReply),
       R"({"id":"","threadID":"","senderID":"","isFromMe":false,"isSystem":false,"text":"","timestamp":0,)"
       R"("attachments":[],"replyTo":{"messageID":"m0","text":"quoted"},"reactions":[],"status":"",)"
       R"("isUnsent":false,"isEdited":false,"isPinned":true,"pendingID":"pending:1","previousTexts":["old"],)"
       R"("mentions":[{"offset":1,"length":2}]})"},
      {J(apiMessagesPage{}), R"({"messages":[],"hasMore":false})"},
      {J(apiPoll{}), R"({"id":"","options":[]})"},
      {J(apiPollOption{}), R"({"id":"","text":"","voteCount":0,"percent":0,"voters":[]})"},
      {J(call), R"({"id":"c","kind":"call","call":{"isVideo":false,"outcome":"missed"}})"},
      {J(apiLocation{}), R"({"latitude":0,"longitude":0})"},
      {J(apiReaction{"u", "x", 0}), R"({"senderID":"u","emoji":"x"})"},
      {J(apiThreadImportResult{}), R"({"imported":0,"unresolved":[]})"},
      {J(apiMessageImportResult{}), R"({"imported":0,"unrestored":0})"},
      {J(apiFetchOlderResult{}), R"({"fetched":0,"hasMore":false})"},
      {J(apiPresenceEvent{"u", false, 0}), R"({"userID":"u","isOnline":false,"lastSeen":0})"},
      {J(apiReactionEvent{"t", "m", "u", "", 0, ""}),
       R"({"threadID":"t","messageID":"m","senderID":"u","emoji":"","timestamp":0,"messageText":""})"},
      {J(apiTypingEvent{"t", "u", true}), R"({"threadID":"t","senderID":"u","isTyping":true})"},
      {J(apiReadReceiptEvent{"t", "u", 3}), R"({"threadID":"t","readerID":"u","timestamp":3})"},
      {J(apiDeliveryReceiptEvent{"t", "u", 3}), R"({"threadID":"t","userID":"u","timestamp":3})"},
      {J(apiMessageRemovedEvent{"t", "m"}), R"({"threadID":"t","messageID":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

using ProjectionTest = testing::StoreTest;

// Makes a chat row with fixed activity time 100 in the inbox. Tests that depend on activity time
// or folder set these themselves afterwards.
threadRow Row(std::string id, int64_t type, std::string snippet = "", std::string name = "") {
  threadRow t;
  t.ID = std::move(id);
  t.Type = type;
  t.Snippet = std::move(snippet);
  t.Name = std::move(name);
  t.LastActivity = 100;
  t.Folder = "inbox";
  return t;
}

// The stored snippet decides the path. A lone middle dot is replaced by the newest message's text,
// system messages included, or by "Sticker" if there is none. An empty snippet is filled from the
// newest message that is not a system one. Other text stays, except that the one special character
// becomes a thumbs-up.
TEST_F(ProjectionTest, Snippets) {
  struct Case {
    std::string name;
    std::string stored;
    std::vector<messageRow> messages;
    std::string snippet, sender;
    bool unsent;
  };
  // The helpers take the message by value and return the changed copy, so they can be nested
  // inside the table.
  auto withAttachment = [](messageRow m) {
    storedAttachment a;
    a.id = "a";
    a.kind = "image";
    m.Attachments.push_back(a);
    return m;
  };
  auto system = [](messageRow m) {
    m.IsSystem = true;
    return m;
  };
  auto unsent = [](messageRow m) {
    m.IsUnsent = true;
    return m;
  };
  std::vector<Case> cases = {
      {"sticker with newest text", "\u00B7", {Msg("m1", "", 1, "older", "x"), Msg("m2", "", 2, "hey", "y")}, "hey",
       "y", false},
      {"sticker newest is system", "\u00B7", {Msg("m1", "", 1, "older", "x"), system(Msg("m2", "", 2, "joined", "s"))},
       "joined", "s", false},
      {"sticker without messages", "\u00B7", {}, "Sticker", "orig", false},
      {"sticker newest empty", "\u00B7", {Msg("m1", "", 1, "", "x")}, "Sticker", "orig", false},
      {"thumbs-up character", "ok \U000F0000!", {}, "ok \U0001F44D!", "orig", false},
      {"empty: newest unsent", "", {Msg("m1", "", 1, "a", "x"), unsent(Msg("m2", "", 2, "", "y"))}, "", "y", true},
      {"empty: attachment only", "", {withAttachment(Msg("m1", "", 1, "", "x"))}, "Attachment", "x", false},
      {"empty: no text no attachment", "", {Msg("m1", "", 1, "", "x")}, "", "x", false},
      {"empty: skips system", "", {Msg("m1", "", 1, "real", "x"), system(Msg("m2", "", 2, "sys", "s"))}, "real", "x",
       false},
      {"empty: nothing stored", "", {}, "", "orig", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Case 0 uses chat t0 and its message m1 becomes t0m1, so the same short IDs can be used in
    // every case without one overwriting another.
    std::string id = "t" + std::to_string(n++);
    threadRow t = Row(id, 1, c.stored);
    // A sender of "orig" in the result means that the stored one was kept. In the empty-snippet
    // cases the message's sender replaces it even when the message has no text.
    t.SnippetSenderID = "orig";
    store_->PutThread(t);
    for (auto m : c.messages) {
      m.ID = id + m.ID;
      m.ThreadID = id;
      store_->PutMessage(m);
    }
    auto conv = store_->Conversation(*store_->GetThread(id), "me");
    EXPECT_EQ(conv.snippet, c.snippet) << c.name;
    EXPECT_EQ(conv.snippetSenderID, c.sender) << c.name;
    EXPECT_EQ(conv.snippetUnsent, c.unsent) << c.name;
  }
}

// Covers where a chat's name, members and picture come from: its own row first, then its members
// and their contacts, and for a one-to-one chat the contact whose ID equals the chat's.
TEST_F(ProjectionTest, NamesMembersAndPicture) {
  store_->UpsertContact("me", "Me", "http://me");
  store_->UpsertContact("a", "Ann", "http://a");
  // This contact has a picture but no name, to show that nameless members are skipped when a
  // group's name is put together.
  store_->UpsertContact("b", "", "http://b");
  store_->UpsertContact("c", "Cid", "http://c");
  for (const char* u : {"me", "a", "b"}) store_->AddParticipant("g", u, "", 0);
  store_->PutThread(Row("g", 2));
  auto g = store_->Conversation(*store_->GetThread("g"), "me");
  // Of the three members, "me" is left out as self and "b" for lack of a name, which leaves Ann.
  // All three still count as participants.
  EXPECT_EQ(g.name, "Ann");
  EXPECT_FALSE(g.hasCustomName);
  EXPECT_TRUE(g.isGroup);
  // A group does not borrow a member's picture, although Ann has one.
  EXPECT_EQ(g.avatarURL, "");
  EXPECT_EQ(g.participants.size(), 3u);

  store_->AddParticipant("g", "c", "", 0);
  // Adding "a" again updates the member instead of adding a second one, and the name given here is
  // shown in place of the contact's Ann.
  store_->AddParticipant("g", "a", "Annie", 0);
  auto g2 = store_->Conversation(*store_->GetThread("g"), "me");
  // Both orders are accepted, so this test does not fix the order of names in a group.
  EXPECT_THAT(g2.name, ::testing::AnyOf("Annie, Cid", "Cid, Annie"));

  for (const char* u : {"me", "b"}) store_->AddParticipant("g3", u, "", 0);
  store_->PutThread(Row("g3", 2));
  // Only self and the nameless contact are members, so no name is left to show.
  EXPECT_EQ(store_->Conversation(*store_->GetThread("g3"), "me").name, "Unknown");

  store_->PutThread(Row("named", 2, "", "Book club"));
  auto named = store_->Conversation(*store_->GetThread("named"), "me");
  EXPECT_EQ(named.name, "Book club");
  EXPECT_TRUE(named.hasCustomName);
  EXPECT_EQ(J(named.participants), "[]");

  // A one-to-one chat without stored members shows the contact whose ID is the chat's.
  store_->PutThread(Row("c", 1));
  auto lone = store_->Conversation(*store_->GetThread("c"), "me");
  ASSERT_EQ(lone.participants.size(), 1u);
  EXPECT_EQ(lone.participants[0].id, "c");
  EXPECT_EQ(lone.participants[0].name, "Cid");
  EXPECT_EQ(lone.name, "Cid");
  EXPECT_EQ(lone.avatarURL, "http://c");
  EXPECT_FALSE(lone.isGroup);

  // No contact has this ID, so a member with an empty name is made up from the chat's ID, and the
  // chat itself shows "Unknown".
  store_->PutThread(Row("stranger", 15));
  auto stranger = store_->Conversation(*store_->GetThread("stranger"), "me");
  ASSERT_EQ(stranger.participants.size(), 1u);
  EXPECT_EQ(J(stranger.participants[0]), R"({"id":"stranger","name":""})");
  EXPECT_EQ(stranger.name, "Unknown");
  EXPECT_TRUE(stranger.isEncrypted);

  store_->AddParticipant("pair", "me", "", 0);
  store_->AddParticipant("pair", "a", "", 7);
  threadRow pair = Row("pair", 7);
  pair.AvatarURL = "http://own";
  store_->PutThread(pair);
  auto p = store_->Conversation(*store_->GetThread("pair"), "me");
  EXPECT_EQ(p.avatarURL, "http://own");
  EXPECT_EQ(p.name, "Ann");

  // Without its own picture, a one-to-one chat shows its other member's;
  // self is never the one shown.
  store_->AddParticipant("duo", "me", "", 0);
  store_->AddParticipant("duo", "a", "", 0);
  store_->PutThread(Row("duo", 1));
  auto duo = store_->Conversation(*store_->GetThread("duo"), "me");
  EXPECT_EQ(duo.name, "Ann");
  EXPECT_EQ(duo.avatarURL, "http://a");
  EXPECT_EQ(duo.participants.size(), 2u);
  // Only self listed: the contact whose ID is the chat's is added and shown.
  store_->AddParticipant("a", "me", "", 0);
  // The chat ID "a" is also Ann's contact ID, which is how she can be found although only self is
  // listed.
  store_->PutThread(Row("a", 1));
  auto selfOnly = store_->Conversation(*store_->GetThread("a"), "me");
  EXPECT_EQ(selfOnly.name, "Ann");
  EXPECT_EQ(selfOnly.avatarURL, "http://a");
  // The stored member comes first and the added contact after it.
  EXPECT_EQ(J(selfOnly.participants), R"([{"id":"me","name":"Me","avatarURL":"http://me"},{"id":"a","name":"Ann","avatarURL":"http://a"}])");

  // Read together, every chat gets its own members and contact.
  auto rows = store_->GetThreads({"g", "absent", "g3", "named", "c", "stranger", "pair", "duo", "a"});
  // Nine IDs were asked for, but "absent" has no row, so eight come back. The loop below therefore
  // goes by rows and not by the list of IDs.
  ASSERT_EQ(rows.size(), 8u);
  auto all = store_->Conversations(rows, "me");
  ASSERT_EQ(all.size(), rows.size());
  // The result for the single chat is the expected value, compared as JSON so that each field sent
  // to the app is covered.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(J(all[i]), J(store_->Conversation(rows[i], "me"))) << rows[i].ID;
}

TEST_F(ProjectionTest, FlagsThemeAndPins) {
  // The store gets the same clock the test reads, so the mute times around now are judged against
  // a known time.
  auto clock = std::make_shared<platform::FakeClock>();
  store_->SetClock(clock);
  const int64_t now = clock->NowMillis();
  struct Case {
    int64_t type, muteUntil;
    std::string folder;
    bool muted, marketplace, encrypted;
    std::string requestList;
  };
  int n = 0;
  // An end time of -1 counts as muted although it lies before now, while now - 1 has run out, now
  // + 1000 still holds and 0 means not muted. The folders "other" and "pending" give the request
  // lists spam and mayKnow, and the inbox gives none.
  for (const auto& c : std::vector<Case>{{1, -1, "inbox", true, false, false, ""},
                                         {5, now - 1, "other", false, true, false, "spam"},
                                         {16, now + 1000, "pending", true, false, true, "mayKnow"},
                                         {15, 0, "inbox", false, false, true, ""}}) {
    threadRow t = Row("f" + std::to_string(n++), c.type);
    t.MuteUntil = c.muteUntil;
    t.Folder = c.folder;
    store_->PutThread(t);
    auto conv = store_->Conversation(t, "me");
    EXPECT_EQ(conv.isMuted, c.muted) << t.ID;
    EXPECT_EQ(conv.isMarketplace, c.marketplace) << t.ID;
    EXPECT_EQ(conv.isEncrypted, c.encrypted) << t.ID;
    EXPECT_EQ(conv.requestList, c.requestList) << t.ID;
  }

  threadRow t = Row("theme", 2);
  store_->PutThread(t);
  // Taken before any setting is stored: the keys must be missing, not present with empty values.
  std::string plain = J(store_->Conversation(t, "me"));
  EXPECT_THAT(plain, Not(HasSubstr("bubbleColors")));
  EXPECT_THAT(plain, Not(HasSubstr("pinnedMessageIDs")));
  EXPECT_THAT(plain, Not(HasSubstr("quickEmoji")));
  // Colours are kept as one text, split at the comma into the list expected below.
  store_->Set("colors:theme", "#aa0000,#00bb00");
  store_->Set("emoji:theme", "\U0001F525");
  store_->SetPinned("theme", "m1", true, 1);
  store_->SetPinned("theme", "m2", true, 2);
  // The row t has not changed since the first look, so the colours, emoji and pins must come from
  // the key-value table.
  auto conv = store_->Conversation(t, "me");
  EXPECT_THAT(conv.bubbleColors, ElementsAre("#aa0000", "#00bb00"));
  EXPECT_EQ(conv.quickEmoji, "\U0001F525");
  // Newest pin first: m2 was pinned at 2 and m1 at 1.
  EXPECT_THAT(conv.pinnedMessageIDs, ElementsAre("m2", "m1"));
}

// The expected count is 0 or 1 throughout: it tells whether a chat is unread, not how many
// messages wait. With nothing stored, the row's times and snippet sender decide; stored messages
// can overrule them, as when the user's own reply is the newest or the others' messages are older
// than the last read.
TEST_F(ProjectionTest, UnreadCount) {
  struct Case {
    std::string name;
    int64_t type, lastRead, lastActivity;
    std::string snippetSender;
    std::vector<messageRow> messages;
    bool unreadKey;
    int64_t want;
  };
  // An encrypted chat counts a message as unread only if this field is set; the two type 16 cases
  // differ in nothing else and give 0 and 1.
  auto enc = [](messageRow m) {
    m.OXSender = "peer.0:1@device";
    return m;
  };
  std::vector<Case> cases = {
      {"plain, nothing stored", 1, 100, 200, "other", {}, false, 1},
      {"encrypted, nothing stored", 15, 100, 200, "other", {}, false, 0},
      {"read up to date", 1, 100, 100, "other", {}, false, 0},
      {"own snippet", 1, 100, 200, "me", {}, false, 0},
      {"never read, no sender", 1, 0, 200, "", {}, false, 0},
      {"never read, sender set", 1, 0, 200, "other", {}, false, 1},
      {"others newer than read", 1, 100, 200, "other", {Msg("a", "", 150, "x", "other")}, false, 1},
      {"others older than read", 1, 100, 200, "other", {Msg("a", "", 90, "x", "other")}, false, 0},
      {"own reply after", 1, 100, 200, "other", {Msg("a", "", 150, "x", "other"), Msg("b", "", 160, "y", "me")}, false,
       0},
      {"own reply at the same time", 1, 100, 200, "other",
       {Msg("a", "", 150, "x", "other"), Msg("b", "", 150, "y", "me")}, false, 0},
      {"own message before the others' newest", 1, 100, 200, "other",
       {Msg("b", "", 120, "y", "me"), Msg("a", "", 150, "x", "other")}, false, 1},
      {"own reply after, marked unread", 1, 100, 200, "other",
       {Msg("a", "", 150, "x", "other"), Msg("b", "", 160, "y", "me")}, true, 1},
      {"system messages do not count", 1, 100, 200, "other", {[] {
         // The only message is a system one, so the result is that of a chat with nothing stored:
         // activity 200 is after the last read at 100 and the snippet is from someone else, which
         // gives 1.
         auto m = Msg("a", "", 150, "x", "other");
         m.IsSystem = true;
         return m;
       }()},
       false, 1},
      {"encrypted needs encrypted sender", 16, 100, 200, "other", {Msg("a", "", 150, "x", "other")}, false, 0},
      {"encrypted with sender", 16, 100, 200, "other", {enc(Msg("a", "", 150, "x", "other"))}, false, 1},
      {"marked unread while read", 1, 100, 100, "me", {}, true, 1},
  };
  int n = 0;
  std::vector<threadRow> rows;
  for (const auto& c : cases) {
    std::string id = "u" + std::to_string(n++);
    threadRow t = Row(id, c.type);
    t.LastRead = c.lastRead;
    t.LastActivity = c.lastActivity;
    t.SnippetSenderID = c.snippetSender;
    // Must not be empty: an empty snippet takes its sender from the messages, as the Snippets test
    // shows, and the sender set above would no longer be the one shown.
    t.Snippet = "s";
    store_->PutThread(t);
    for (auto m : c.messages) {
      m.ID = id + m.ID;
      m.ThreadID = id;
      store_->PutMessage(m);
    }
    // The mark wins over the other rules: it gives 1 even for a chat read up to date or one with
    // the user's own reply last.
    if (c.unreadKey) store_->Set("unread:" + id, "12345");
    EXPECT_EQ(store_->Conversation(t, "me").unreadCount, c.want) << c.name;
    rows.push_back(t);
  }
  // Read together, each chat keeps its own state.
  auto all = store_->Conversations(rows, "me");
  ASSERT_EQ(all.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Results must come in the order of the rows, since the counts are compared by position.
    EXPECT_EQ(all[i].id, rows[i].ID);
    EXPECT_EQ(all[i].unreadCount, cases[i].want) << cases[i].name << " (read together)";
  }
}

// One plain message and one with an edit, a reaction, a pin and a map link. The plain one shows
// that the optional keys stay out of the JSON when there is nothing to tell.
TEST_F(ProjectionTest, APIMessagesReactionsPinsEditsAndLocations) {
  messageRow plain = Msg("m1", "t", 1, "hello", "me");
  messageRow edited = Msg("m2", "t", 2, "v1", "u2");
  storedAttachment map;
  map.id = "a";
  map.kind = "link";
  // The coordinates in this link are what turns it into a location; its title becomes the
  // location's name, and the link itself is not sent.
  map.url = "https://maps.example.invalid/?q=47.4979,19.0402";
  map.title = "Budapest";
  map.ox = oxMediaInfo{"Ombrix Image Keys", {std::string("k")}, {}, {}, "/p"};
  edited.Attachments.push_back(map);
  store_->PutMessage(plain);
  store_->PutMessage(edited);
  // The new text replaces v1, which must then turn up in previousTexts.
  store_->EditMessage("m2", "v2");
  // Stored without the emoji variation selector; the expected JSON has U+FE0F added after the
  // heart.
  store_->SetReaction("m2", "me", "\u2764", 5);
  store_->SetPinned("t", "m2", true, 9);

  auto rows = store_->ListMessages("t", 0, 10);
  // Passes a copy, as APIMessages takes its rows by value and empties their strings.
  auto msgs = store_->APIMessages(rows, "me");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(J(msgs[0]),
            R"({"id":"m1","threadID":"t","senderID":"me","isFromMe":true,"isSystem":false,"text":"hello",)"
            R"("timestamp":1,"attachments":[],"reactions":[],"status":"sent","isUnsent":false,"isEdited":false})");
  // The heart stands in an ordinary string between the raw ones, because escapes are not read
  // inside raw strings.
  EXPECT_EQ(J(msgs[1]),
            R"({"id":"m2","threadID":"t","senderID":"u2","isFromMe":false,"isSystem":false,"text":"v2",)"
            R"("timestamp":2,"attachments":[{"id":"a","kind":"location","location":{"latitude":47.4979,)"
            R"("longitude":19.0402,"name":"Budapest"}}],"reactions":[{"senderID":"me","emoji":")"
            "\u2764\uFE0F"
            R"(","timestamp":5}],"status":"sent","isUnsent":false,"isEdited":true,"isPinned":true,)"
            R"("previousTexts":["v1"]})");
  // The stored attachment is unchanged.
  EXPECT_EQ(store_->GetMessage("m2")->Attachments.at(0).kind, "link");
  // No rows give an empty list.
  EXPECT_THAT(store_->APIMessages({}, "me"), IsEmpty());
}

// Four messages cover the ways a poll can appear: on its card, repeated in another message, and on
// two cards that have no poll attachment of their own.
TEST_F(ProjectionTest, PollsOnCardsAndOtherMessages) {
  // The three members matter for the percentage checked below.
  for (const char* u : {"me", "a", "b"}) store_->EnsureParticipant("t", u);
  store_->PutPollOption("p1", "o1", "Pizza", 0, 1);
  store_->PutPollOption("p1", "o2", "Sushi", 0, 2);
  store_->AddPollVote("p1", "o1", "me", 1);
  store_->AddPollVote("p1", "o1", "a", 2);

  auto withPoll = [](messageRow m, std::string pollID) {
    storedAttachment a;
    a.id = "att";
    a.kind = "poll";
    a.title = "Lunch?";
    // The stored option and its counts of 9 are out of date on purpose, as is the 3 for further
    // options. None of them may appear in the results.
    a.poll = apiPoll{std::move(pollID), "Lunch?", {apiPollOption{"x", "stale", 9, 9, true, {}}}, 3, "Vote", false};
    m.Attachments.push_back(a);
    return m;
  };
  store_->PutMessage(withPoll(Msg("card", "t", 1), "p1"));
  store_->PutMessage(withPoll(Msg("echo", "t", 2), "p1"));
  // Makes "card" the message that shows the results of p1; "echo" holds the same poll but is not
  // named here.
  store_->Set("pollcard:p1", "card");
  // A card message without a poll attachment gets one built from the poll tables.
  store_->PutPollOption("p2", "o1", "Yes", 0, 1);
  // No question is stored for p2, so it has to come from the quoted part of this text.
  store_->PutMessage(Msg("bare-card", "t", 3, "A poll: \u201CTea or coffee?\u201D"));
  store_->Set("pollcard:p2", "bare-card");
  store_->PutPollOption("p3", "o1", "Red", 0, 1);
  // With no quotes in the text, the question can only come from the "pollq:p3" setting below.
  store_->PutMessage(Msg("asked", "t", 4, "no quotes here"));
  store_->Set("pollcard:p3", "asked");
  store_->Set("pollq:p3", "Favourite colour?");

  auto msgs = store_->APIMessages(store_->AllMessages("t"), "me");
  ASSERT_EQ(msgs.size(), 4u);
  const auto& card = *msgs[0].attachments.at(0).poll;
  EXPECT_TRUE(card.isComplete);
  // The stale 3 is gone, while the button title from the attachment is kept.
  EXPECT_EQ(card.moreCount, 0);
  EXPECT_EQ(card.buttonTitle, "Vote");
  ASSERT_EQ(card.options.size(), 2u);
  EXPECT_EQ(card.options[0].text, "Pizza");
  EXPECT_EQ(card.options[0].voteCount, 2);
  // Two votes among three members make 66.7 percent, cut to 66. Measured against the votes cast it
  // would be 100.
  EXPECT_EQ(card.options[0].percent, 66);
  EXPECT_TRUE(card.options[0].voted);
  // An option without votes is still listed, and voted has no key when it is false.
  EXPECT_EQ(J(card.options[1]), R"({"id":"o2","text":"Sushi","voteCount":0,"percent":0,"voters":[]})");

  // The echo keeps the ID and question only; its stale option, button title and count are dropped.
  EXPECT_EQ(J(msgs[1].attachments.at(0)),
            R"({"id":"att","kind":"poll","title":"Lunch?","poll":{"id":"p1","question":"Lunch?","options":[]}})");

  ASSERT_EQ(msgs[2].attachments.size(), 1u);
  const auto& built = msgs[2].attachments[0];
  // The ID is made from the poll's ID, so it is the same each time the message is read.
  EXPECT_EQ(built.id, "poll-p2");
  EXPECT_EQ(built.kind, "poll");
  EXPECT_EQ(built.title, "Tea or coffee?");
  EXPECT_EQ(built.poll->question, "Tea or coffee?");
  EXPECT_TRUE(built.poll->isComplete);
  ASSERT_EQ(built.poll->options.size(), 1u);

  EXPECT_EQ(msgs[3].attachments.at(0).title, "Favourite colour?");
}

}  // namespace
}  // namespace core
