/*
 * Drives the request methods through the core's JSON entry point with a scripted client, then
 * compares the exact task text the client was given, the response text, and what the store holds
 * afterwards. Tests that need stored rows pass a function that fills the store when the core is
 * built, and those that need a refusal replace the client's execute hook. Because tasks are
 * compared as whole strings, a change in field order, in null against an empty string, or in the
 * order of calls fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store.h"
#include "core/sync_test_util_test.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SyncCore;

// The expected text of one thread fetch. Key and time come in as text so that kMax can be passed
// as it stands; the cursor is an empty string in group 1 and null elsewhere.
std::string FetchThreads(int64_t parent, const std::string& key, const std::string& time, int64_t group) {
  return R"(145 trq {"is_after":0,"parent_thread_key":)" + std::to_string(parent) + R"(,"reference_thread_key":)" + key +
         R"(,"reference_activity_timestamp":)" + time + R"(,"additional_pages_to_fetch":0,"cursor":)" +
         (group == 1 ? R"("")" : "null") + R"(,"messaging_tag":null,"sync_group":)" + std::to_string(group) + "}";
}

// The largest int64 in decimal, as loadRequests sends it when it has no stored request to start
// from.
const std::string kMax = "9223372036854775807";

// The tasks with one label ("145 ", "66 "): announced chats also start name look-ups.
std::vector<std::string> Labelled(const std::vector<std::string>& tasks, const std::string& label) {
  // The space added after the label keeps "14" from also matching tasks labelled "145".
  std::vector<std::string> out;
  for (const auto& t : tasks)
    if (t.starts_with(label + " ")) out.push_back(t);
  return out;
}

TEST(LoadRequests, FirstPageOfMayKnowAsksBothParentsInBothGroups) {
  SyncCore c;
  EXPECT_EQ(c.Request(R"({"id":1,"method":"requests.load","params":{"requestList":"mayKnow","more":false}})"),
            R"({"type":"response","id":1,"result":{}})");
  // ElementsAre checks order too: both parents in group 1 come before either in group 95.
  EXPECT_THAT(c.client->Tasks(), ElementsAre(FetchThreads(-12, kMax, kMax, 1), FetchThreads(-28, kMax, kMax, 1),
                                             FetchThreads(-12, kMax, kMax, 95), FetchThreads(-28, kMax, kMax, 95)));
}

TEST(LoadRequests, FurtherPageStartsBelowTheOldestStoredRequestOfEachGroup) {
  SyncCore c([](Store& s) {
    threadRow t;
    t.ID = "700";
    t.DVKey = "5005";
    t.Type = 15;
    // Stored under "other", yet the "spam" list is expected to find it: the folder name and the
    // list name differ.
    t.Folder = "other";
    t.LastActivity = 333;
    s.PutThread(t);
    t.ID = "701";
    t.DVKey = "5006";
    t.LastActivity = 444;  // newer: not the reference
    s.PutThread(t);
  });
  c.Request(R"({"id":1,"method":"requests.load","params":{"requestList":"spam","more":true}})");
  // Both stored rows are of the encrypted kind, so group 1 has no reference and starts from kMax,
  // while group 95 starts from the older row: 333 rather than 444, with the DVKey 5005 and not the
  // ID 700.
  EXPECT_THAT(c.client->Tasks(), ElementsAre(FetchThreads(-2, kMax, kMax, 1), FetchThreads(-2, "5005", "333", 95)));
}

TEST(LoadRequests, UnknownListNamesSendNothing) {
  SyncCore c;
  // An empty name, an unlisted one, and a listed one in the wrong case.
  for (std::string name : {"", "maybeKnow", "Spam"}) {
    EXPECT_EQ(c.Request(R"({"id":1,"method":"requests.load","params":{"requestList":")" + name + R"("}})"),
              R"({"type":"response","id":1,"error":"unknown request list \")" + name + R"(\""})");
  }
  EXPECT_TRUE(c.client->Tasks().empty());
}

TEST(LoadRequests, AFailureStopsTheRemainingTasksAndKeepsWhatWasApplied) {
  // The chat's person is known, so no name look-up takes one of the scripted calls.
  std::atomic<int> calls{0};  // outlives the core, whose threads call the hook
  SyncCore c([](Store& s) { s.UpsertContact("800", "Person 800", "http://p/800"); });
  c.client->execute = [&]() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    // The first call delivers chat 800 and the second fails, so two of the four tasks of "mayKnow"
    // are never sent.
    if (++calls == 2) return platform::Fail("request refused");
    auto t = testing::NewTable();
    testing::FullThread(*t, 800, 1, "pending");
    return t;
  };
  EXPECT_EQ(c.Request(R"({"id":1,"method":"requests.load","params":{"requestList":"mayKnow"}})"),
            R"({"type":"response","id":1,"error":"request refused"})");
  EXPECT_EQ(Labelled(c.client->Tasks(), "145").size(), 2u);
  EXPECT_EQ(c.store().GetThread("800")->Folder, "pending");
}

TEST(AcceptRequest, EncryptedRequestGoesToTheInbox) {
  SyncCore c([](Store& s) {
    threadRow t;
    t.ID = "700";
    t.DVKey = "5005";
    t.Type = 15;
    t.Folder = "pending";
    t.LastActivity = 333;
    s.PutThread(t);
  });
  // Taken before the request, so that events from starting the core are not counted.
  size_t from = c.Mark();
  EXPECT_EQ(c.Request(R"({"id":1,"method":"requests.accept","params":{"threadID":"700"}})"),
            R"({"type":"response","id":1,"result":{}})");
  // The task carries the DVKey 5005 and group 95, although the request names the thread by its ID,
  // 700.
  EXPECT_THAT(Labelled(c.client->Tasks(), "66"),
              ElementsAre(R"(66 message_request {"thread_key":5005,"sync_group":95,"yv_folder":null})"));
  EXPECT_EQ(c.store().GetThread("700")->Folder, "inbox");
  auto ev = c.EventsSince(from);
  ASSERT_EQ(ev.size(), 1u) << ::testing::PrintToString(ev);
  EXPECT_TRUE(ev[0].starts_with(R"("thread","data":{"id":"700",)")) << ev[0];
  EXPECT_THAT(ev[0], ::testing::Not(HasSubstr("requestList")));
}

TEST(AcceptRequest, RefusedOrUnknownChangesNothing) {
  SyncCore c([](Store& s) { s.EnsureThread("10", 1, "other"); });
  EXPECT_EQ(c.Request(R"({"id":1,"method":"requests.accept","params":{"threadID":"99"}})"),
            R"({"type":"response","id":1,"error":"unknown thread 99"})");
  // The thread is looked up before any task is built, so an unknown ID costs no call.
  EXPECT_TRUE(c.client->Tasks().empty());
  c.client->execute = []() -> platform::Result<std::shared_ptr<parlox::table::KSTable>> {
    return platform::Fail("request refused");
  };
  EXPECT_EQ(c.Request(R"({"id":2,"method":"requests.accept","params":{"threadID":"10"}})"),
            R"({"type":"response","id":2,"error":"request refused"})");
  // The one task belongs to the second request. Its refusal returns before the folder is written,
  // hence "other" below.
  EXPECT_THAT(c.client->Tasks(), ElementsAre(R"(66 message_request {"thread_key":10,"sync_group":1,"yv_folder":null})"));
  EXPECT_EQ(c.store().GetThread("10")->Folder, "other");
}

}  // namespace
}  // namespace core
