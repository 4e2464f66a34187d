// Shared fixture of the store tests: a fresh data directory per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/store.h"
#include "platform/sql/sql.h"

namespace core {

// The store's tests' way to its inner steps.
struct storeTestPeer {
  static std::vector<pinnedEntry> pinnedEntries(Store& s, const std::string& threadID) {
    return s.pinnedEntries(threadID);
  }
  static void completePoll(Store& s, const std::string& threadID, apiPoll& poll, const std::string& selfID) {
    s.completePoll(threadID, poll, selfID);
  }
  static std::map<std::string, std::string> pollCardMessages(Store& s) { return s.pollCardMessages(); }
};

}  // namespace core

namespace core::testing {

// Each test gets its own directory and database file, so tests share no stored state. Calling
// Reopen inside a test puts a new Store on the same file, which shows what was really written to
// disk.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storetest-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "app.db").string();
    Reopen();
  }
  void TearDown() override {
    // The store is closed before its directory is deleted, so the file is no longer open through
    // it.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Reopen() {
    // The old store goes first, so two never share the file. If opening fails, store_ stays null.
    store_.reset();
    auto s = OpenStore(path_);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
  }

  // A second connection for looking at (or preparing) the file directly.
  std::unique_ptr<platform::sql::Database> Raw() {
    auto db = platform::sql::Database::Open(path_);
    EXPECT_TRUE(db.has_value());
    return db ? std::move(*db) : nullptr;
  }

  std::string RawText(std::string_view sql, const std::string& arg = "") {
    auto db = Raw();
    auto st = db->Prepare(sql);
    if (!st) return "<error: " + st.error().Text() + ">";
    if (!arg.empty()) {
      EXPECT_TRUE(st->Bind(1, arg).has_value());
    }
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    return st->ColumnText(0);
  }

  static messageRow Msg(std::string id, std::string thread, int64_t ts, std::string text = "",
                        std::string sender = "u1") {
    messageRow m;
    m.ID = std::move(id);
    m.ThreadID = std::move(thread);
    m.Timestamp = ts;
    m.Text = std::move(text);
    m.SenderID = std::move(sender);
    return m;
  }

  // The default activity is above zero because ListThreads leaves out chats at zero.
  static threadRow Thread(std::string id, int64_t type = 1, int64_t lastActivity = 100, std::string folder = "inbox") {
    threadRow t;
    t.ID = std::move(id);
    t.Type = type;
    t.LastActivity = lastActivity;
    t.Folder = std::move(folder);
    return t;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace core::testing
