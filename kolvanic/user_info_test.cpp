// The full user lookup (one usync query, its answers as a table, the LID pairs
// stored in one call, business-name updates) and the push names of a history
// sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxHistorySync/OXHistorySync.pb.h"
#include "kolvanic/proto/oxVnameCert/OXVnameCert.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"
#include "kolvanic/testing/history_store.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using binary::Node;
using types::JID;
using testing::LID;
using testing::PN;

// Builds the two-layer form the parser expects: the details are serialized first and embedded as
// bytes in the certificate. The signature is a dummy, which is enough for the name to be accepted
// in these tests.
std::string Certificate(const std::string& name) {
  OXVnameCert::VerifiedNameCertificate::Details details;
  details.set_serial(7);
  details.set_verifiedname(name);
  OXVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  cert.set_signature("sig");
  return cert.SerializeAsString();
}

// Passes the children as a vector, so the node's content is a child list and not bytes.
Node Kids(std::string tag, binary::AttrMap attrs, std::vector<Node> children) {
  return Node{std::move(tag), std::move(attrs), std::move(children)};
}

// Answers usync queries from users_ and records each one in queries_. A test sets users_ or
// failQuery_ under mu_, calls the client, then inspects the result, the log and what the store
// recorded.
class UserInfoTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // The one history store fills both store arguments, so LID mappings and business names can be
    // checked on the same object.
    device_->Bind(store_, store_, container_);
    MakeClient();
    // Installed before the login below, so queries sent while connecting are answered too.
    service_.OnQuery([this](const Node& q) -> std::vector<Node> {
      Node answer = testing::EmptyResult(q);
      // Other queries get an empty result and are not recorded, which keeps the query count in the
      // tests to usync alone.
      if (testing::Attr(q, "xmlns") != "usync") return {answer};
      std::lock_guard lock(mu_);
      // Recorded before the failure switch is looked at, so a query answered with an error is kept
      // as well.
      queries_.push_back(q.GetChildByTag("usync"));
      if (failQuery_) {
        answer.Attrs["type"] = std::string("error");
        answer.Content = std::vector<Node>{Node{"error", {{"code", std::string("500")}, {"text", std::string("x")}}, {}}};
        return {answer};
      }
      // Wraps the users as usync, then list, then user nodes, the nesting the lookup reads its
      // answers from.
      answer.Content = std::vector<Node>{Kids("usync", {}, {Kids("list", {}, users_)})};
      return {answer};
    });
    ConnectAndLogIn();
  }
  std::shared_ptr<testing::HistoryStore> store_ = std::make_shared<testing::HistoryStore>();
  std::vector<Node> users_;    // guarded by mu_
  std::vector<Node> queries_;  // guarded by mu_
  bool failQuery_ = false;     // guarded by mu_
};

// Leaves VerifiedName unset: the table compares only whether one is present, and derives that from
// the expected business-name writes.
types::UserInfo Info(std::string status, std::string picture, std::vector<JID> devices, JID lid) {
  types::UserInfo info;
  info.Status = std::move(status);
  info.PictureID = std::move(picture);
  info.Devices = std::move(devices);
  info.LID = std::move(lid);
  return info;
}

