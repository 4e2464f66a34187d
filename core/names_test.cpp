#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"
#include "testkit/wait.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing::AddRow;
using testing::NewTable;
using testing::SyncCore;

// How many look-ups of `id` the client was asked for.
int LookUps(SyncCore& c, const std::string& id) {
  const std::string want = R"(207 cpq_v2 {"contact_id":)" + id + "}";
  auto tasks = c.client->Tasks();
  return static_cast<int>(std::count(tasks.begin(), tasks.end(), want));
}

::testing::AssertionResult WaitForLookUps(SyncCore& c, const std::string& id, int n) {
  return testkit::WaitUntil([&] { return LookUps(c, id) >= n; },
                            std::to_string(n) + " look-ups of " + id + " were sent");
}

struct NamesTest : ::testing::Test {
  SyncCore c{[](Store& s) {
    s.EnsureThread("10", 2, "inbox");
    s.UpsertContact("1", "Named", "http://1");
    s.UpsertContact("2", "Name only", "");
    s.UpsertContact("3", "", "http://3");
    for (const char* id : {"42", "1", "2", "3"}) s.EnsureParticipant("10", id);
  }};
  void SetUp() override {
    c.client->execute = [] { return platform::Result<std::shared_ptr<parlox::table::KSTable>>(NewTable()); };
  }
};

TEST_F(NamesTest, MembersWithoutNameOrPictureAreLookedUpOncePerTenMinutes) {
  c.peer().emitThread("10");
  ASSERT_TRUE(WaitForLookUps(c, "2", 1));
  ASSERT_TRUE(WaitForLookUps(c, "3", 1));
  // A member added later is queued alone: the others are throttled, and
  // would have been looked up before it in the same task.
  c.store().EnsureParticipant("10", "4");
  c.peer().emitThread("10");
  ASSERT_TRUE(WaitForLookUps(c, "4", 1));
  EXPECT_EQ(LookUps(c, "1"), 0);
  EXPECT_EQ(LookUps(c, "42"), 0);
  EXPECT_EQ(LookUps(c, "2"), 1);
  EXPECT_EQ(LookUps(c, "3"), 1);

  c.clock->Advance(601s);
  c.peer().emitThread("10");
  EXPECT_TRUE(WaitForLookUps(c, "2", 2));
  EXPECT_TRUE(WaitForLookUps(c, "4", 2));
}

TEST_F(NamesTest, AFailedLookUpIsRetriedOnTheNextOccasion) {
  // The client records a task before it calls this, so a look-up may still
  // be on its way here when the test has seen its task and ended: the count
  // lives as long as the hook, not on the test's stack.
  auto calls = std::make_shared<std::atomic<int>>(0);
  c.client->execute = [calls]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    if (++*calls == 1) return platform::Fail("timeout");
    return NewTable();
  };
  c.store().RemoveParticipant("10", "3");
  c.peer().emitThread("10");
  ASSERT_TRUE(WaitForLookUps(c, "2", 1));
  // Once the failure has forgotten the person, the next flush asks again.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        c.peer().emitThread("10");
        return LookUps(c, "2") >= 2;
      },
      "the person was looked up again"));
  EXPECT_EQ(LookUps(c, "2"), 2);
  EXPECT_NE(c.Log().find("Couldn't look up a name"), std::string::npos);
}

TEST_F(NamesTest, AnAnswerReEmitsThePersonsChats) {
  c.store().EnsureThread("2", 1, "inbox");  // the one-to-one chat with person 2
  c.store().EnsureParticipant("2", "2");
  c.store().EnsureThread("20", 2, "inbox");
  c.store().EnsureParticipant("20", "2");
  c.store().EnsureParticipant("20", "1");
  c.store().RemoveParticipant("10", "3");
  c.client->execute = [] {
    auto t = NewTable();
    AddRow(*t, t->KSDeleteThenInsertContact, [](auto& r) {
      r.Id = 2;
      r.Name = "Found";
      r.ProfilePictureUrl = "http://2";
    });
    return platform::Result<std::shared_ptr<parlox::table::KSTable>>(t);
  };
  size_t from = c.Mark();
  c.peer().emitThread("20");
  std::set<std::string> reemitted;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& e : c.EventsSince(from)) {
          if (e.find(R"("name":"Found")") == std::string::npos) continue;
          for (const char* id : {"10", "20", "2"}) {
            if (e.starts_with(std::string(R"("thread","data":{"id":")") + id + "\"")) reemitted.insert(id);
          }
        }
        return reemitted.size() >= 3;
      },
      "the three chats were emitted again with the name"));
  EXPECT_EQ(reemitted, (std::set<std::string>{"10", "20", "2"}));
  EXPECT_EQ(c.store().ContactName("2"), "Found");
  EXPECT_NE(c.Log().find(R"("user_id":"2","contacts":1,"chats":3)"), std::string::npos) << c.Log();
}

}  // namespace
}  // namespace core
