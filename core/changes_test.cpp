#include <gtest/gtest.h>

#include <set>

#include "core/changes.h"
#include "core/store.h"
#include "core/testutil_test.h"

using core::changeSet;
using core::testing::StartedCore;

namespace {

std::vector<std::string> Events(const std::vector<std::string>& all, size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

class Changes : public ::testing::Test {
 protected:
  StartedCore c;
  core::Store* store = nullptr;
  void SetUp() override {
    c.capture.WaitFor(1);
    store = c.peer().store();
    ASSERT_NE(store, nullptr);
  }
  void PutThread(const std::string& id, const std::string& folder = "inbox") {
    core::threadRow t;
    t.ID = id;
    t.Name = "Chat " + id;
    t.Folder = folder;
    t.LastActivity = 1000;
    store->PutThread(t);
  }
  void PutMessage(const std::string& id, const std::string& threadID, int64_t ts, const std::string& otid = "") {
    core::messageRow m;
    m.ID = id;
    m.ThreadID = threadID;
    m.SenderID = "42";
    m.Timestamp = ts;
    m.Text = "text " + id;
    m.OTID = otid;
    store->PutMessage(m);
  }
  size_t Mark() { return c.Mark(); }
  std::vector<std::string> Since(size_t mark, size_t n) { return Events(c.capture.WaitFor(mark + n), mark); }
};

TEST_F(Changes, ChatEventsComeFirstAndHiddenChatsAreRemoved) {
  PutThread("1");
  PutThread("2", "archived");
  PutMessage("mid.a", "1", 100);
  PutMessage("mid.b", "1", 200);
  PutMessage("mid.c", "1", 300);
  changeSet cs;
  cs.message("mid.a");
  cs.thread("1");
  cs.message("mid.b");
  cs.thread("2");
  cs.message("mid.c");
  cs.message("mid.gone");  // not stored: no event
  cs.thread("404");
  size_t mark = Mark();
  c.peer().flush(cs);
  auto ev = Since(mark, 5);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_TRUE(ev[0].starts_with(R"({"type":"event","event":"thread","data":{"id":"1")")) << ev[0];
  EXPECT_EQ(ev[1], R"({"type":"event","event":"threadRemoved","data":{"threadID":"2"}})");
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(ev[i].starts_with(R"({"type":"event","event":"message",)")) << ev[i];
  EXPECT_EQ(ev[2].find("pendingID"), std::string::npos);
}

TEST_F(Changes, PendingSendLifecycle) {
  PutThread("1");
  c.peer().addPending("777", "1", "pending:777");
  size_t mark = Mark();
  c.peer().resolvePending("777", "mid.x", "");
  EXPECT_EQ(Since(mark, 1).at(0),
            R"({"type":"event","event":"pendingResolved","data":{"threadID":"1","pendingID":"pending:777","messageID":"mid.x"}})");

  PutMessage("mid.x", "1", 100, "777");
  changeSet cs;
  cs.message("mid.x");
  mark = Mark();
  c.peer().flushWithPending(cs);
  auto msg = Since(mark, 1).at(0);
  EXPECT_NE(msg.find(R"("pendingID":"pending:777")"), std::string::npos) << msg;

  // The entry is gone: a second resolution says nothing.
  mark = Mark();
  c.peer().resolvePending("777", "mid.x", "");
  c.peer().addPending("888", "1", "pending:888");
  c.peer().resolvePending("888", "", "send failed");
  auto ev = Since(mark, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], R"({"type":"event","event":"pendingResolved","data":{"threadID":"1","pendingID":"pending:888","error":"send failed"}})");
  // A failed send drops the entry: its later copy carries no pending ID.
  PutMessage("mid.y", "1", 200, "888");
  changeSet later;
  later.message("mid.y");
  mark = Mark();
  c.peer().flushWithPending(later);
  EXPECT_EQ(Since(mark, 1).at(0).find("pendingID"), std::string::npos);

  mark = Mark();
  auto err = c.peer().failPending("1", "pending:9", platform::Error("thread not found"));
  EXPECT_EQ(err.Text(), "thread not found");
  EXPECT_EQ(Since(mark, 1).at(0),
            R"({"type":"event","event":"pendingResolved","data":{"threadID":"1","pendingID":"pending:9","error":"thread not found"}})");
}

TEST_F(Changes, ReadMarkAndTheUnreadKey) {
  PutThread("1");
  struct Case {
    std::string marked;
    int64_t readAt;
    bool kept;
    bool chatChanged;  // the chat's event comes only when what it shows changed
  } cases[] = {{"2000", 1500, true, true},
               {"2000", 2000, false, true},
               // The mark set between reads was never shown, and the chat read before shows read still.
               {"2000", 2500, false, false},
               {"soon", 1, false, false},
               {"3000", 2600, true, true}};
  for (const auto& tc : cases) {
    store->Set("unread:1", tc.marked);
    size_t mark = Mark();
    c.peer().markThreadReadLocally("1", tc.readAt);
    // Another chat's read (not stored: no chat event) follows whatever this one sent.
    c.peer().markThreadReadLocally("2", tc.readAt);
    auto ev = Since(mark, tc.chatChanged ? 3 : 2);
    EXPECT_EQ(ev.at(0), R"({"type":"event","event":"threadRead","data":{"threadID":"1","timestamp":)" +
                            std::to_string(tc.readAt) + "}}");
    EXPECT_EQ(ev.at(1).starts_with(R"({"type":"event","event":"thread",)"), tc.chatChanged) << tc.marked;
    EXPECT_EQ(!store->Get("unread:1").empty(), tc.kept) << tc.marked << " read at " << tc.readAt;
  }
}

TEST_F(Changes, EditRecordsTheChatOnlyForItsNewestMessage) {
  PutThread("1");
  PutMessage("mid.old", "1", 100);
  PutMessage("mid.new", "1", 200);
  store->BumpThread("1", 200, "text mid.new", "42");
  changeSet older;
  c.peer().applyEdit(older, "mid.old", "changed");
  EXPECT_TRUE(older.threads.empty());
  EXPECT_EQ(older.messages.count("mid.old"), 1u);
  changeSet newest;
  c.peer().applyEdit(newest, "mid.new", "changed too");
  EXPECT_EQ(newest.threads, std::set<std::string>{"1"});
}

// A chat's event goes out again whenever one byte of its text changed,
// wherever that byte is, and not when nothing changed. The event of another
// chat, flushed after it, shows where a flush sent nothing.
TEST_F(Changes, AChatEventGoesOutAgainOnlyWhenItsTextChanged) {
  PutThread("2");
  auto flushOne = [&](const std::string& id) {
    changeSet cs;
    cs.thread(id);
    c.peer().flush(cs);
  };
  // The next event is chat 2's after a change of its name: its first line tells.
  int marker = 0;
  auto flushWithMarker = [&](const std::string& id, size_t expected) {
    size_t mark = Mark();
    flushOne(id);
    core::threadRow t = *store->GetThread("2");
    t.Name = "marker " + std::to_string(++marker);
    store->PutThread(t);
    flushOne("2");
    return Events(c.capture.WaitFor(mark + expected), mark);
  };
  const std::string base(45, 'n');
  core::threadRow t;
  t.ID = "1";
  t.Name = base;
  t.Folder = "inbox";
  t.LastActivity = 1000;
  store->PutThread(t);
  auto first = flushWithMarker("1", 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find(base), std::string::npos) << first[0];
  // Positions across whole sixteen-byte steps of the text and in its last bytes.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{31}, size_t{40}, size_t{44}}) {
    SCOPED_TRACE(at);
    t.Name = base;
    t.Name[at] = 'N';
    store->PutThread(t);
    auto changed = flushWithMarker("1", 2);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_NE(changed[0].find(t.Name), std::string::npos) << changed[0];
    auto unchanged = flushWithMarker("1", 1);
    ASSERT_EQ(unchanged.size(), 1u);
    EXPECT_NE(unchanged[0].find("marker"), std::string::npos) << unchanged[0];
  }
}

// Texts of every length up to three steps and a half, each with one byte
// changed at every place (in the whole steps and in the last bytes) or one
// byte more: no two of them hash alike.
TEST(EventTextHash, OneByteChangedAnywhereChangesIt) {
  std::set<uint64_t> seen;
  size_t texts = 0;
  for (size_t n = 0; n <= 56; ++n) {
    const std::string base = std::string(n, 'x');
    for (size_t at = 0; at <= n; ++at) {
      std::string t = base;
      if (at < n) {
        t[at] = 'y';
      } else {
        t += '\0';  // a zero byte more: the tail's padding is zeros too
      }
      seen.insert(core::eventTextHash(t));
      ++texts;
    }
    seen.insert(core::eventTextHash(base));
    ++texts;
  }
  EXPECT_EQ(seen.size(), texts);
}

}  // namespace