// Runs one answer per row through the whole lookup and checks the returned fields, the LID pairs
// stored and the business names written.
TEST_F(UserInfoTest, Answers) {
  // Device 0 is expected back as the user's plain address and device 3 as PN("1", 3).
  const Node devices = Kids("devices", {}, {Kids("device-list", {}, {Node{"device", {{"id", std::string("0")}}, {}},
                                                                      Node{"device", {{"id", std::string("3")}}, {}}})});
  const struct {
    std::string name;
    Node user;
    types::UserInfo want;
    // Expected business-name writes in order. An empty list also means that the row expects no
    // verified name in the result.
    std::vector<std::string> businessPuts;
  } cases[] = {
      {"everything",
       Kids("user", {{"jid", PN("1")}},
            {Kids("business", {}, {Node{"verified_name", {}, binary::Bytes{Certificate("Acme")}}}),
             Node{"status", {}, binary::Bytes{"busy"}}, Node{"picture", {{"id", std::string("123")}}, {}}, devices,
             Node{"lid", {{"val", LID("91")}}, {}}}),
       Info("busy", "123", {PN("1"), PN("1", 3)}, LID("91")),
       {"1@s.ombrix.net Acme", "91@lid Acme"}},
      {"no LID, no business", Kids("user", {{"jid", PN("2")}}, {Node{"status", {}, binary::Bytes{"hi"}}}),
       Info("hi", "", {}, {}), {}},
      {"a verified name without bytes, a status without bytes, a picture without id",
       Kids("user", {{"jid", PN("3")}},
            {Kids("business", {}, {Kids("verified_name", {}, {Node{"x", {}, {}}})}),
             Kids("status", {}, {Node{"x", {}, {}}}), Node{"picture", {}, {}}}),
       Info("", "", {}, {}), {}},
      {"a certificate that does not decode",
       Kids("user", {{"jid", PN("4")}}, {Kids("business", {}, {Node{"verified_name", {}, binary::Bytes{"\xff\xff"}}})}),
       Info("", "", {}, {}), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The row's own jid serves as the requested user, the key of the result and the second half of
    // the LID pair.
    const JID user = std::get<JID>(tc.user.Attrs.at("jid"));
    {
      std::lock_guard lock(mu_);
      // The two extra nodes, a user without a jid and a node with another tag, must both be
      // skipped; the size check of 1 below fails if either gets through.
      users_ = {tc.user, Node{"user", {}, {}}, Node{"other", {{"jid", PN("8")}}, {}}};
    }
    {
      // The store lives through all rows, so its records are cleared or a row would see the writes
      // of the one before.
      std::lock_guard lock(store_->mu);
      store_->manyLIDCalls.clear();
      store_->businessNamePuts.clear();
    }
    auto got = client_->GetUserInfo(client_->BackgroundEventCtx, {user});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    const auto& info = got->at(user);
    EXPECT_EQ(info.Status, tc.want.Status);
    EXPECT_EQ(info.PictureID, tc.want.PictureID);
    EXPECT_EQ(info.Devices, tc.want.Devices);
    EXPECT_EQ(info.LID, tc.want.LID);
    // A certificate that cannot be decoded leaves the name absent but does not fail the lookup.
    EXPECT_EQ(info.VerifiedName.has_value(), !tc.businessPuts.empty());
    std::lock_guard lock(store_->mu);
    ASSERT_EQ(store_->manyLIDCalls.size(), 1u);  // also with nothing to store
    if (tc.want.LID.IsEmpty()) {
      EXPECT_THAT(store_->manyLIDCalls[0], IsEmpty());
    } else {
      EXPECT_THAT(store_->manyLIDCalls[0], ElementsAre(store::LIDMapping{tc.want.LID, user}));
    }
    // With a LID known, the name is written under both addresses, the phone number first: user 1
    // gives two entries, the other rows none.
    EXPECT_EQ(store_->businessNamePuts, tc.businessPuts);
  }
  // Counted after all rows: only user 4's bytes, which are no valid certificate, cause this
  // warning.
  EXPECT_EQ(LogCount("Failed to parse 4@s.ombrix.net's verified name details: failed to decode verified name "
                     "certificate"),
            1u);
  // The device cache is left alone.
  std::lock_guard cacheLock(ClientTestPeer(*client_).userDevicesCacheLock());
  EXPECT_THAT(ClientTestPeer(*client_).userDevicesCache(), IsEmpty());
}

// Checks the shape of the query first, then the two kinds of failure: a LID store that fails
// leaves the answer intact, while a failed query fails the call. The steps share one client, so
// the switches set along the way stay on.
TEST_F(UserInfoTest, TheQueryAndItsFailures) {
  {
    std::lock_guard lock(store_->mu);
    // The token is stored under the plain address, while the call below asks for device 4 of the
    // same user. Finding it in the query shows that the device part is dropped before the lookup.
    store_->tokens[PN("1")] = {PN("1"), "tok", clock_->Now(), {}};
  }
  ASSERT_TRUE(client_->GetUserInfo(client_->BackgroundEventCtx, {PN("1", 4), PN("2")}));
  {
    std::lock_guard lock(mu_);
    // Two users are asked for in a single query.
    ASSERT_EQ(queries_.size(), 1u);
    const Node& q = queries_[0];
    EXPECT_EQ(testing::Attr(q, "mode"), "full");
    EXPECT_EQ(testing::Attr(q, "context"), "background");
    std::vector<std::string> asked;
    for (const auto& n : q.GetChildByTag("query").GetChildren()) {
      std::string text = n.Tag;
      // Flattens each query node to its tag, attributes and child tags, so the whole query
      // compares as a list of short strings such as "devices version=2".
      for (const auto& [k, v] : n.Attrs) text += " " + k + "=" + testing::Attr(n, k);
      for (const auto& c : n.GetChildren()) text += " <" + c.Tag + ">";
      asked.push_back(text);
    }
    EXPECT_THAT(asked, ElementsAre("business <verified_name>", "status", "picture", "devices version=2", "lid"));
    const auto& listed = q.GetChildByTag("list").GetChildren();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(testing::Attr(listed[0], "jid"), "1@s.ombrix.net");
    // The stored privacy token goes with its user.
    EXPECT_EQ(std::get<binary::Bytes>(listed[0].GetChildByTag("tctoken").Content).data, "tok");
    // No token is stored for the second user, so its node has no children.
    EXPECT_THAT(listed[1].GetChildren(), IsEmpty());
  }
  // A failed LID store is logged; the answer still comes back.
  store_->failManyLIDs = true;
  {
    std::lock_guard lock(mu_);
    users_ = {Kids("user", {{"jid", PN("1")}}, {Node{"lid", {{"val", LID("91")}}, {}}})};
  }
  auto got = client_->GetUserInfo(client_->BackgroundEventCtx, {PN("1")});
  ASSERT_TRUE(got) << got.error().Text();
  // The pair could not be stored, yet the LID is still in the returned details.
  EXPECT_EQ(got->at(PN("1")).LID, LID("91"));
  EXPECT_EQ(LogCount("Failed to place LID mappings from USync call"), 1u);
  // A failed query is the call's error.
  {
    std::lock_guard lock(mu_);
    failQuery_ = true;
  }
  got = client_->GetUserInfo(client_->BackgroundEventCtx, {PN("1")});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("info query returned status 500"));
}

