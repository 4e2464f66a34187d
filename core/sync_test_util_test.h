// A connected core over a temporary data directory whose protocol client is
// scripted, and builders of table rows, for the chat sync's tests.
#pragma once

#include <fstream>
#include <sstream>

#include "core/session_fake_test.h"
#include "testkit/wait.h"

namespace core::testing {

// Started with saved cookies and a scripted client: selfID is "42".
struct SyncCore : Harness {
  std::shared_ptr<FakeClient> client;
  explicit SyncCore(const std::function<void(core::Store&)>& fill = {})
      : Harness([fill](core::Store& s) {
          SaveCookies(s);
          if (fill) fill(s);
        }) {
    Start();
    EXPECT_TRUE(testkit::WaitUntil([&] { return peer().client() != nullptr; }, "the core attached a protocol client"));
    client = LastClient();
  }
  core::Store& store() { return *peer().store(); }
  // Events (name and data) emitted from envelope `from` on.
  // Texts emitted while another thread was handing its own to the host wait
  // in the core's queue and reach the host after the call that made them has
  // returned; the answer to a request comes after them, so it is waited for
  // first.
  std::vector<std::string> EventsSince(size_t from) {
    Request(R"({"id":987654,"method":"test.drainEvents"})");
    std::vector<std::string> out;
    auto all = capture.All();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].starts_with(R"({"type":"event","event":"state")")) continue;
      constexpr std::string_view kEvent = R"({"type":"event","event":)";
      if (all[i].starts_with(kEvent)) out.push_back(all[i].substr(kEvent.size()));
    }
    return out;
  }
  std::string Log() {
    std::ifstream f(dir.path() / "core.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

template <class Row, class F>
void AddRow(parlox::table::KSTable& t, std::vector<std::shared_ptr<Row>>& list, F fill) {
  auto r = std::make_shared<Row>();
  fill(*r);
  list.push_back(r);
  (void)t;
}

inline std::shared_ptr<parlox::table::KSTable> NewTable() { return std::make_shared<parlox::table::KSTable>(); }

inline void FullThread(parlox::table::KSTable& t, int64_t key, int64_t type, const std::string& folder,
                       int64_t theme = 0, const std::string& emoji = "") {
  AddRow(t, t.KSDeleteThenInsertThread, [&](auto& r) {
    r.ThreadKey = key;
    r.ThreadType.value = type;
    r.FolderName = folder;
    r.LastActivityTimestampMs = 100;
    r.ThemeDvid = theme;
    r.CustomEmoji = emoji;
  });
}

inline void Member(parlox::table::KSTable& t, int64_t key, int64_t contact) {
  AddRow(t, t.KSAddParticipantIdToGroupThread, [&](auto& r) {
    r.ThreadKey = key;
    r.ContactId = contact;
  });
}

}  // namespace core::testing
