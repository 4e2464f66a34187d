/*
 * Feeds hand-built tables of sync rows to a core's handleTable and checks what comes out: rows in
 * the store, events and log records. A test seeds the store through the callback given to
 * SyncCore, fills a table with AddRow and hands it over as one batch. Where events matter, Mark is
 * taken just before the batch, so that EventsSince leaves out what came earlier. Several tests
 * turn on the mapping from a thread key to a chat ID, which is stored under "map:" and also cached
 * in memory, so both copies must agree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "platform/sql/sql.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using testing::AddRow;
using testing::FullThread;
using testing::Member;
using testing::NewTable;
using testing::SyncCore;

void Typing(parlox::table::KSTable& t, int64_t key) {
  AddRow(t, t.KSUpdateTypingIndicator, [&](auto& r) {
    r.ThreadKey = key;
    r.SenderId = 7;
    r.IsTyping = true;
  });
}

// Seven rows give six events: removals first, then typing, then the results of pending sends, then
// the changed chat. The failed task without an OTID adds none, while the mapping row accounts for
// the removal of "100" and shares the final "thread" event of "200" with the rename.
TEST(HandleTable, EventsOfOneBatchComeInTheFixedOrder) {
  SyncCore c([](Store& s) {
    s.EnsureThread("100", 1, "inbox");
    s.EnsureThread("300", 1, "inbox");
  });
  // The pending sends are registered under "200", the ID the chat has only after the batch's
  // mapping, so their events carry that ID.
  c.peer().addPending("o1", "200", "pending:o1");
  c.peer().addPending("o2", "200", "pending:o2");
  size_t from = c.Mark();

  auto t = NewTable();
  // Listed in the reverse of the order their events must take.
  AddRow(*t, t->KSHandleFailedTask, [](auto& r) { r.Message = "no OTID: ignored"; });
  AddRow(*t, t->KSHandleFailedTask, [](auto& r) {
    r.OTID = "o2";
    r.Message = "failed";
  });
  AddRow(*t, t->KSReplaceOptimsiticMessage, [](auto& r) {
    r.OfflineThreadingId = "o1";
    r.MessageId = "mid.1";
  });
  Typing(*t, 100);  // keyed by the plain key, it lands on the mapped chat
  AddRow(*t, t->KSSyncUpdateThreadName, [](auto& r) {
    r.ThreadKey = 100;
    r.ThreadName = "Mapped";
  });
  AddRow(*t, t->KSDeleteThread, [](auto& r) { r.ThreadKey = 300; });
  // Maps key 100 to chat 200. Though added last, it governs the typing and rename rows of key 100
  // above, which must come out under "200".
  AddRow(*t, t->KSUpdateThreadAuthorityAndMappingWithOTIDFromJID, [](auto& r) {
    r.ThreadKey = 100;
    r.ThreadJID = 200;
  });
  c.peer().handleTable(t);

  auto ev = c.EventsSince(from);
  // A fatal check, because the lines below index up to ev[5].
  ASSERT_EQ(ev.size(), 6u) << ::testing::PrintToString(ev);
  EXPECT_EQ(ev[0], R"("threadRemoved","data":{"threadID":"100"}})");
  EXPECT_EQ(ev[1], R"("threadRemoved","data":{"threadID":"300"}})");
  EXPECT_EQ(ev[2], R"("typing","data":{"threadID":"200","senderID":"7","isTyping":true}})");
  EXPECT_EQ(ev[3], R"("pendingResolved","data":{"threadID":"200","pendingID":"pending:o1","messageID":"mid.1"}})");
  EXPECT_EQ(ev[4], R"("pendingResolved","data":{"threadID":"200","pendingID":"pending:o2","error":"failed"}})");
  // Only the start is compared, which leaves the chat's other fields out of this test.
  EXPECT_TRUE(ev[5].starts_with(R"("thread","data":{"id":"200","name":"Mapped")")) << ev[5];

  // The failed send was dropped, the resolved one kept for its message row.
  from = c.Mark();
  auto again = NewTable();
  AddRow(*again, again->KSHandleFailedTask, [](auto& r) {
    r.OTID = "o2";
    r.Message = "failed";
  });
  AddRow(*again, again->KSReplaceOptimsiticMessage, [](auto& r) {
    r.OfflineThreadingId = "o1";
    r.MessageId = "mid.1";
  });
  c.peer().handleTable(again);
  ev = c.EventsSince(from);
  // Of the same two outcomes sent again, "o2" is no longer known and stays silent, so the single
  // event belongs to "o1".
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].starts_with(R"("pendingResolved","data":{"threadID":"200","pendingID":"pending:o1")"));

  // An empty batch emits nothing.
  from = c.Mark();
  c.peer().handleTable(NewTable());
  EXPECT_TRUE(c.EventsSince(from).empty());
}

// Checks that log text written in several portions during a batch loses, repeats, splits or
// reorders no record.
TEST(HandleTable, ABatchsRecordsAllReachTheLogFile) {
  SyncCore c;
  const std::string before = c.Log();
  auto t = NewTable();
  // One "Chat moved to the archive" record per row: together they pass the
  // bound on the text a batch holds back, so some go out during the batch, the
  // rest at its end.
  constexpr int kThreads = 800;
  for (int i = 0; i < kThreads; ++i) {
    FullThread(*t, 1000 + i, 1, "inbox");
    AddRow(*t, t->KSMoveThreadToArchivedFolder, [&](auto& r) { r.ThreadKey = 1000 + i; });
  }
  c.peer().handleTable(t);

  const std::string log = c.Log();
  // The old log must be an untouched prefix; otherwise cutting off before.size() characters below
  // would not isolate the batch's own records.
  ASSERT_TRUE(log.starts_with(before));
  std::vector<std::string> themed;
  bool summary = false;
  std::istringstream added(log.substr(before.size()));
  for (std::string line; std::getline(added, line);) {
    // A record cut in two at a portion's edge would fail here, since each line must open and close
    // as one JSON object.
    ASSERT_TRUE(line.starts_with(R"({"level":")") && line.ends_with("}")) << line;
    if (line.find(R"("message":"KS table")") != std::string::npos) {
      // Finding the summary after a chat's record has been collected means that held-back text was
      // written ahead of it.
      EXPECT_TRUE(themed.empty()) << "the summary comes first";
      summary = true;
    }
    if (line.find(R"("message":"Chat moved to the archive")") == std::string::npos) continue;
    const std::string key = R"("thread_id":")";
    size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    // Steps past the opening quote of the value, so that for "thread_id":"1000" the text up to the
    // next quote is 1000.
    at += key.size();
    themed.push_back(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_TRUE(summary);
  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) want.push_back(std::to_string(1000 + i));
  // Comparing whole lists catches a lost, doubled or misplaced record at once: the keys must run
  // from 1000 to 1799 in row order.
  EXPECT_EQ(themed, want);
  EXPECT_TRUE(log.ends_with("\n"));
}

// A key whose JID differs is stored as a mapping, and its chat is kept under the JID with the key
// in DVKey. A second core over the same files must then resolve the key from the database alone.
TEST(HandleTable, MappingSurvivesARestart) {
  SyncCore c;
  auto t = NewTable();
  AddRow(*t, t->KSVerifyHybridThreadExists, [](auto& r) {
    r.ThreadKey = 100;
    r.ThreadJID = 200;
  });
  AddRow(*t, t->KSVerifyHybridThreadExists, [](auto& r) {  // key equal to number: nothing deleted
    r.ThreadKey = 500;
    r.ThreadJID = 500;
    r.ThreadType.value = 16;
  });
  c.peer().handleTable(t);
  EXPECT_EQ(c.store().Get("map:100"), "200");
  auto mapped = c.store().GetThread("200");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Type, 15);  // no type reported
  EXPECT_EQ(mapped->DVKey, "100");
  auto same = c.store().GetThread("500");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Type, 16);

  // A new core over the same database starts with an empty mapping cache.
  c.core.reset();
  CoreDeps deps;
  // With no client to be had, the answers below can't come from the service.
  deps.protocolClients = [](auto, auto) -> platform::Result<std::shared_ptr<ProtocolClient>> {
    return platform::Fail("no network in tests");
  };
  deps.clock = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point{}, false);
  deps.logLevel = platform::log::Level::kDebug;  // tests read the sync's debug lines
  // Reuses the first core's directory, and with it the database. The events go to the same
  // capture, which c keeps alive until the end of the test.
  auto fresh = Core::NewCore(c.dir.str(), c.capture.emitter(), std::move(deps));
  platform::Event ready;
  fresh->Start(ready);
  CoreTestPeer peer(*fresh);
  // Key 100 is found in the stored mapping; key 101 has none and falls back to its own digits. The
  // way back, from chat "200" to key 100, works too.
  EXPECT_EQ(peer.threadID(100), "200");
  EXPECT_EQ(peer.threadID(101), "101");
  EXPECT_EQ(peer.dvThreadKey("200"), 100);
  auto rename = NewTable();
  AddRow(*rename, rename->KSSyncUpdateThreadName, [](auto& r) {
    r.ThreadKey = 100;
    r.ThreadName = "After restart";
  });
  peer.handleTable(rename);
  EXPECT_EQ(peer.store()->GetThread("200")->Name, "After restart");
  // A rename that missed the mapping could have created or named a chat "100" instead.
  EXPECT_FALSE(peer.store()->GetThread("100"));
  // Forgetting the account forgets the mappings too.
  peer.forgetAccount();
  // The lookup above has already resolved key 100 in this core, so forgetting must clear the
  // memory as well as the store for the key to fall back to itself.
  EXPECT_EQ(peer.threadID(100), "100");
}

// A batch whose commit fails leaves no mapping behind, in the file or in
// memory: the key's later rows go to the chat the file says, now and after a
// restart alike.
TEST(HandleTable, AFailedCommitLeavesNoThreadMapping) {
  SyncCore c([](Store& s) { s.EnsureThread("100", 1, "inbox"); });
  {
    // A second connection to the core's own database file plants the trigger; the inner scope
    // closes it before the batch runs.
    auto raw = platform::sql::Database::Open((c.dir.path() / "app.db").string());
    ASSERT_TRUE(raw);
    // RAISE(ROLLBACK) undoes the whole open transaction and not just the one insert, so the
    // mapping written earlier in the batch goes too. The WHEN clause limits this to messages with
    // that exact text.
    ASSERT_TRUE((*raw)->Exec("CREATE TRIGGER roll_back BEFORE INSERT ON messages WHEN NEW.text = 'roll back' "
                             "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END"));
  }
  auto t = NewTable();
  AddRow(*t, t->KSVerifyHybridThreadExists, [](auto& r) {
    r.ThreadKey = 100;
    r.ThreadJID = 200;
  });
  AddRow(*t, t->KSInsertMessage, [](auto& r) {
    r.MessageId = "m1";
    r.ThreadKey = 100;
    r.TimestampMs = 50;
    r.SenderId = 7;
    r.Text = "roll back";
  });
  c.peer().handleTable(t);
  // Without the failed commit the checks below would prove nothing, so the test stops here if it
  // didn't happen.
  ASSERT_NE(c.Log().find("Failed to commit table batch"), std::string::npos);
  EXPECT_EQ(c.store().Get("map:100"), "");

  // Reuses key 100 in a batch that can commit. A mapping left in memory would send the name to
  // "200", although the file knows no such chat.
  auto rename = NewTable();
  AddRow(*rename, rename->KSSyncUpdateThreadName, [](auto& r) {
    r.ThreadKey = 100;
    r.ThreadName = "Same key";
  });
  c.peer().handleTable(rename);
  EXPECT_EQ(c.peer().threadID(100), "100");
  ASSERT_TRUE(c.store().GetThread("100"));
  EXPECT_EQ(c.store().GetThread("100")->Name, "Same key");
  EXPECT_FALSE(c.store().GetThread("200"));
}

// A chat without a stored key gets the number in its ID, whether or not it has a row; an ID that
// is no number gives 0.
TEST(HandleTable, ThreadKeysOfChats) {
  SyncCore c([](Store& s) {
    s.EnsureThread("900", 15, "inbox");
    s.EnsureThread("abc", 15, "inbox");
  });
  EXPECT_EQ(c.peer().dvThreadKey("900"), 900);  // encrypted, no stored key
  EXPECT_EQ(c.peer().dvThreadKey("abc"), 0);
  EXPECT_EQ(c.peer().dvThreadKey("77"), 77);  // not stored
}

// Types 15 and 16 are the encrypted one-to-one and group chats. A plain type reported for one of
// them is ignored, but a change from 15 to 16 is accepted. The cut-over folder turns a plain type
// 1 into 15 and leaves a group, type 2, as it is.
TEST(HandleTable, ThreadTypeRules) {
  struct Case {
    const char* name;
    int64_t stored;  // 0: no stored row
    int64_t type;
    const char* folder;
    int64_t want;
  };
  for (const auto& tc : std::vector<Case>{
           {"plain chat in the cut-over folder", 0, 1, "e2ee_cutover", 15},
           {"group in the cut-over folder", 0, 2, "e2ee_cutover", 2},
           {"encrypted one-to-one stays", 15, 1, "inbox", 15},
           {"encrypted group stays", 16, 1, "inbox", 16},
           {"encrypted to encrypted", 15, 16, "inbox", 16},
           {"plain type changes", 1, 2, "inbox", 2},
       }) {
    // A new core for each case, because all of them use chat "10" and a stored type affects the
    // outcome.
    SyncCore c([&](Store& s) {
      if (tc.stored) s.EnsureThread("10", tc.stored, "inbox");
    });
    auto t = NewTable();
    FullThread(*t, 10, tc.type, tc.folder);
    c.peer().handleTable(t);
    auto row = c.store().GetThread("10");
    ASSERT_TRUE(row) << tc.name;
    EXPECT_EQ(row->Type, tc.want) << tc.name;
    EXPECT_EQ(row->Folder, tc.folder) << tc.name;
  }
  // The move to the cut-over folder changes the type only.
  SyncCore c([](Store& s) { s.EnsureThread("11", 1, "archived"); });
  auto t = NewTable();
  AddRow(*t, t->KSMoveThreadToE2EECutoverFolder, [](auto& r) { r.ThreadKey = 11; });
  c.peer().handleTable(t);
  EXPECT_EQ(c.store().GetThread("11")->Type, 15);
  EXPECT_EQ(c.store().GetThread("11")->Folder, "archived");
}

// A synced member list counts as complete only if the user, 42, is in it. Then stored members it
// lacks are removed: {1, 2, 3, 42} synced with {42, 2} leaves 2 and 42. A list without the user
// only adds: {1, 5} brings in 5 and removes nobody.
TEST(HandleTable, MemberSyncNeedsTheUserInTheList) {
  auto members = [](SyncCore& c, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& p : c.store().Participants(id)) out.push_back(p.UserID);
    // Sorts as text, which makes the store's order irrelevant and puts "42" before "5" in the
    // expected lists.
    std::sort(out.begin(), out.end());
    return out;
  };
  SyncCore c([](Store& s) {
    for (const char* id : {"42", "1", "2", "3"}) {
      s.EnsureParticipant("10", id);
      s.EnsureParticipant("20", id);
    }
  });
  auto t = NewTable();
  FullThread(*t, 10, 2, "inbox");
  FullThread(*t, 20, 2, "inbox");
  for (int64_t id : {42, 2}) Member(*t, 10, id);
  for (int64_t id : {1, 5}) Member(*t, 20, id);  // without the user: a partial list
  c.peer().handleTable(t);
  EXPECT_THAT(members(c, "10"), ElementsAre("2", "42"));
  EXPECT_THAT(members(c, "20"), ElementsAre("1", "2", "3", "42", "5"));
  EXPECT_NE(c.Log().find("Removed members missing from the synced member list"), std::string::npos);
}

// Archiving a chat is announced as its removal, yet its row stays, so the move back can announce
// it as a chat again.
TEST(HandleTable, MovesBetweenInboxAndArchive) {
  SyncCore c([](Store& s) {
    s.EnsureThread("10", 2, "inbox");
    s.EnsureThread("20", 2, "inbox");
  });
  size_t from = c.Mark();
  auto t = NewTable();
  AddRow(*t, t->KSMoveThreadToArchivedFolder, [](auto& r) { r.ThreadKey = 10; });
  c.peer().handleTable(t);
  EXPECT_THAT(c.EventsSince(from), ElementsAre(R"("threadRemoved","data":{"threadID":"10"}})"));

  from = c.Mark();
  t = NewTable();
  AddRow(*t, t->KSMoveThreadToInboxAndUpdateParent, [](auto& r) { r.ThreadKey = 10; });
  AddRow(*t, t->KSMoveThreadToInboxAndUpdateParent, [](auto& r) { r.ThreadKey = 20; });  // not archived
  AddRow(*t, t->KSMoveThreadToInboxAndUpdateParent, [](auto& r) { r.ThreadKey = 30; });  // not stored
  c.peer().handleTable(t);
  auto ev = c.EventsSince(from);
  // Three rows give one event: a chat already in the inbox has not moved, and a chat without a row
  // is not created by the move.
  ASSERT_EQ(ev.size(), 1u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[0].starts_with(R"("thread","data":{"id":"10")"));
  EXPECT_EQ(c.store().GetThread("10")->Folder, "inbox");
}

// Rows that carry partial data must not wipe what is stored, and a plain update must not create a
// chat.
TEST(HandleTable, ContactsAndPlainUpdates) {
  SyncCore c([](Store& s) { s.UpsertContact("5", "Old", "http://old"); });
  auto t = NewTable();
  AddRow(*t, t->KSDeleteThenInsertContact, [](auto& r) {
    r.Id = 5;
    r.Name = "New";
  });
  AddRow(*t, t->KSVerifyContactRowExists, [](auto& r) {
    r.ContactId = 6;
    r.Name = "Six";
    r.ProfilePictureUrl = "http://six";
  });
  AddRow(*t, t->KSVerifyThreadExists, [](auto& r) {
    r.ThreadKey = 8;
    r.ThreadType.value = 2;
  });
  AddRow(*t, t->KSUpdateThreadMuteSetting, [](auto& r) {
    r.ThreadKey = 9;  // no row: stays absent
    r.MuteExpireTimeMS = -1;
  });
  c.peer().handleTable(t);
  EXPECT_EQ(c.store().ContactName("5"), "New");
  // The replacing row has no picture address, so the old one outlives the new name.
  EXPECT_EQ(c.store().ContactAvatarURL("5"), "http://old");
  EXPECT_EQ(c.store().ContactAvatarURL("6"), "http://six");
  // The row named no folder; a chat created this way starts in the inbox.
  EXPECT_EQ(c.store().GetThread("8")->Folder, "inbox");
  EXPECT_FALSE(c.store().GetThread("9"));
}

}  // namespace
}  // namespace core
