#include <gtest/gtest.h>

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
  size_t Mark() { return c.capture.All().size(); }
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

}  // namespace