// Never connects: the test hands the push names straight to the client's handler through the test
// peer.
class PushNamesTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    device_->Bind(store_, store_, container_);
    MakeClient();
  }
  std::shared_ptr<testing::HistoryStore> store_ = std::make_shared<testing::HistoryStore>();
};

// Feeds six names, of which three are stored. One is skipped for its name, one has an ID that does
// not parse and one is refused by the store; none of these stops the names after it.
TEST_F(PushNamesTest, HistoricalPushNames) {
  OXHistorySync::HistorySync blob;
  auto add = [&](const std::string& id, const std::string& name) {
    auto* p = blob.add_pushnames();
    p->set_id(id);
    p->set_pushname(name);
  };
  add("1@s.ombrix.net", "Ann");
  add("not a valid id@@", "-");  // skipped before its ID is read
  add("2.3.4@s.ombrix.net", "Bob");
  add("3@s.ombrix.net", "Cid");
  add("4@lid", "Dee");
  add("1@s.ombrix.net", "Ann");  // unchanged: stored, not logged as a change
  {
    std::lock_guard lock(store_->mu);
    // Makes the store refuse the name of user 3 only, so that the later entry for user 4 proves
    // the loop goes on.
    store_->failPushNameFor = PN("3");
  }
  ClientTestPeer(*client_).handleHistoricalPushNames(platform::Background(), blob.pushnames());
  {
    std::lock_guard lock(store_->mu);
    // Writes keep the order of the history sync, and the repeated Ann is written a second time.
    EXPECT_THAT(store_->pushNamePuts, ElementsAre("1@s.ombrix.net Ann", "4@lid Dee", "1@s.ombrix.net Ann"));
  }
  // The count is that of the entries received, including those that are not stored.
  EXPECT_EQ(LogCount("Updating contact store with 6 push names from history sync"), 1u);
  EXPECT_EQ(LogCount("Failed to parse user ID '2.3.4@s.ombrix.net' in push name history sync"), 1u);
  // The shorter text would match a second parse failure too, so a count of 1 shows that the ID of
  // the "-" entry was not parsed.
  EXPECT_EQ(LogCount("Failed to parse user ID"), 1u);
  EXPECT_EQ(LogCount("Failed to store push name of 3@s.ombrix.net from history sync: contacts are locked"), 1u);
  EXPECT_EQ(LogCount("Got push name Ann for 1@s.ombrix.net in history sync"), 1u);
  EXPECT_EQ(LogCount("Got push name Dee for 4@lid in history sync"), 1u);
  EXPECT_THAT(Events(), IsEmpty());  // no events for these names
}

}  // namespace
}  // namespace kolvanic
