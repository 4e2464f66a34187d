// The client keeps its pre-keys topped up: after each login it compares the
// store's and the server's counts, and an encryption notification with few
// keys left makes it upload more.
#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using testing::Attr;
using testing::Node;
using namespace std::chrono_literals;

class PreKeyUploadTest : public testing::FakeServiceTest {
 protected:
  // The pre-key uploads of the latest connection: the number of keys in each.
  std::vector<size_t> Uploads() {
    std::vector<size_t> out;
    for (const Node& q : Queries("encrypt")) {
      if (Attr(q, "type") == "set") out.push_back(q.GetChildByTag("list").GetChildren().size());
    }
    return out;
  }
  size_t CountQueries() {
    size_t n = 0;
    for (const Node& q : Queries("encrypt")) n += Attr(q, "type") == "get";
    return n;
  }
  ::testing::AssertionResult WaitForUploads(size_t n) {
    return testkit::WaitUntil([&] { return Uploads().size() >= n; }, std::to_string(n) + " pre-key uploads arrived");
  }
};

struct AfterLogin {
  const char* name;
  int stored;       // uploaded keys the store counts
  int64_t server;   // keys the server reports
  std::vector<size_t> uploads;
};

void PrintTo(const AfterLogin& c, std::ostream* os) { *os << c.name; }

class PreKeysAfterLoginTest : public PreKeyUploadTest, public ::testing::WithParamInterface<AfterLogin> {};

TEST_P(PreKeysAfterLoginTest, CountsAreAskedAndTooFewAreToppedUp) {
  const AfterLogin& c = GetParam();
  preKeyStore_->uploaded = c.stored;
  service_.PreKeyCount = c.server;
  ConnectAndLogIn();  // Connected comes after the pre-key check
  EXPECT_EQ(Uploads(), c.uploads);
  // The count is asked before any upload, and once more after one.
  const auto queries = Queries("encrypt");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(Attr(queries[0], "type"), "get");
  EXPECT_EQ(queries[0].GetChildByTag("count").Tag, "count");
  EXPECT_EQ(CountQueries(), c.uploads.empty() ? 1u : 2u);
  if (!c.uploads.empty()) {
    // The keys went up and are marked, and the client is active afterwards.
    EXPECT_TRUE(WaitForLog("Prekey count after upload"));
    EXPECT_FALSE(Queries("passive").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, PreKeysAfterLoginTest,
                         ::testing::Values(AfterLogin{"EnoughOnBoth", 50, 50, {}},
                                           AfterLogin{"FewOnTheServer", 50, 3, {50}},
                                           AfterLogin{"FewInTheStore", 3, 60, {50}},
                                           AfterLogin{"NoneAnywhereIsTheFirstUpload", 0, 0, {812}}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the post-connect check logs, and at which level, when a count is or
// is not to be had.
TEST_F(PreKeyUploadTest, PostConnectCountsAreLogged) {
  struct Case {
    const char* name;
    bool storeFails;
    bool serverFails;
    const char* level;
    const char* text;
  } cases[] = {
      {"both counts", false, false, "debug", "Database has 50 prekeys, server says we have 3"},
      {"no store count", true, false, "error", "Failed to get number of prekeys in database: store is locked"},
      {"no server count", false, true, "warn", "Failed to get number of prekeys on server: "},
  };
  for (const auto& c : cases) {
    SetUp();
    preKeyStore_->countFails = c.storeFails;
    service_.PreKeyCountFails = c.serverFails;
    service_.PreKeyCount = 3;
    ConnectAndLogIn();
    std::vector<std::string> found;
    for (const auto& line : sink_->Lines()) {
      if (line.find(c.text) != std::string::npos) found.push_back(line);
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_NE(found[0].find(std::string("\"level\":\"") + c.level + "\""), std::string::npos) << c.name << ": " << found[0];
    // Without both counts nothing is uploaded; the client goes active either way.
    EXPECT_EQ(Uploads().empty(), c.storeFails || c.serverFails) << c.name;
    EXPECT_FALSE(Queries("passive").empty()) << c.name;
    TearDown();
  }
}

Node EncryptNotification(const std::string& left) {
  return Node{"notification",
              {{"id", std::string("n-" + left)}, {"type", std::string("encrypt")}, {"from", types::ServiceJID}},
              std::vector<Node>{Node{"count", {{"value", left}}, {}}}};
}

TEST_F(PreKeyUploadTest, NotificationWithFewKeysLeftUploads) {
  ConnectAndLogIn();
  ASSERT_TRUE(Uploads().empty());
  // Enough left: nothing to do. Each notification is handled on a task of
  // its own, so both logged counts show that both had their turn.
  Send(EncryptNotification("10"));
  Send(EncryptNotification("4"));
  ASSERT_TRUE(WaitForUploads(1));
  ASSERT_TRUE(WaitForLog("Got prekey count from server", 2));
  EXPECT_TRUE(WaitForLog("Got response to uploading prekeys"));
  EXPECT_EQ(Uploads(), std::vector<size_t>{50});
}

TEST_F(PreKeyUploadTest, NotificationWithoutACountValueIsOnlyLogged) {
  ConnectAndLogIn();
  Send(Node{"notification", {{"id", std::string("n")}, {"type", std::string("encrypt")}, {"from", types::ServiceJID}},
            std::vector<Node>{Node{"count", {}, {}}}});
  Send(EncryptNotification("0"));
  ASSERT_TRUE(WaitForUploads(1));
  ASSERT_TRUE(WaitForLog("Didn't get number of OTKs left in encryption notification"));
  EXPECT_EQ(Uploads().size(), 1u);
}

}  // namespace
}  // namespace kolvanic
