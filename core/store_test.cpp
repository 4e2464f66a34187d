/*
 * Tests the store against a real SQLite file: schema upgrades, the key-value table, chats,
 * contacts, members, messages, reactions and pins. A test writes through the fixture's store_ and
 * compares up to three views of the result: what that store answers, what plain SQL on the file
 * gives, and what a second store opened on the same path reads. The last comparison guards the
 * copies the store holds in memory, above all inside transactions. Two plain tests cover helpers
 * that need no store. In several tables of cases a later case builds on rows left by an earlier
 * one, so their order matters.
 */
#include "core/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/store_internal.h"
#include "core/store_test_util.h"
#include "platform/base/clock.h"
#include "platform/json/json.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::StoreTest;

// Keeps the rows' order, so comparing the result checks sorting as well as content.
std::vector<int64_t> Times(const std::vector<messageRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.Timestamp);
  return out;
}

std::vector<std::string> IDs(const std::vector<threadRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// ---- opening, upgrades, key-value table ----

TEST_F(StoreTest, FreshOpenCreatesSchemaMarkerAndPrivateFiles) {
  // sqlite_master lists tables and indexes alike, so one query serves for both kinds; a count of 1
  // shows that the name exists.
  for (const char* name : {"kv", "contacts", "threads", "participants", "messages", "messages_thread_ts", "reactions",
                           "poll_options", "poll_votes"}) {
    EXPECT_EQ(RawText("SELECT count(*) FROM sqlite_master WHERE name = ?", name), "1") << name;
  }
  // A new file has the marker from the start, so the conversion of call links tested further down
  // does not run on its later opens.
  EXPECT_EQ(store_->Get("migration.callLogLinks"), "1");
  EXPECT_EQ(RawText("PRAGMA journal_mode"), "wal");
  store_->Set("k", "v");  // make sure the WAL files exist
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat((path_ + suffix).c_str(), &st), 0) << suffix;
    // The mask keeps the permission bits and drops the file type, leaving read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

// Two kinds of unusable path: a directory and a text file. SQLite checks a file's header only when
// a statement first needs it, so the text file is found out while the schema is being made and not
// on opening.
TEST_F(StoreTest, OpenOfUnusableFileFailsWithSchemaError) {
  auto dirAsFile = OpenStore(dir_.string());
  ASSERT_FALSE(dirAsFile);
  EXPECT_THAT(dirAsFile.error().Text(), ::testing::StartsWith("failed to create schema: "));

  std::string junk = (dir_ / "junk.db").string();
  FILE* f = fopen(junk.c_str(), "w");
  fputs("this is not a database file, not at all, just some text here", f);
  fclose(f);
  auto notDB = OpenStore(junk);
  ASSERT_FALSE(notDB);
  EXPECT_THAT(notDB.error().Text(), ::testing::StartsWith("failed to create schema: "));
}

TEST_F(StoreTest, OldFileGainsNewColumnsOnceAndKeepsRows) {
  // The store is closed before its directory goes, since an open connection would go on using the
  // removed files. The tables made next lack three columns: delivered_watermark, mentions and the
  // reactions' timestamp.
  store_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  {
    auto db = Raw();
    ASSERT_TRUE(db->Exec(R"(
      CREATE TABLE participants (thread_id TEXT NOT NULL, user_id TEXT NOT NULL, nickname TEXT NOT NULL DEFAULT '',
        read_watermark INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (thread_id, user_id));
      CREATE TABLE messages (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, sender_id TEXT NOT NULL,
        timestamp INTEGER NOT NULL, text TEXT NOT NULL DEFAULT '', is_system INTEGER NOT NULL DEFAULT 0,
        reply_to TEXT NOT NULL DEFAULT '', attachments TEXT NOT NULL DEFAULT '[]',
        status TEXT NOT NULL DEFAULT 'sent', is_unsent INTEGER NOT NULL DEFAULT 0,
        is_edited INTEGER NOT NULL DEFAULT 0, otid TEXT NOT NULL DEFAULT '', ox_chat TEXT NOT NULL DEFAULT '',
        ox_sender TEXT NOT NULL DEFAULT '');
      CREATE TABLE reactions (message_id TEXT NOT NULL, sender_id TEXT NOT NULL, emoji TEXT NOT NULL,
        PRIMARY KEY (message_id, sender_id));
      INSERT INTO participants (thread_id, user_id, read_watermark) VALUES ('t', 'u', 5);
      INSERT INTO messages (id, thread_id, sender_id, timestamp, text) VALUES ('m1', 't', 'u', 10, 'old');
      INSERT INTO reactions VALUES ('m1', 'u', 'x');
    )"));
  }
  // Pass 0 upgrades the file and pass 1 opens it already upgraded. The mark 7 set at the end of
  // pass 0 has to show in pass 1, as 7/5 after 0/5; an upgrade that ran again and reset the column
  // would lose it.
  for (int open = 0; open < 2; ++open) {
    Reopen();
    EXPECT_EQ(RawText("SELECT mentions FROM messages WHERE id = 'm1'"), "[]");
    EXPECT_EQ(RawText("SELECT timestamp FROM reactions WHERE message_id = 'm1'"), "0");
    // The second open keeps what was written after the first.
    EXPECT_EQ(RawText("SELECT delivered_watermark || '/' || read_watermark FROM participants"),
              open == 0 ? "0/5" : "7/5");
    auto m = store_->GetMessage("m1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Text, "old");
    EXPECT_THAT(m->Mentions, IsEmpty());
    store_->SetDeliveredWatermark("t", "u", 7);
  }
  EXPECT_EQ(RawText("SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'mentions'"), "1");
}

TEST_F(StoreTest, OldFileGainsTheChatListIndexAndListsWithoutSorting) {
  store_.reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  {
    // A file written before the index: the chats' table alone, with rows.
    auto db = Raw();
    ASSERT_TRUE(db->Exec(R"(
      CREATE TABLE threads (id TEXT PRIMARY KEY, dv_key TEXT NOT NULL DEFAULT '',
        thread_type INTEGER NOT NULL DEFAULT 1, name TEXT NOT NULL DEFAULT '', avatar_url TEXT NOT NULL DEFAULT '',
        snippet TEXT NOT NULL DEFAULT '', snippet_sender_id TEXT NOT NULL DEFAULT '',
        last_activity INTEGER NOT NULL DEFAULT 0, last_read INTEGER NOT NULL DEFAULT 0,
        folder TEXT NOT NULL DEFAULT 'inbox', mute_until INTEGER NOT NULL DEFAULT 0,
        has_more_before INTEGER NOT NULL DEFAULT 1);
      INSERT INTO threads (id, last_activity) VALUES ('a', 10), ('b', 30), ('c', 20), ('idle', 0);
    )"));
  }
  // The second pass opens a file that has the index already. By last_activity the order is b with
  // 30, c with 20 and a with 10; idle stays out with 0.
  for (int open = 0; open < 2; ++open) {
    Reopen();
    EXPECT_EQ(RawText("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'threads_last_activity'"),
              "1");
    EXPECT_THAT(IDs(store_->ListThreads()), ElementsAre("b", "c", "a"));
  }
  // The list's query walks the index backwards instead of sorting every row.
  auto db = Raw();
  auto plan = db->Prepare("EXPLAIN QUERY PLAN SELECT " ORVANE_THREAD_COLUMNS
                          " FROM threads WHERE last_activity > 0 ORDER BY last_activity DESC");
  ASSERT_TRUE(plan);
  std::string steps;
  // The fourth column of a plan row holds its description, so the joined text can be searched for
  // what SQLite means to do.
  for (auto row = plan->Step(); row && *row; row = plan->Step()) steps += plan->ColumnText(3) + "\n";
  EXPECT_THAT(steps, ::testing::HasSubstr("threads_last_activity"));
  // "TEMP B-TREE" is how SQLite reports a sort done at run time; its absence shows that the index
  // supplies the order.
  EXPECT_THAT(steps, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

// Leaves the call unset and gives each attachment the same URL, so a test can tell whether a
// conversion kept the fields it should not touch.
storedAttachment Att(std::string id, std::string kind, std::string title) {
  storedAttachment a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  a.title = std::move(title);
  a.url = "https://example.invalid/x";
  return a;
}

TEST_F(StoreTest, CallLogLinksBecomeCallsOnceWithoutMarker) {
  struct Case {
    storedAttachment in;
    std::string wantKind;
    std::optional<apiCall> wantCall;
  };
  // A conversion needs both an ID starting with "cl." and the kind "link", as the last two cases
  // show. The title, English or Hungarian, decides the rest: missed against ended, and video
  // against audio.
  std::vector<Case> cases = {
      {Att("cl.1", "link", "Missed VIDEO call"), "call", apiCall{true, "missed", 0, ""}},
      {Att("cl.2", "link", "Audio call"), "call", apiCall{false, "ended", 0, ""}},
      {Att("cl.3", "link", "Nem fogadott hanghívás"), "call", apiCall{false, "missed", 0, ""}},
      {Att("cl.4", "link", "Videohívás"), "call", apiCall{true, "ended", 0, ""}},
      {Att("xl.5", "link", "Missed call"), "link", std::nullopt},
      {Att("cl.6", "image", "missed video"), "image", std::nullopt},
  };
  messageRow m = Msg("m1", "t", 1);
  for (const auto& c : cases) m.Attachments.push_back(c.in);
  store_->PutMessage(m);
  // The store was opened fresh and so has the marker already; without removing it the next open
  // would leave the links alone.
  store_->Delete("migration.callLogLinks");
  Reopen();

  auto got = store_->GetMessage("m1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Attachments.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& a = got->Attachments[i];
    SCOPED_TRACE(a.id);
    EXPECT_EQ(a.kind, cases[i].wantKind);
    EXPECT_EQ(a.title, cases[i].in.title);
    EXPECT_EQ(a.url, cases[i].in.url);
    // ASSERT ends the test here if only one side has a call, so the lines below do not read an
    // empty optional.
    ASSERT_EQ(a.call.has_value(), cases[i].wantCall.has_value());
    if (a.call) {
      EXPECT_EQ(a.call->isVideo, cases[i].wantCall->isVideo);
      EXPECT_EQ(a.call->outcome, cases[i].wantCall->outcome);
    }
  }
  EXPECT_EQ(store_->Get("migration.callLogLinks"), "1");

  // With the marker present nothing is converted.
  messageRow later = Msg("m2", "t", 2);
  later.Attachments.push_back(Att("cl.7", "link", "Missed call"));
  store_->PutMessage(later);
  Reopen();
  EXPECT_EQ(store_->GetMessage("m2")->Attachments.at(0).kind, "link");
}

TEST_F(StoreTest, KeyValueAndWipe) {
  // Get answers an empty text for a missing key and for one set to empty, so the two cannot be
  // told apart through it.
  EXPECT_EQ(store_->Get("absent"), "");
  store_->Set("k", "v1");
  store_->Set("k", "v2");
  EXPECT_EQ(store_->Get("k"), "v2");
  store_->Set("k", "");
  EXPECT_EQ(store_->Get("k"), "");
  store_->Set("k", "v3");
  store_->Delete("k");
  EXPECT_EQ(store_->Get("k"), "");

  store_->Set("colors:t", "#000000");
  store_->Set("emoji:t", "x");
  store_->Set("unread:t", "1");
  store_->Set("pinned:t", "[]");
  store_->ForgetThreadSettings("t");
  // Read from the table itself: of the four keys for this chat ForgetThreadSettings removes the
  // colors, the emoji and the unread mark, and leaves the pins.
  EXPECT_EQ(RawText("SELECT group_concat(key) FROM kv WHERE key LIKE '%:t'"), "pinned:t");

  // Each table gets a row first; without that, the zero counts after Wipe would prove nothing.
  store_->UpsertContact("c", "Name", "");
  store_->PutThread(Thread("t"));
  store_->AddParticipant("t", "c", "", 0);
  messageRow m = Msg("m", "t", 1, "hi");
  store_->PutMessage(m);
  store_->SetReaction("m", "c", "x", 1);
  store_->PutPollOption("p", "o", "yes", 1, 1);
  store_->AddPollVote("p", "o", "c", 1);
  ASSERT_TRUE(store_->Wipe());
  for (const char* table :
       {"kv", "contacts", "threads", "participants", "messages", "reactions", "poll_options", "poll_votes"}) {
    EXPECT_EQ(RawText(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // The wipe takes the conversion marker too and does not write it anew.
  EXPECT_EQ(store_->Get("migration.callLogLinks"), "");
  store_->Set("k", "after");  // still usable
  EXPECT_EQ(store_->Get("k"), "after");
}

TEST_F(StoreTest, KindsOfKeysFollowEveryWrite) {
  // A kind is a key's text up to its first ':'.
  store_->Set("colors:a", "#000000");
  EXPECT_TRUE(store_->AnyKeyOfKind("colors:"));
  EXPECT_FALSE(store_->AnyKeyOfKind("emoji:"));
  // A kind is asked for with its colon; the bare word matches nothing, even while colors:a exists.
  EXPECT_FALSE(store_->AnyKeyOfKind("colors"));
  store_->Set("emoji:a", "x");  // after the copy was read
  store_->Set("emoji:b", "y");
  store_->Set("emoji:b", "z");  // a key written again counts once
  EXPECT_TRUE(store_->AnyKeyOfKind("emoji:"));
  // Two emoji keys exist, one of them written twice. The first deletion must leave the kind
  // present and the second must end it; counting emoji:b twice would keep the kind alive after
  // both keys are gone.
  store_->Delete("emoji:a");
  EXPECT_TRUE(store_->AnyKeyOfKind("emoji:"));
  store_->Delete("emoji:b");
  store_->Delete("emoji:b");  // no longer there
  EXPECT_FALSE(store_->AnyKeyOfKind("emoji:"));
  store_->Set("plain", "v");
  EXPECT_FALSE(store_->AnyKeyOfKind("plain:"));

  // A chat's record shows a setting of a kind that first appears after an
  // earlier record was built, and none once the last key of its kind is gone.
  store_->PutThread(Thread("t"));
  // Fetches the chat and builds its record anew on each call, so each comparison sees the settings
  // as they are at that moment.
  auto record = [&] { return store_->Conversation(*store_->GetThread("t"), "self"); };
  EXPECT_TRUE(record().pinnedMessageIDs.empty());
  store_->Set("pinned:t", R"([{"id":"m1","ts":5}])");
  store_->Set("unread:t", "1");
  store_->Set("colors:t", "#111111,#222222");
  auto c = record();
  EXPECT_EQ(c.pinnedMessageIDs, std::vector<std::string>{"m1"});
  EXPECT_EQ(c.unreadCount, 1);
  EXPECT_EQ(c.bubbleColors, (std::vector<std::string>{"#111111", "#222222"}));
  EXPECT_EQ(store_->PinnedMessageIDs("t"), std::vector<std::string>{"m1"});
  store_->ForgetThreadSettings("t");
  // ForgetThreadSettings does not cover pins, so their key is removed separately; only then are
  // all three settings gone.
  store_->Delete("pinned:t");
  c = record();
  EXPECT_TRUE(c.pinnedMessageIDs.empty());
  EXPECT_EQ(c.unreadCount, 0);
  EXPECT_EQ(c.bubbleColors, std::vector<std::string>{});

  // The kinds of the file's keys are read with them; a wipe leaves none.
  Reopen();
  // colors:a from the start of the test is still in the file, while the one pinned key was deleted
  // before the reopening.
  EXPECT_TRUE(store_->AnyKeyOfKind("colors:"));
  EXPECT_FALSE(store_->AnyKeyOfKind("pinned:"));
  ASSERT_TRUE(store_->Wipe());
  EXPECT_FALSE(store_->AnyKeyOfKind("colors:"));
}

// ---- threads, contacts, participants ----

TEST_F(StoreTest, PutThreadKeepsLatestTimesAndFirstHistoryFlag) {
  // The row says there is no more history, yet the new chat is stored with HasMoreBefore true:
  // PutThread does not take that flag from the row, and SetThreadHasMoreBefore is what changes it.
  threadRow t = Thread("t", 2, 200);
  t.HasMoreBefore = false;
  t.LastRead = 150;
  t.Name = "first";
  t.Snippet = "s1";
  store_->PutThread(t);
  auto got = store_->GetThread("t");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->HasMoreBefore);

  store_->SetThreadHasMoreBefore("t", false);
  // One time goes back and the other forward: activity stays at 200 against the new 100, and the
  // read mark rises from 150 to 300. Name, snippet, folder and mute are simply replaced.
  t.LastActivity = 100;
  t.LastRead = 300;
  t.Name = "second";
  t.Snippet = "s2";
  t.Folder = "archived";
  t.MuteUntil = -1;
  t.HasMoreBefore = true;
  store_->PutThread(t);
  got = store_->GetThread("t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastActivity, 200);
  EXPECT_EQ(got->LastRead, 300);
  EXPECT_EQ(got->Name, "second");
  EXPECT_EQ(got->Snippet, "s2");
  EXPECT_EQ(got->Folder, "archived");
  EXPECT_EQ(got->MuteUntil, -1);
  EXPECT_FALSE(got->HasMoreBefore);
  EXPECT_FALSE(store_->GetThread("missing"));
}

TEST_F(StoreTest, BumpThreadOnlyMovesForward) {
  struct Case {
    int64_t ts;
    bool changes;
  };
  // Times at, below and above the chat's 100. An equal time counts as forward, while 99 must leave
  // snippet, sender and activity untouched.
  for (auto c : std::vector<Case>{{100, true}, {99, false}, {101, true}}) {
    store_->SetThreadLatest("t", 0, "", "");  // no row yet: creates nothing
    store_->PutThread(Thread("t", 1, 100));
    store_->SetThreadLatest("t", 100, "old", "a");
    store_->BumpThread("t", c.ts, "new", "b");
    auto got = store_->GetThread("t");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Snippet, c.changes ? "new" : "old") << c.ts;
    EXPECT_EQ(got->SnippetSenderID, c.changes ? "b" : "a") << c.ts;
    EXPECT_EQ(got->LastActivity, c.changes ? c.ts : 100) << c.ts;
    // Each case starts from a chat made anew; otherwise the activity raised by one case would
    // decide the next.
    store_->DeleteThread("t");
  }
  // A bump updates an existing chat only; for an unknown ID no row appears.
  store_->BumpThread("ghost", 5, "x", "y");
  EXPECT_FALSE(store_->GetThread("ghost"));
}

TEST_F(StoreTest, ThreadSetters) {
  // An empty folder becomes the inbox. The second EnsureThread asks for type 5, but the stored
  // chat keeps type 2.
  store_->EnsureThread("t", 2, "");
  auto got = store_->GetThread("t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Folder, "inbox");
  EXPECT_EQ(got->Type, 2);
  EXPECT_TRUE(got->HasMoreBefore);
  store_->EnsureThread("t", 5, "other");
  EXPECT_EQ(store_->GetThread("t")->Type, 2);

  store_->SetThreadSnippetIfEmpty("t", "first");
  store_->SetThreadSnippetIfEmpty("t", "second");
  EXPECT_EQ(store_->GetThread("t")->Snippet, "first");
  // The mark goes to 50, and the lower 20 that follows does not pull it back.
  store_->SetThreadLastRead("t", 50);
  store_->SetThreadLastRead("t", 20);
  EXPECT_EQ(store_->GetThread("t")->LastRead, 50);

  // Each setter gets a value that differs from the stored one, so a setter that wrote to the wrong
  // column, or nowhere, would show.
  store_->SetThreadType("t", 16);
  store_->SetThreadFolder("t", "pending");
  store_->SetThreadDVKey("t", "123");
  store_->SetThreadName("t", "Name");
  store_->SetThreadAvatar("t", "http://a");
  store_->SetThreadMute("t", -1);
  store_->SetThreadSnippet("t", "snip", "s");
  got = store_->GetThread("t");
  EXPECT_EQ(got->Type, 16);
  EXPECT_EQ(got->Folder, "pending");
  EXPECT_EQ(got->DVKey, "123");
  EXPECT_EQ(got->Name, "Name");
  EXPECT_EQ(got->AvatarURL, "http://a");
  EXPECT_EQ(got->MuteUntil, -1);
  EXPECT_EQ(got->Snippet, "snip");
  EXPECT_EQ(got->SnippetSenderID, "s");
  EXPECT_TRUE(got->IsRequest());
  EXPECT_EQ(got->RequestList(), "mayKnow");
}

// The store keeps the chats and contacts it has read or written in memory,
// and what the chats' unread state needs from their messages. Every write of
// those tables must leave that copy as the file has it: after each step, this
// store's chat and the chat's record (contact, members, unread state), both
// read once before the step so that the step finds them known, match what a
// store opened afresh on the file reads. Each step runs alone and inside a
// transaction; messages are read before they are stored, as a batch does.
TEST_F(StoreTest, KnownChatsAndContactsFollowEveryWrite) {
  // Flattens the row into one text, so a single comparison covers all of it and a mismatch prints
  // both versions. A missing chat has a text of its own, which lets two stores agree on its
  // absence.
  auto show = [](const std::optional<threadRow>& t) {
    if (!t) return std::string("<none>");
    return t->ID + "|" + t->DVKey + "|" + std::to_string(t->Type) + "|" + t->Name + "|" + t->AvatarURL + "|" +
           t->Snippet + "|" + t->SnippetSenderID + "|" + std::to_string(t->LastActivity) + "|" +
           std::to_string(t->LastRead) + "|" + t->Folder + "|" + std::to_string(t->MuteUntil) + "|" +
           std::to_string(t->HasMoreBefore);
  };
  // Builds the record as user "self" sees it. The record draws on contacts, members and unread
  // state, so a stale copy of one of these shows up here even when the chat's own row matches.
  auto card = [](Store& s, const std::optional<threadRow>& t) {
    if (!t) return std::string("<none>");
    apiConversation c = s.Conversation(*t, "self");
    std::string out = c.name + "|" + c.avatarURL + "|" + c.snippet + "|" + std::to_string(c.unreadCount);
    for (const auto& p : c.participants) out += "|" + p.id + ":" + p.name;
    return out;
  };
  auto full = [](const std::string& id, int64_t activity, int64_t read, const std::string& name) {
    threadRow t;
    t.ID = id;
    t.Type = 1;
    t.Name = name;
    t.Snippet = "hi";
    t.SnippetSenderID = "9";
    t.LastActivity = activity;
    t.LastRead = read;
    t.Folder = "inbox";
    return t;
  };
  // A failed write, and one that makes SQLite roll the transaction back on its own.
  {
    // The triggers live in the file, so they act on the store's own writes. ABORT undoes one
    // statement and keeps the transaction open; ROLLBACK ends the whole transaction.
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("CREATE TRIGGER fail_write BEFORE INSERT ON messages WHEN NEW.text = 'fail' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                          "CREATE TRIGGER roll_back BEFORE INSERT ON messages WHEN NEW.text = 'roll back' "
                          "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END"));
  }
  // As a batch stores a message: the stored version is read first.
  auto put = [](Store& s, messageRow m) {
    (void)s.GetMessages({m.ID});
    s.PutMessage(m);
  };
  auto from = [](std::string id, int64_t ts, std::string sender, std::string oxSender = "", bool system = false) {
    messageRow m = Msg(std::move(id), "", ts, "m", std::move(sender));
    m.OXSender = std::move(oxSender);
    m.IsSystem = system;
    return m;
  };
  // Puts the message in the chat and prefixes its ID with the chat's, so the two passes over the
  // steps, for 100 and 200, do not write each other's messages.
  auto in = [](const std::string& id, messageRow m) {
    m.ThreadID = id;
    m.ID = id + "." + m.ID;
    return m;
  };
  struct step {
    const char* name;
    std::function<void(Store&, const std::string&)> run;
    // Looked at only in the pass with transactions; a step run alone has no commit whose result
    // could be checked.
    bool commitFails = false;
  };
  // The steps form one story: each starts from what the ones before left in the chat, so moving,
  // adding or removing one changes what the later ones test.
  const std::vector<step> steps = {
      {"put a new chat", [&](Store& s, const std::string& id) { s.PutThread(full(id, 100, 50, "")); }},
      {"put older times", [&](Store& s, const std::string& id) { s.PutThread(full(id, 90, 40, "A")); }},
      {"put newer times", [&](Store& s, const std::string& id) { s.PutThread(full(id, 300, 200, "")); }},
      {"no more history", [](Store& s, const std::string& id) { s.SetThreadHasMoreBefore(id, false); }},
      {"put keeps the history flag", [&](Store& s, const std::string& id) { s.PutThread(full(id, 1, 1, "")); }},
      {"bump back in time", [](Store& s, const std::string& id) { s.BumpThread(id, 10, "old", "2"); }},
      {"bump forward", [](Store& s, const std::string& id) { s.BumpThread(id, 500, "new", "2"); }},
      {"latest", [](Store& s, const std::string& id) { s.SetThreadLatest(id, 5, "x", "3"); }},
      {"snippet if empty, not empty", [](Store& s, const std::string& id) { s.SetThreadSnippetIfEmpty(id, "s"); }},
      {"snippet cleared", [](Store& s, const std::string& id) { s.SetThreadSnippet(id, "", ""); }},
      {"snippet if empty, empty", [](Store& s, const std::string& id) { s.SetThreadSnippetIfEmpty(id, "s"); }},
      {"read mark back", [](Store& s, const std::string& id) { s.SetThreadLastRead(id, 1); }},
      {"read mark forward", [](Store& s, const std::string& id) { s.SetThreadLastRead(id, 900); }},
      {"contact", [](Store& s, const std::string& id) { s.UpsertContact(id, "Ann", "a.jpg"); }},
      {"contact without name", [](Store& s, const std::string& id) { s.UpsertContact(id, "", "b.jpg"); }},
      {"contact without picture", [](Store& s, const std::string& id) { s.UpsertContact(id, "Bea", ""); }},
      {"type", [](Store& s, const std::string& id) { s.SetThreadType(id, 15); }},
      {"folder", [](Store& s, const std::string& id) { s.SetThreadFolder(id, "pending"); }},
      {"key", [](Store& s, const std::string& id) { s.SetThreadDVKey(id, "77"); }},
      {"picture", [](Store& s, const std::string& id) { s.SetThreadAvatar(id, "c.jpg"); }},
      {"mute", [](Store& s, const std::string& id) { s.SetThreadMute(id, -1); }},
      {"name", [](Store& s, const std::string& id) { s.SetThreadName(id, "Named"); }},
      {"ensure a stored chat", [](Store& s, const std::string& id) { s.EnsureThread(id, 2, "archived"); }},
      {"back in the inbox", [](Store& s, const std::string& id) { s.SetThreadFolder(id, "inbox"); }},
      {"member", [](Store& s, const std::string& id) { s.AddParticipant(id, "5", "Nick", 0); }},
      {"member gone", [](Store& s, const std::string& id) { s.RemoveParticipant(id, "5"); }},
      {"read mark of a member", [](Store& s, const std::string& id) { s.SetReadWatermark(id, "6", 3); }},
      {"message of another", [](Store& s, const std::string& id) {
         s.PutMessage(Msg(id + ".o", id, 2000, "yo", "5"));
         s.BumpThread(id, 2000, "yo", "5");
       }},
      {"edit of the newest message", [](Store& s, const std::string& id) {
         s.PutMessage(Msg(id + ".m", id, 50, "before"));
         s.EditMessage(id + ".m", "after");
       }},
      // The chat is encrypted here: only others' messages with an encrypted sender count.
      {"encrypted message of another", [&](Store& s, const std::string& id) { put(s, in(id, from("x1", 2100, "5", "5@e"))); }},
      {"own message after it", [&](Store& s, const std::string& id) { put(s, in(id, from("s1", 2150, "self"))); }},
      {"system message of another after that", [&](Store& s, const std::string& id) {
         put(s, in(id, from("y1", 2200, "5", "5@e", true)));
       }},
      {"message of another without an encrypted sender", [&](Store& s, const std::string& id) {
         put(s, in(id, from("p1", 2250, "5")));
       }},
      {"a plain chat again", [](Store& s, const std::string& id) { s.SetThreadType(id, 1); }},
      {"own message as new as the others' newest", [&](Store& s, const std::string& id) {
         // This message and the plain one of another before it both have time 2250, which tests a
         // tie between the own and the others' newest.
         put(s, in(id, from("s2", 2250, "self")));
       }},
      {"a failed message of another", [&](Store& s, const std::string& id) {
         messageRow m = in(id, from("f", 2260, "5"));
         m.Text = "fail";
         put(s, m);
       }},
      {"a write that rolls the batch back", [&](Store& s, const std::string& id) {
         // Run alone, r1 is stored before r2 fails. In a transaction r1 is undone along with r2,
         // and the copy in memory has to forget it as the file does.
         put(s, in(id, from("r1", 2270, "5")));
         messageRow m = in(id, from("r2", 2280, "5"));
         m.Text = "roll back";
         put(s, m);
       }, true},
      {"older message of another", [&](Store& s, const std::string& id) { put(s, in(id, from("o2", 1000, "5"))); }},
      {"own messages moved back in time", [&](Store& s, const std::string& id) {
         (void)s.GetMessages({id + ".s1", id + ".s2"});
         // The two times drop from 2150 to 1300 and from 2250 to 1200, so a newest own time
         // remembered from before is out of date after this step.
         s.PutMessage(in(id, from("s1", 1300, "self")));
         s.PutMessage(in(id, from("s2", 1200, "self")));
       }},
      {"the others' newest messages deleted", [&](Store& s, const std::string& id) {
         (void)s.GetMessages({id + ".o"});
         // Without these, o2 at 1000 is the newest message of another that is not a system
         // message; a remembered newest time would now belong to a deleted row.
         s.DeleteMessage(id + ".r1");
         s.DeleteMessage(id + ".o");
         s.DeleteMessage(id + ".p1");
         s.DeleteMessage(id + ".x1");
       }},
      {"the chat's messages deleted", [](Store& s, const std::string& id) { s.DeleteThreadMessages(id); }},
      {"message of another after that", [&](Store& s, const std::string& id) { put(s, in(id, from("o3", 2300, "5"))); }},
      {"records for another self", [&](Store& s, const std::string& id) {
         put(s, in(id, from("o4", 2400, "6")));
         // Built for user 6, for whom o4 is an own message. What the store keeps for this user
         // must not be taken for the state of "self", which the check after the step asks for.
         if (auto t = s.GetThread(id)) (void)s.Conversation(*t, "6");
       }},
      {"delete", [](Store& s, const std::string& id) { s.DeleteThread(id); }},
      {"update of a missing chat", [](Store& s, const std::string& id) { s.SetThreadName(id, "ghost"); }},
      {"ensure a missing chat", [](Store& s, const std::string& id) { s.EnsureThread(id, 1, ""); }},
      {"wipe", [](Store& s, const std::string&) { ASSERT_TRUE(s.Wipe()); }},
      {"put after the wipe", [&](Store& s, const std::string& id) { s.PutThread(full(id, 7, 0, "")); }},
      {"first message of the chat, own", [&](Store& s, const std::string& id) { put(s, in(id, from("n1", 8, "self"))); }},
      {"message of another before it", [&](Store& s, const std::string& id) { put(s, in(id, from("n2", 6, "5"))); }},
      {"a message moved back, then one of another before the own one", [&](Store& s, const std::string& id) {
         (void)s.GetMessages({id + ".n2", id + ".n3"});
         // n2 moves from 6 to 5, then n3 arrives at 7; both still lie before the own message at 8.
         s.PutMessage(in(id, from("n2", 5, "5")));
         s.PutMessage(in(id, from("n3", 7, "5")));
       }},
  };
  for (bool inTransaction : {false, true}) {
    const std::string id = inTransaction ? "200" : "100";
    for (const auto& st : steps) {
      SCOPED_TRACE(std::string(st.name) + (inTransaction ? " in a transaction" : ""));
      // Brings the chat and its record into memory before the step. Otherwise the read afterwards
      // could come straight from the file and hide a stale copy.
      if (auto t = store_->GetThread(id)) (void)store_->Conversation(*t, "self");
      if (inTransaction) {
        EXPECT_EQ(store_->InTransaction([&] { st.run(*store_, id); }).has_value(), !st.commitFails);
      } else {
        st.run(*store_, id);
      }
      auto mine = store_->GetThread(id);
      // A store opened for this step alone has no memory of earlier ones, so its answers stand for
      // what the file holds.
      auto file = OpenStore(path_);
      ASSERT_TRUE(file);
      auto theirs = (*file)->GetThread(id);
      EXPECT_EQ(show(mine), show(theirs));
      EXPECT_EQ(card(*store_, mine), card(**file, theirs));
    }
  }
}

// A checked transaction keeps all of its writes or none, and says which:
// a refused write, a transaction SQLite rolled back on its own and a file
// another writer holds leave nothing behind, in the file or in what the
// store answers from memory.
TEST_F(StoreTest, AtomicallyKeepsAllItsWritesOrNone) {
  {
    // The refusing trigger fails one statement and leaves the transaction open; the other one ends
    // the transaction while the callback is still running. The store has to report both as a
    // failure of the whole.
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("CREATE TRIGGER fail_write BEFORE INSERT ON messages WHEN NEW.text = 'fail' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                          "CREATE TRIGGER roll_back BEFORE INSERT ON messages WHEN NEW.text = 'roll back' "
                          "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END"));
  }
  auto message = [](const std::string& id, const std::string& text) {
    messageRow m;
    m.ID = id;
    m.ThreadID = "t-" + id;
    m.SenderID = "5";
    m.Timestamp = 1000;
    m.Text = text;
    return m;
  };
  const struct {
    const char* name;
    std::string text;  // of the second message
    bool held;         // another connection holds the file for writing
    bool kept;
    const char* error;
  } cases[] = {
      {"every write succeeds", "fine", false, true, ""},
      {"a write is refused", "fail", false, false, "refused"},
      {"SQLite rolls the transaction back", "roll back", false, false, "rolled back"},
      {"another writer holds the file", "fine", true, false, "locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first eight characters differ from case to case, which keeps the rows of one case apart
    // from those of the others.
    const std::string id = std::string(c.name).substr(0, 8);
    std::unique_ptr<platform::sql::Database> holder;
    if (c.held) {
      holder = Raw();
      // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so the store
      // cannot begin a write of its own.
      ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
    }
    bool ran = false;
    auto st = store_->Atomically([&] {
      ran = true;
      store_->EnsureThread("t-" + id, 15, "inbox");
      store_->PutMessage(message(id + "1", "first"));
      store_->PutMessage(message(id + "2", c.text));
      // Comes after the write that may fail and would succeed by itself, so its absence shows that
      // later writes are dropped too. After SQLite's own rollback no transaction is open any more,
      // and even then this key must not stay.
      store_->Set("after:" + id, "1");
    });
    // Gives up the write lock before the file is opened again for the checks.
    holder.reset();
    EXPECT_EQ(st.has_value(), c.kept);
    if (!st) {
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error));
    }
    EXPECT_EQ(ran, !c.held);  // a file held past the wait runs nothing
    auto file = OpenStore(path_);
    ASSERT_TRUE(file);
    // The same questions go to the store that ran the transaction and to a fresh one, so a
    // leftover in memory fails the case as much as a leftover in the file.
    for (Store* s : {store_.get(), file->get()}) {
      EXPECT_EQ(s->GetThread("t-" + id).has_value(), c.kept);
      EXPECT_EQ(s->GetMessage(id + "1").has_value(), c.kept);
      EXPECT_EQ(s->Get("after:" + id), c.kept ? "1" : "");
    }
  }
}

TEST_F(StoreTest, ListThreadsShowsVisibleActiveChatsNewestFirst) {
  // Activity rises from 10 to 80 in the order of insertion, so the expected list is that order
  // reversed, without the hidden chats: the archived one, types 17 and 6, and the one whose
  // activity is 0.
  store_->PutThread(Thread("inbox", 1, 10, "inbox"));
  store_->PutThread(Thread("empty-folder", 1, 20, ""));
  store_->PutThread(Thread("spam", 1, 30, "other"));
  store_->PutThread(Thread("request", 1, 40, "pending"));
  store_->PutThread(Thread("cutover", 15, 50, "e2ee_cutover"));
  store_->PutThread(Thread("archived", 1, 60, "archived"));
  store_->PutThread(Thread("type17", 17, 70, "inbox"));
  store_->PutThread(Thread("type6", 6, 80, "inbox"));
  store_->PutThread(Thread("idle", 1, 0, "inbox"));
  EXPECT_THAT(IDs(store_->ListThreads()), ElementsAre("cutover", "request", "spam", "empty-folder", "inbox"));
}

TEST_F(StoreTest, OldestRequestPicksFolderAndEncryption) {
  // pending-idle has activity 0 and has to be passed over, or it would come before pending-plain
  // at 30. Type 15 counts as encrypted here, so pending-enc answers only the encrypted question.
  store_->PutThread(Thread("spam-old", 1, 10, "other"));
  store_->PutThread(Thread("spam-new", 1, 20, "other"));
  store_->PutThread(Thread("pending-enc", 15, 5, "pending"));
  store_->PutThread(Thread("pending-plain", 1, 30, "pending"));
  store_->PutThread(Thread("pending-idle", 1, 0, "pending"));
  struct Case {
    std::string list;
    bool encrypted;
    std::pair<std::string, int64_t> want;
  };
  // A list name other than "spam" leads to the pending folder, as "anything" shows. Where no chat
  // fits, the answer is an empty ID and time 0.
  for (const auto& c : std::vector<Case>{{"spam", false, {"spam-old", 10}},
                                         {"spam", true, {"", 0}},
                                         {"mayKnow", false, {"pending-plain", 30}},
                                         {"anything", true, {"pending-enc", 5}}}) {
    EXPECT_EQ(store_->OldestRequest(c.list, c.encrypted), c.want) << c.list << c.encrypted;
  }
}

TEST_F(StoreTest, ContactsUpsertAndSearch) {
  store_->UpsertContact("a", "Alice", "http://a1");
  // An empty name or picture keeps the stored one, so this call changes the picture alone and the
  // next one the name alone.
  store_->UpsertContact("a", "", "http://a2");
  EXPECT_EQ(store_->ContactName("a"), "Alice");
  EXPECT_EQ(store_->ContactAvatarURL("a"), "http://a2");
  store_->UpsertContact("a", "Alicia", "");
  EXPECT_EQ(store_->ContactName("a"), "Alicia");
  EXPECT_EQ(store_->ContactAvatarURL("a"), "http://a2");
  EXPECT_EQ(store_->ContactName("unknown"), "");

  // Names come in pairs around a LIKE wildcard: "0%" has to find "100% Bob" and not "100x Bob",
  // and "e_c" only snake_case. The characters % and _ in a query must therefore count as
  // themselves.
  store_->UpsertContact("pct", "100% Bob", "");
  store_->UpsertContact("pct2", "100x Bob", "");
  store_->UpsertContact("und", "snake_case", "");
  store_->UpsertContact("und2", "snakeXcase", "");
  store_->UpsertContact("bs", "back\\slash", "");
  store_->UpsertContact("me", "Alice Me", "");
  store_->UpsertContact("noname", "", "");
  store_->UpsertContact("b", "bob", "");
  store_->UpsertContact("B", "BOBBY", "");

  auto ids = [&](const std::string& q, int64_t limit = 50) {
    std::vector<std::string> out;
    for (const auto& p : store_->SearchContacts(q, "me", limit)) out.push_back(p.id);
    return out;
  };
  EXPECT_THAT(ids("0%"), ElementsAre("pct"));
  EXPECT_THAT(ids("e_c"), ElementsAre("und"));
  EXPECT_THAT(ids("k\\s"), ElementsAre("bs"));
  EXPECT_THAT(ids("ALI"), ElementsAre("a"));  // not the own user
  // Sorted by name without regard to case: "100% Bob", "100x Bob", "bob", "BOBBY". The limit of 2
  // then cuts that sorted list and keeps its start.
  EXPECT_THAT(ids("bob"), ElementsAre("pct", "pct2", "b", "B"));
  EXPECT_THAT(ids("bob", 2), ElementsAre("pct", "pct2"));
  EXPECT_THAT(ids(""), ::testing::Not(::testing::Contains("noname")));
  auto found = store_->SearchContacts("alicia", "me", 50);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Alicia");
  EXPECT_EQ(found[0].avatarURL, "http://a2");
}

TEST_F(StoreTest, ParticipantsAndWatermarks) {
  store_->UpsertContact("a", "Alice", "http://a");
  store_->UpsertContact("b", "Bob", "http://b");
  store_->AddParticipant("t", "a", "Ally", 50);
  store_->AddParticipant("t", "a", "", 40);  // nickname replaced even when empty, larger mark kept
  // Bob has a nickname, so Participants names him Bobby; Alice's has just been emptied, so her
  // contact name shows again.
  store_->AddParticipant("t", "b", "Bobby", 0);
  store_->EnsureParticipant("t", "b");
  store_->EnsureParticipant("t", "x");
  store_->SetReadWatermark("t", "b", 30);
  store_->SetReadWatermark("t", "b", 20);
  store_->SetDeliveredWatermark("t", "b", 25);
  // Setting a mark for someone who is not in the chat yet adds that member, which makes four: a,
  // b, x and new.
  store_->SetDeliveredWatermark("t", "new", 9);

  std::map<std::string, participantRow> byID;
  // Collected by user ID, so the checks do not depend on the order in which members are listed.
  for (auto& p : store_->Participants("t")) byID[p.UserID] = p;
  ASSERT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID["a"].Name, "Alice");
  EXPECT_EQ(byID["a"].AvatarURL, "http://a");
  EXPECT_EQ(byID["a"].ReadWatermark, 50);
  EXPECT_EQ(byID["b"].Name, "Bobby");
  EXPECT_EQ(byID["b"].ReadWatermark, 30);
  EXPECT_EQ(byID["b"].DeliveredWatermark, 25);
  EXPECT_EQ(byID["x"].Name, "");
  EXPECT_EQ(byID["x"].AvatarURL, "");
  EXPECT_EQ(byID["new"].DeliveredWatermark, 9);

  // An empty list does not mean "remove everyone": nothing changes and the result is false. With a
  // and b to keep, x and new are removed and the result is true; the same call again finds nobody
  // to remove.
  EXPECT_FALSE(store_->KeepParticipants("t", {}));
  EXPECT_EQ(store_->Participants("t").size(), 4u);
  EXPECT_TRUE(store_->KeepParticipants("t", {"a", "b"}));
  EXPECT_FALSE(store_->KeepParticipants("t", {"a", "b"}));
  store_->RemoveParticipant("t", "b");
  ASSERT_EQ(store_->Participants("t").size(), 1u);
  EXPECT_THAT(store_->ThreadsWithParticipant("a"), ElementsAre("t"));

  // The chat takes the peer's ID, and both users become its members.
  store_->EnsureEncryptedDirectThread("peer", "me");
  auto t = store_->GetThread("peer");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type, 15);
  EXPECT_EQ(t->Folder, "inbox");
  std::vector<std::string> members;
  for (auto& p : store_->Participants("peer")) members.push_back(p.UserID);
  EXPECT_THAT(members, UnorderedElementsAre("me", "peer"));
}

TEST_F(StoreTest, DeleteThreadKeepsMessagesAndPreviewlessThreads) {
  // ThreadsWithoutPreview(1) passes over t1 for its message, t3 for its snippet and t4 for its
  // type, which leaves t2.
  store_->PutThread(Thread("t1", 1, 10));
  store_->PutThread(Thread("t2", 1, 20));
  threadRow withSnippet = Thread("t3", 1, 30);
  withSnippet.Snippet = "hi";
  store_->PutThread(withSnippet);
  store_->PutThread(Thread("t4", 2, 40));
  store_->PutMessage(Msg("m1", "t1", 1, "x"));
  EXPECT_THAT(store_->ThreadsWithoutPreview(1), ElementsAre("t2"));

  // The chat and its members go while its messages stay, so m1 can still be read without its chat.
  store_->AddParticipant("t1", "a", "", 0);
  store_->DeleteThread("t1");
  EXPECT_FALSE(store_->GetThread("t1"));
  EXPECT_THAT(store_->Participants("t1"), IsEmpty());
  EXPECT_TRUE(store_->GetMessage("m1"));
}

// ---- messages ----

TEST_F(StoreTest, PutMessageStoresEmptyListsAndReadsBack) {
  store_->PutMessage(Msg("m1", "t", 5, "hello"));
  // Looks at the raw columns: empty lists are stored as [] and not as null, while a missing reply
  // is the empty text.
  EXPECT_EQ(RawText("SELECT attachments || '|' || mentions || '|' || reply_to || '|' || status FROM messages"),
            "[]|[]||sent");
  auto m = store_->GetMessage("m1");
  ASSERT_TRUE(m);
  EXPECT_THAT(m->Attachments, IsEmpty());
  EXPECT_THAT(m->Mentions, IsEmpty());
  EXPECT_FALSE(m->ReplyTo);
  EXPECT_EQ(m->Status, "sent");

  messageRow full = Msg("m2", "t", 6, "full", "s");
  full.IsSystem = true;
  full.ReplyTo = apiReply{"m1", "u1", "hello"};
  storedAttachment a = Att("a1", "image", "");
  a.width = 10;
  // The key has a zero byte in its middle, and the length 3 is given so that the string does not
  // end there. In the JSON the bytes are written as base64, which is what lets them survive.
  a.ox = oxMediaInfo{"Ombrix Image Keys", {std::string("k\0y", 3)}, {std::string("sha")}, {}, "/path"};
  full.Attachments.push_back(a);
  full.Mentions.push_back(apiMention{1, 2, "u9"});
  full.Status = "delivered";
  full.OTID = "otid";
  full.OXChat = "chat";
  full.OXSender = "sender";
  full.IsUnsent = true;
  store_->PutMessage(full);
  // Fixes the exact stored text, field names and order included. An empty encSHA256 is written as
  // null and has to read back as empty.
  EXPECT_THAT(RawText("SELECT attachments FROM messages WHERE id = 'm2'"),
              ::testing::HasSubstr(R"("ox":{"type":"Ombrix Image Keys","key":"awB5","sha256":"c2hh","encSHA256":null,"directPath":"/path"})"));
  auto got = store_->GetMessage("m2");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsSystem);
  ASSERT_TRUE(got->ReplyTo);
  EXPECT_EQ(got->ReplyTo->text, "hello");
  ASSERT_EQ(got->Attachments.size(), 1u);
  EXPECT_EQ(got->Attachments[0].width, 10);
  ASSERT_TRUE(got->Attachments[0].ox);
  EXPECT_EQ(got->Attachments[0].ox->GetMediaKey(), std::string("k\0y", 3));
  EXPECT_EQ(got->Attachments[0].ox->GetFileSHA256(), "sha");
  EXPECT_TRUE(got->Attachments[0].ox->encSHA256.empty());
  EXPECT_FALSE(got->Attachments[0].thumbnailOX);
  ASSERT_EQ(got->Mentions.size(), 1u);
  EXPECT_EQ(got->Mentions[0].userID, "u9");
  EXPECT_EQ(got->Status, "delivered");
  EXPECT_EQ(got->OTID, "otid");
  EXPECT_EQ(got->OXChat, "chat");
  EXPECT_EQ(got->OXSender, "sender");
  EXPECT_TRUE(got->IsUnsent);
}

TEST_F(StoreTest, PutMessageKeepsEditedFlagAndReplacesTheRest) {
  messageRow m = Msg("m", "t", 5, "v1");
  m.OTID = "otid";
  store_->PutMessage(m);
  store_->EditMessage("m", "v2");
  messageRow again = Msg("m", "t2", 6, "v3", "u2");
  // The second delivery says "not edited", but the edit between the two has set the flag in the
  // row, and it has to stay. The rest follows the new row, down to the OTID, which is emptied.
  again.IsEdited = false;
  store_->PutMessage(again);
  auto got = store_->GetMessage("m");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsEdited);
  EXPECT_EQ(got->ThreadID, "t2");
  EXPECT_EQ(got->Timestamp, 6);
  EXPECT_EQ(got->Text, "v3");
  EXPECT_EQ(got->OTID, "");
}

TEST_F(StoreTest, ListMessagesPages) {
  // Stored out of order, so the ascending results must come from the query and not from the order
  // of insertion.
  for (int64_t ts : {3, 1, 2}) store_->PutMessage(Msg("m" + std::to_string(ts), "t", ts));
  store_->PutMessage(Msg("other", "t2", 2));
  struct Case {
    int64_t before, limit;
    std::vector<int64_t> want;
  };
  // Zero or less for `before` means no upper time. The bound itself is left out, so 3 gives 1 and
  // 2, and 1 gives nothing. The limit keeps the newest: 2 out of 1, 2, 3 gives 2 and 3. A limit of
  // -1 is none at all.
  for (const auto& c : std::vector<Case>{{0, 2, {2, 3}},
                                         {3, 2, {1, 2}},
                                         {-1, 10, {1, 2, 3}},
                                         {0, 0, {}},
                                         {0, -1, {1, 2, 3}},
                                         {1, 5, {}},
                                         {0, 1, {3}}}) {
    EXPECT_EQ(Times(store_->ListMessages("t", c.before, c.limit)), c.want) << c.before << "," << c.limit;
  }
  EXPECT_EQ(Times(store_->AllMessages("t")), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(store_->MessageCount("t"), 3);
  EXPECT_EQ(store_->MessageCount("none"), 0);
  EXPECT_EQ(store_->OldestMessage("t"), (std::pair<int64_t, std::string>{1, "m1"}));
  EXPECT_EQ(store_->OldestMessage("none"), (std::pair<int64_t, std::string>{0, ""}));
  // m3 is newer, at time 3, but not among the IDs, so the answer is 2; the unknown ID is passed
  // over.
  EXPECT_EQ(store_->NewestMessageTimestamp("t", {"m1", "m2", "absent"}), 2);
  EXPECT_EQ(store_->NewestMessageTimestamp("t", {}), 0);
  EXPECT_EQ(store_->NewestMessageTimestamp("t", {"absent"}), 0);
  // Only the named chat's messages count.
  EXPECT_EQ(store_->NewestMessageTimestamp("other", {"m1", "m2"}), 0);
}

TEST_F(StoreTest, OldestEncryptedMessageSkipsServiceIDsAndZeroTimes) {
  store_->PutMessage(Msg("mid.1", "t", 1));
  store_->PutMessage(Msg("zero", "t", 0));
  // Differs from "mid." in case and is therefore not skipped, which makes 2 the oldest time and
  // not 3.
  store_->PutMessage(Msg("MID.upper", "t", 2));
  store_->PutMessage(Msg("enc", "t", 3));
  EXPECT_EQ(store_->OldestEncryptedMessage("t"), 2);
  EXPECT_EQ(store_->OldestEncryptedMessage("none"), 0);
}

TEST_F(StoreTest, EditMessageHistoryAndSnippet) {
  store_->PutThread(Thread("t"));
  // The sender u1 is set here so that a check below can show that an edit changes the snippet but
  // not the snippet's sender.
  store_->SetThreadSnippet("t", "orig", "u1");
  messageRow old = Msg("old", "t", 1, "first");
  old.Mentions.push_back(apiMention{0, 1, "x"});
  store_->PutMessage(old);
  messageRow newest = Msg("new", "t", 2, "");
  store_->PutMessage(newest);

  // Not the newest: no snippet change.
  EXPECT_EQ(store_->EditMessage("old", "second"), "");
  EXPECT_EQ(store_->GetThread("t")->Snippet, "orig");
  EXPECT_EQ(store_->EditMessage("old", "second"), "");  // same text: no history entry
  EXPECT_EQ(store_->EditMessage("old", "third"), "");
  EXPECT_THAT(store_->PreviousTexts("old"), ElementsAre("first", "second"));
  auto m = store_->GetMessage("old");
  EXPECT_TRUE(m->IsEdited);
  EXPECT_THAT(m->Mentions, IsEmpty());

  // First edit of an empty text adds nothing; the newest message moves the snippet.
  EXPECT_EQ(store_->EditMessage("new", "now text"), "t");
  EXPECT_THAT(store_->PreviousTexts("new"), IsEmpty());
  EXPECT_EQ(store_->GetThread("t")->Snippet, "now text");
  EXPECT_EQ(store_->GetThread("t")->SnippetSenderID, "u1");
  // This is the newest message, yet an empty text neither moves the snippet nor returns the chat's
  // ID.
  EXPECT_EQ(store_->EditMessage("new", ""), "");
  EXPECT_EQ(store_->GetThread("t")->Snippet, "now text");

  // A tie for the newest time counts as newest.
  store_->PutMessage(Msg("tie", "t", 2, "tie"));
  EXPECT_EQ(store_->EditMessage("tie", "tie2"), "t");
  EXPECT_EQ(store_->EditMessage("absent", "x"), "");
  EXPECT_FALSE(store_->GetMessage("absent"));

  // Written straight into the key that holds a message's history, without EditMessage; text that
  // is not JSON has to read as no history.
  store_->Set("edits:bad", "{not json");
  EXPECT_THAT(store_->PreviousTexts("bad"), IsEmpty());
}

TEST_F(StoreTest, UnsendAndDelete) {
  messageRow m = Msg("m", "t", 1, "text");
  // Reply, mention and reaction are there to be kept: unsending empties the text and the
  // attachments and must leave these alone.
  m.ReplyTo = apiReply{"r", "", "quoted"};
  m.Mentions.push_back(apiMention{0, 1, "x"});
  m.Attachments.push_back(Att("a", "image", ""));
  store_->PutMessage(m);
  store_->SetReaction("m", "u", "x", 1);
  store_->UnsendMessage("m");
  auto got = store_->GetMessage("m");
  EXPECT_TRUE(got->IsUnsent);
  EXPECT_EQ(got->Text, "");
  EXPECT_THAT(got->Attachments, IsEmpty());
  EXPECT_TRUE(got->ReplyTo);
  EXPECT_EQ(got->Mentions.size(), 1u);
  EXPECT_EQ(store_->Reaction("m", "u"), "x");

  store_->PutMessage(Msg("m2", "t", 2, "a"));
  store_->EditMessage("m2", "b");
  store_->SetPinned("t", "m2", true, 5);
  store_->SetReaction("m2", "u", "y", 1);
  // Removes the chat's messages and their reactions but not the keys beside them: the edit history
  // of m2 and its pin both stay.
  store_->DeleteThreadMessages("t");
  EXPECT_EQ(store_->MessageCount("t"), 0);
  EXPECT_EQ(store_->Reaction("m2", "u"), "");
  EXPECT_THAT(store_->PreviousTexts("m2"), ElementsAre("a"));
  EXPECT_THAT(store_->PinnedMessageIDs("t"), ElementsAre("m2"));

  store_->PutMessage(Msg("m3", "t", 3, "a"));
  store_->EditMessage("m3", "b");
  store_->SetReaction("m3", "u", "z", 1);
  // Deleting a single message goes further than clearing the chat: its history key is removed as
  // well.
  store_->DeleteMessage("m3");
  EXPECT_FALSE(store_->GetMessage("m3"));
  EXPECT_EQ(store_->Reaction("m3", "u"), "");
  EXPECT_EQ(store_->Get("edits:m3"), "");
}

TEST_F(StoreTest, AttachmentPathAndPreview) {
  messageRow m = Msg("m", "t", 1);
  // Two attachments share the ID a. Only the first match is changed, so the video at the end keeps
  // an empty path.
  m.Attachments = {Att("a", "image", ""), Att("b", "file", ""), Att("a", "video", "")};
  store_->PutMessage(m);
  store_->SetAttachmentLocalPath("m", "a", "/media/a");
  store_->SetAttachmentPreviewURL("m", "b", "http://p");
  // Taken as raw text, which shows that a write for an unknown attachment leaves the column the
  // same, byte for byte.
  std::string before = RawText("SELECT attachments FROM messages");
  store_->SetAttachmentLocalPath("m", "zzz", "/nowhere");
  EXPECT_EQ(RawText("SELECT attachments FROM messages"), before);
  store_->SetAttachmentLocalPath("nomsg", "a", "/x");
  EXPECT_FALSE(store_->GetMessage("nomsg"));

  auto got = store_->GetMessage("m");
  EXPECT_EQ(got->Attachments[0].localPath, "/media/a");
  EXPECT_EQ(got->Attachments[1].previewURL, "http://p");
  EXPECT_EQ(got->Attachments[2].localPath, "");
}

// ---- reactions and pins ----

// The OTIDs of messages a transaction stored come from memory while it runs;
// they must be what the file gives once it is committed, also after a
// message of the batch is deleted or when one was stored before.
TEST_F(StoreTest, OTIDsOfABatchMatchTheFile) {
  using pairs = std::vector<std::pair<std::string, std::string>>;
  auto withOTID = [](std::string id, std::string otid) {
    messageRow m = Msg(std::move(id), "t", 10);
    m.OTID = std::move(otid);
    return m;
  };
  // Stored outside the transactions below, so the case that asks for f and d covers a message the
  // batch did not write, and still expects both in ID order.
  store_->PutMessage(withOTID("d", "od"));
  struct Case {
    const char* name;
    std::function<void()> writes;
    std::vector<std::string> asked;
    pairs want;
  };
  // The cases share one store and add up: a is stored with oa in the first and gets oa2 in the
  // second. A message whose OTID is empty, such as b, is left out of the answer.
  const std::vector<Case> cases = {
      {"all stored by the batch", [&] {
         store_->PutMessage(withOTID("c", "oc"));
         store_->PutMessage(withOTID("a", "oa"));
         store_->PutMessage(withOTID("b", ""));
       }, {"c", "a", "b"}, pairs{{"a", "oa"}, {"c", "oc"}}},
      {"stored again with another OTID", [&] { store_->PutMessage(withOTID("a", "oa2")); }, {"a"}, pairs{{"a", "oa2"}}},
      {"one deleted", [&] {
         store_->PutMessage(withOTID("e", "oe"));
         store_->PutMessage(withOTID("g", "og"));
         store_->DeleteMessage("e");
       }, {"e", "g"}, pairs{{"g", "og"}}},
      {"one stored before", [&] { store_->PutMessage(withOTID("f", "of")); }, {"f", "d"}, pairs{{"d", "od"}, {"f", "of"}}},
      {"asked twice, in order", [&] {
         store_->PutMessage(withOTID("h", "oh"));
         store_->PutMessage(withOTID("i", "oi"));
       }, {"h", "h", "i"}, pairs{{"h", "oh"}, {"i", "oi"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairs inside;
    ASSERT_TRUE(store_->InTransaction([&] {
      c.writes();
      // Asked while the transaction is open, and again after the commit below; both answers have
      // to be the expected pairs in the same order.
      inside = store_->MessageOTIDs(c.asked);
    }));
    EXPECT_EQ(inside, c.want);
    EXPECT_EQ(store_->MessageOTIDs(c.asked), c.want);
  }
}

// Messages a transaction stored are read back from what it wrote while it
// runs; each must read as the file gives it once committed: the stored JSON
// (invalid UTF-8 replaced, the in-memory thumbnail left out), the default
// status, an edited flag that stays, and later changes in the same batch.
// The rows come from memory only where the batch knows the stored edited flag,
// and only once: a second read goes to the file.
// A record whose defaults are not all empty, to check fields left out of its JSON.
struct defaultsRecord {
  // A count of 0 is left out of the JSON by kOmitEmpty, and reading that JSON back then gives this
  // 5 and not the 0.
  int64_t count = 5;
  // Has no kOmitEmpty, so a missing label is written as null, and reading that does not bring back
  // a missing label.
  std::optional<std::string> label = "x";
  std::string name;
  std::vector<std::string> tags;
  static auto JsonFields() {
    using platform::json::Field;
    using platform::json::kOmitEmpty;
    return std::tuple{Field("count", &defaultsRecord::count, kOmitEmpty),
                      Field("label", &defaultsRecord::label), Field("name", &defaultsRecord::name, kOmitEmpty),
                      Field("tags", &defaultsRecord::tags)};
  }
  bool operator==(const defaultsRecord&) const = default;
};

// ReadsBackAsIs says in advance whether a value survives JSON unchanged. Each answer is checked
// against an actual Marshal and Unmarshal, so a wrong expectation in the table fails as well.
TEST(ReadsBackAsIs, AgreesWithARoundTrip) {
  struct Case {
    const char* what;
    defaultsRecord value;
    bool want;
  };
  // The first case mixes an accented letter, a Unicode line separator and characters that some
  // JSON writers escape; all have to survive. Invalid UTF-8 does not, whether in a field of its
  // own or inside a list.
  const Case cases[] = {
      {"plain values", {7, "y", "n\u00e9\u2028<&>", {"a", "b"}}, true},
      {"omitted empty name", {7, "y", "", {}}, true},
      {"omitted count whose default is not empty", {0, "y", "n", {}}, false},
      {"null label whose default is set", {7, std::nullopt, "n", {}}, false},
      {"invalid UTF-8 in a field", {7, "y", "bad\xff", {}}, false},
      {"invalid UTF-8 in a list", {7, "y", "n", {"ok", "\xC3"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storeimpl::ReadsBackAsIs(c.value), c.want) << c.what;
    auto text = platform::json::Marshal(c.value);
    ASSERT_TRUE(text) << c.what;
    defaultsRecord back;
    ASSERT_TRUE(platform::json::Unmarshal(*text, back)) << c.what;
    EXPECT_EQ(back == c.value, c.want) << c.what;
  }
  std::optional<double> number = 1.5;
  EXPECT_FALSE(storeimpl::ReadsBackAsIs(number));  // doubles are not judged
}

// A kept write keeps a binding only when the value is the same integer or the
// empty text again; every row must come out as its own run gave it.
TEST(KeptWrite, EachRunStoresItsOwnValues) {
  auto db = platform::sql::Database::Open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, n INTEGER, flag INTEGER, a TEXT, b TEXT)"));
  struct Case {
    int64_t n;
    bool flag;
    std::string a, b;
  };
  // Each run is chosen against the one before it, since a kept binding can go wrong only in the
  // step from one run to the next. Reordering the rows would lose these transitions.
  const Case runs[] = {
      {5, false, "", "x"},   // first run: everything bound
      {5, false, "", "y"},   // same integers and empty text: kept
      {6, true, "a", ""},    // each parameter changes kind or value
      {6, true, "", ""},     // a text back to empty
      {0, false, "b", "b"},  // integers back to zero, texts non-empty
      {0, false, "", "c"},
  };
  storeimpl::KeptWrite write;
  const char* sql = "INSERT INTO t (k, n, flag, a, b) VALUES (?, ?, ?, ?, ?)";
  for (int64_t k = 0; k < static_cast<int64_t>(std::size(runs)); ++k) {
    const Case& c = runs[k];
    // Made and destroyed in each pass, so a binding kept from an earlier run that still pointed
    // into them would give freed memory or another run's text.
    std::string a = c.a, b = c.b;  // texts that are gone after the run
    ASSERT_TRUE(write.Run(**db, sql, k, c.n, c.flag, a, b)) << k;
  }
  // The first run has taken key 0, so this insert is refused although its values were bound; 9 and
  // "dup" must turn up in no row.
  ASSERT_FALSE(write.Run(**db, sql, int64_t{0}, int64_t{9}, false, std::string(), std::string("dup")));  // key taken
  auto st = (*db)->Prepare("SELECT n, flag, a, b FROM t ORDER BY k");
  ASSERT_TRUE(st);
  for (const Case& c : runs) {
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->ColumnInt64(0), c.n);
    EXPECT_EQ(st->ColumnInt64(1) != 0, c.flag);
    EXPECT_EQ(st->ColumnText(2), c.a);
    EXPECT_EQ(st->ColumnText(3), c.b);
  }
  // The rows run out exactly where the table of runs does, so the refused insert has added none.
  auto end = st->Step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // After a failed run every parameter is bound again.
  ASSERT_TRUE(write.Run(**db, sql, int64_t{10}, int64_t{0}, false, std::string(), std::string("z")));
  auto last = (*db)->Prepare("SELECT n, flag, a, b FROM t WHERE k = 10");
  ASSERT_TRUE(last);
  auto row = last->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(last->ColumnInt64(0), 0);
  EXPECT_EQ(last->ColumnText(2), "");
  EXPECT_EQ(last->ColumnText(3), "z");
}

TEST_F(StoreTest, MessagesOfABatchReadAsTheFileHasThem) {
  auto show = [](const std::vector<messageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& m : rows) {
      out.push_back(m.ID + "|" + m.ThreadID + "|" + m.SenderID + "|" + std::to_string(m.Timestamp) + "|" + m.Text +
                    "|" + std::to_string(m.IsSystem) + "|" + platform::json::Marshal(m.ReplyTo).value_or("?") + "|" +
                    platform::json::Marshal(m.Attachments).value_or("?") + "|" + m.Status + "|" +
                    std::to_string(m.IsUnsent) + "|" + std::to_string(m.IsEdited) + "|" + m.OTID + "|" + m.OXChat +
                    "|" + m.OXSender + "|" + platform::json::Marshal(m.Mentions).value_or("?"));
      // Added by hand, because the thumbnail is not part of the JSON compared above; a copy in
      // memory that still had it would otherwise go unnoticed.
      for (const auto& a : m.Attachments) out.back() += "|thumb:" + a.embeddedThumbnail;
    }
    // Rows from memory come before those read from the file, so the two sides can differ in order;
    // only the content is compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Stored as edited before the transactions, so that the cases storing e again without the flag
  // have an earlier one to keep.
  messageRow edited = Msg("e", "t", 1, "edited before");
  edited.IsEdited = true;
  store_->PutMessage(edited);

  // Bytes that are not valid UTF-8 sit in the text, in the reply and in an attachment's title, so
  // a plain column and the JSON columns are both tested.
  messageRow odd = Msg("odd", "t", 2, "bad \xFF byte", "s");
  odd.ReplyTo = apiReply{"e", "", "bad \xC3"};
  storedAttachment a = Att("a1", "image", "");
  a.title = "caf\xE9";
  a.embeddedThumbnail = "in memory only";
  odd.Attachments.push_back(a);
  odd.Mentions.push_back(apiMention{0, 3, ""});
  messageRow clean = Msg("c", "t", 9, "clean");  // everything in it reads back as written
  storedAttachment v = Att("v1", "video", "https://cdn.example/v.mp4");
  v.width = 640;
  v.embeddedThumbnail = "in memory only";
  clean.Attachments = {v, Att("i1", "image", "")};
  messageRow again = Msg("e", "t", 1, "delivered again");  // not edited this time
  again.Status = "delivered";
  struct Case {
    const char* name;
    std::function<void()> writes;
    std::vector<std::string> asked;
  };
  // The cases share one store and run in order; the fifth, for instance, asks for the message odd
  // that the first has stored.
  const std::vector<Case> cases = {
      {"odd contents", [&] { store_->PutMessage(odd); }, {"odd"}},
      {"clean contents, read first", [&] {
         (void)store_->GetMessages({"c"});
         store_->PutMessage(clean);
       }, {"c"}},
      {"edited stays", [&] { store_->PutMessage(again); }, {"e"}},
      {"edited stays, read first", [&] {
         (void)store_->GetMessages({"e", "p"});  // as a batch reads its messages before storing them
         store_->PutMessage(again);
         store_->PutMessage(Msg("p", "t", 8, "new after the read"));
       }, {"e", "p"}},
      {"with one stored before", [&] { store_->PutMessage(Msg("n", "t", 3, "new")); }, {"n", "odd", "missing"}},
      {"unsent in the batch", [&] {
         // The row written here is outdated by the unsending that follows in the same transaction,
         // so the read must not give the first text or an unset flag.
         store_->PutMessage(Msg("u", "t", 4, "gone"));
         store_->UnsendMessage("u");
       }, {"u"}},
      {"edited in the batch", [&] {
         store_->PutMessage(Msg("x", "t", 5, "first"));
         store_->EditMessage("x", "second");
       }, {"x"}},
      {"deleted in the batch", [&] {
         store_->PutMessage(Msg("y", "t", 6, "y"));
         store_->PutMessage(Msg("z", "t", 7, "z"));
         store_->DeleteMessage("y");
       }, {"y", "z"}},
      {"read twice in the batch", [&] {
         (void)store_->GetMessages({"c", "r"});
         store_->PutMessage(clean);
         store_->PutMessage(Msg("r", "t", 10, "read again"));
         // The first read may take the rows from memory and hands them over, so the second has to
         // get them from the file. c is asked for twice and must still come once.
         auto first = store_->GetMessages({"c", "r", "c"});
         EXPECT_EQ(show(first), show(store_->GetMessages({"c", "r"})));
       }, {"c", "r", "c"}},
      {"attachment path in the batch", [&] {
         store_->PutMessage(odd);
         store_->SetAttachmentLocalPath("odd", "a1", "/tmp/f");
       }, {"odd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<messageRow> inside;
    ASSERT_TRUE(store_->InTransaction([&] {
      c.writes();
      inside = store_->GetMessages(c.asked);
    }));
    // The transaction is committed by now, so a new store sees its rows and gives the answer to
    // compare with.
    auto file = OpenStore(path_);
    ASSERT_TRUE(file);
    EXPECT_EQ(show(inside), show((*file)->GetMessages(c.asked)));
  }
}

// Reactions a transaction wrote to messages that had none are known in full
// while it runs; they must read as the file gives them once committed.
TEST_F(StoreTest, ReactionsOfABatchReadAsTheFileHasThem) {
  // The map sorts by message, but within one message the list's own order goes into the text, so a
  // difference in the order of senders fails the test.
  auto show = [](const std::map<std::string, std::vector<apiReaction>>& all) {
    std::string out;
    for (const auto& [id, list] : all) {
      for (const auto& r : list) out += id + ":" + r.senderID + "=" + r.emoji + "@" + std::to_string(r.timestamp) + " ";
    }
    return out;
  };
  // Stored before the transactions: the one that later adds v's reaction has written only part of
  // this message's list and must still give both.
  store_->SetReaction("old", "u", "x", 5);
  struct Case {
    const char* name;
    std::function<void()> writes;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"first reactions", [&] {
         // u2 reacts before u1, so the order of writing differs from the order of senders and
         // cannot be mistaken for it.
         store_->SetReaction("m", "u2", "\u2764", 10);
         store_->SetReaction("m", "u1", "b", 11);
       }, {"m"}},
      {"changed without a time, then removed", [&] {
         store_->SetReaction("n", "u1", "a", 20);
         // The time 0 has to leave 20 in place while the emoji changes to c. u2's reaction is then
         // added and removed, which leaves u1 alone in the list.
         store_->SetReaction("n", "u1", "c", 0);
         store_->SetReaction("n", "u2", "d", 21);
         store_->SetReaction("n", "u2", "", 0);
       }, {"n", "m"}},
      {"message with reactions before", [&] { store_->SetReaction("old", "v", "y", 6); }, {"old"}},
      {"message deleted", [&] {
         store_->SetReaction("gone", "u", "z", 7);
         store_->DeleteMessage("gone");
         store_->SetReaction("kept", "u", "z", 8);
       }, {"gone", "kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string inside;
    ASSERT_TRUE(store_->InTransaction([&] {
      c.writes();
      inside = show(store_->Reactions(c.asked));
    }));
    auto file = OpenStore(path_);
    ASSERT_TRUE(file);
    EXPECT_EQ(inside, show((*file)->Reactions(c.asked)));
  }
}

TEST_F(StoreTest, ReactionsKeepTimesAndGetEmojiPresentation) {
  store_->SetReaction("m", "u", "a", 100);
  store_->SetReaction("m", "u", "b", 0);
  auto r = store_->Reactions({"m"});
  ASSERT_EQ(r["m"].size(), 1u);
  EXPECT_EQ(r["m"][0].emoji, "b");
  EXPECT_EQ(r["m"][0].timestamp, 100);
  store_->SetReaction("m", "u", "", 0);
  EXPECT_EQ(store_->Reaction("m", "u"), "");
  EXPECT_THAT(store_->Reactions({}), IsEmpty());

  struct Case {
    std::string stored, shown;
  };
  // Tests both sides of the range: U+3299 gets the selector, U+3300 and U+1FFF do not. An emoji
  // that has it already gets no second one, and "ab" is more than one character.
  std::vector<Case> cases = {
      {"\u2764", "\u2764\uFE0F"},
      {"\u2764\uFE0F", "\u2764\uFE0F"},
      {"\U0001F44D", "\U0001F44D"},
      {"\u3299", "\u3299\uFE0F"},
      {"\u3300", "\u3300"},
      {"\u1FFF", "\u1FFF"},
      {"ab", "ab"},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    ids.push_back("r" + std::to_string(i));
    store_->SetReaction(ids.back(), "u", cases[i].stored, 1);
  }
  auto all = store_->Reactions(ids);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(all[ids[i]].size(), 1u);
    EXPECT_EQ(all[ids[i]][0].emoji, cases[i].shown) << i;
    // The selector is added on the way out of Reactions; Reaction still gives the text as it was
    // stored.
    EXPECT_EQ(store_->Reaction(ids[i], "u"), cases[i].stored) << i;
  }
}

TEST_F(StoreTest, ReactionsOfManyMessages) {
  std::vector<std::string> ids;
  // The reactions sit on the first and the last of 1200 IDs, so a read in chunks that stopped
  // early or mixed up positions would miss one. IDs without reactions get no entry, which makes
  // the size 2.
  for (int i = 0; i < 1200; ++i) ids.push_back("m" + std::to_string(i));
  store_->SetReaction("m0", "u", "x", 1);
  store_->SetReaction("m1199", "u", "y", 1);
  store_->SetReaction("m1199", "v", "z", 1);
  auto r = store_->Reactions(ids);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["m1199"].size(), 2u);
}

TEST_F(StoreTest, PinsNewestFirst) {
  // A clock under the test's control, so that the exact time given to a pin that comes without one
  // can be checked.
  auto clock = std::make_shared<platform::FakeClock>();
  store_->SetClock(clock);
  store_->SetPinned("t", "A", true, 9);
  store_->SetPinned("t", "B", true, 5);
  EXPECT_THAT(store_->PinnedMessageIDs("t"), ElementsAre("A", "B"));
  store_->SetPinned("t", "C", true, 5);  // equal times keep their order
  EXPECT_THAT(store_->PinnedMessageIDs("t"), ElementsAre("A", "B", "C"));
  // C is pinned already. The 0 stands for the clock's present time, so C moves to the front, and
  // three entries show that no second one was added for it.
  store_->SetPinned("t", "C", true, 0);
  auto entries = storeTestPeer::pinnedEntries(*store_, "t");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "C");
  EXPECT_EQ(entries[0].ts, clock->NowMillis());
  EXPECT_EQ(store_->Get("pinned:t"), R"([{"id":"C","ts":)" + std::to_string(clock->NowMillis()) +
                                         R"(},{"id":"A","ts":9},{"id":"B","ts":5}])");

  store_->SetPinned("t", "A", false, 0);
  store_->SetPinned("t", "absent", false, 0);
  EXPECT_THAT(store_->PinnedMessageIDs("t"), ElementsAre("C", "B"));
  // When the last pin goes, the key itself is removed and not left holding an empty list, as the
  // raw count shows.
  store_->SetPinned("t", "B", false, 0);
  store_->SetPinned("t", "C", false, 0);
  EXPECT_EQ(RawText("SELECT count(*) FROM kv WHERE key = 'pinned:t'"), "0");

  store_->SetPinned("t", "X", true, 1);
  store_->SetPinned("t", "Y", true, 2);
  // Returns the IDs it removed, newest first: Y with time 2 before X with time 1.
  EXPECT_THAT(store_->ClearPinned("t"), ElementsAre("Y", "X"));
  EXPECT_EQ(RawText("SELECT count(*) FROM kv WHERE key = 'pinned:t'"), "0");
  EXPECT_THAT(store_->ClearPinned("t"), IsEmpty());

  store_->Set("pinned:bad", "[{");
  EXPECT_THAT(store_->PinnedMessageIDs("bad"), IsEmpty());
}

// Two writers doing read-modify-write on the same key must not lose updates.
TEST_F(StoreTest, ConcurrentPinsAndEditsLoseNothing) {
  constexpr int kPerThread = 100;
  store_->PutMessage(Msg("m", "t", 1, "start"));
  auto worker = [&](const std::string& name) {
    // Each thread writes texts of its own, a0 to a99 and b0 to b99, so every edit changes the text
    // and adds one entry to the history.
    for (int i = 0; i < kPerThread; ++i) {
      // The times start at 1, since 0 would stand for the present time.
      store_->SetPinned("t", name + std::to_string(i), true, 1 + i);
      store_->EditMessage("m", name + std::to_string(i));
    }
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(store_->PinnedMessageIDs("t").size(), 2u * kPerThread);
  auto history = store_->PreviousTexts("m");
  EXPECT_EQ(history.size(), 2u * kPerThread);  // "start" plus every edit but the last
  EXPECT_EQ(history.front(), "start");
  // If two edits had started from the same old text, the history would hold that text twice and
  // the set would be smaller than the list.
  std::set<std::string> distinct(history.begin(), history.end());
  EXPECT_EQ(distinct.size(), history.size());
}

}  // namespace
}  // namespace core
