// Sender names: push and business names stored under both addresses with
// their events, the message intake's filters, and verified-name certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/proto/oxVnameCert/OXVnameCert.pb.h"
#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using binary::Node;
using types::JID;

using testing::LID;
using testing::PN;
using testing::Zdr;

// Keeps names and phone-number/LID pairs in memory and records every store call.
class NameStore : public testing::PreKeyStore {
 public:
  // The returned pair is what updateName goes by: whether the name changed, and the name held
  // before.
  platform::Result<std::pair<bool, std::string>> PutPushName(const platform::Context&, const JID& user,
                                                             const std::string& name) override {
    return put(push, "push", user, name);
  }
  platform::Result<std::pair<bool, std::string>> PutBusinessName(const platform::Context&, const JID& user,
                                                                 const std::string& name) override {
    return put(business, "business", user, name);
  }
  platform::Result<JID> GetLIDForPN(const platform::Context&, const JID& pn) override {
    std::lock_guard lock(mu);
    auto it = lids.find(pn);
    // An unknown pair is an empty JID, not an error; updateName then ends up with an empty
    // alternate.
    return it == lids.end() ? JID{} : it->second;
  }
  platform::Result<JID> GetPNForLID(const platform::Context&, const JID& lid) override {
    std::lock_guard lock(mu);
    // The map is keyed by phone number, so the LID side is found by a scan.
    for (const auto& [pn, l] : lids) {
      if (l == lid) return pn;
    }
    return JID{};
  }
  // Returns a copy made under the lock, so a test can compare it while tasks of the client may
  // still be storing names.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::map<JID, std::string> push;      // guarded by mu
  std::map<JID, std::string> business;  // guarded by mu
  std::map<JID, JID> lids;              // guarded by mu
  std::vector<std::string> calls;       // guarded by mu; "<kind> <address> <name>"
  std::optional<JID> failFor;           // guarded by mu; this address's store fails

 private:
  platform::Result<std::pair<bool, std::string>> put(std::map<JID, std::string>& names, const std::string& kind,
                                                     const JID& user, const std::string& name) {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a refused write shows up in Calls() too.
    calls.push_back(kind + " " + user.String() + " " + name);
    // An unset failFor equals no address, so by default nothing fails.
    if (failFor == user) return platform::Fail("disk full");
    // Indexing creates an empty entry for a new address. A first name therefore reports an empty
    // previous one, and a first name that is itself empty would count as unchanged.
    std::string previous = names[user];
    if (previous == name) return std::pair<bool, std::string>{false, previous};
    names[user] = name;
    return std::pair<bool, std::string>{true, previous};
  }
};

class NamesTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    device_->Bind(names_, names_, container_);
    MakeClient();
    // Flattens both name events to one line of text, such as push 8@zdr alt= ''->'Ann', with msg=
    // added only when the event carries a message. Other events are left out so that tests can
    // compare the whole list.
    client_->AddEventHandler([this](const events::Event& e) {
      std::string text;
      if (auto* p = std::get_if<events::PushName>(&e)) {
        text = "push " + p->JID.String() + " alt=" + p->JIDAlt.String() + " '" + p->OldPushName + "'->'" +
               p->NewPushName + "'" + (p->Message ? " msg=" + p->Message->ID : "");
      } else if (auto* b = std::get_if<events::BusinessName>(&e)) {
        text = "business " + b->JID.String() + " '" + b->OldBusinessName + "'->'" + b->NewBusinessName + "'" +
               (b->Message ? " msg=" + b->Message->ID : "");
      } else {
        return;
      }
      // Updates made for incoming messages run on tasks of the client, so this may be called while
      // the test thread reads the list.
      std::lock_guard lock(seenMu_);
      seen_.push_back(std::move(text));
    });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(seenMu_);
    return seen_;
  }
  // Calls the update directly, past the message intake and its filters; the event then carries no
  // message.
  void Push(const JID& user, const std::string& name, const JID& alt = {}) {
    ClientTestPeer(*client_).updatePushName(platform::Background(), user, alt, std::nullopt, name);
  }

  std::shared_ptr<NameStore> names_ = std::make_shared<NameStore>();
  std::mutex seenMu_;
  std::vector<std::string> seen_;  // guarded by seenMu_
};

TEST_F(NamesTest, PushNamesAreStoredUnderBothAddressesAndAnnouncedOnChange) {
  {
    // The lock is confined to this block: the store's own methods take the same non-recursive
    // mutex, so holding it during Push would deadlock.
    std::lock_guard lock(names_->mu);
    names_->lids[PN("1555")] = LID("77");
  }
  Push(Zdr("8"), "Ann");        // first name: an empty old name, one store call
  Push(Zdr("8"), "Ann");        // the same again: no event
  Push(PN("1555", 4), "Bo");    // device address, LID known: stored twice
  Push(Zdr("8"), "Annie");      // a change
  Push(LID("77"), "Bob");       // from the LID side: the phone number is the alternate
  Push(Zdr("9"), "Cy", Zdr("90"));  // an alternate given by the caller is used as it is
  // Six pushes make nine store calls: Ann twice and Annie cost one each, while Bo, Bob and Cy cost
  // two each, the user's own address first and the alternate second.
  EXPECT_THAT(names_->Calls(), ElementsAre("push 8@zdr Ann", "push 8@zdr Ann", "push 1555@s.ombrix.net Bo",
                                           "push 77@lid Bo", "push 8@zdr Annie", "push 77@lid Bob",
                                           "push 1555@s.ombrix.net Bob", "push 9@zdr Cy", "push 90@zdr Cy"));
  // Five events for six pushes, as the second Ann changes nothing. Bob replaces Bo under 77@lid
  // because the push to the phone number had stored Bo there as the alternate.
  EXPECT_THAT(Seen(), ElementsAre("push 8@zdr alt= ''->'Ann'", "push 1555@s.ombrix.net alt=77@lid ''->'Bo'",
                                  "push 8@zdr alt= 'Ann'->'Annie'", "push 77@lid alt=1555@s.ombrix.net 'Bo'->'Bob'",
                                  "push 9@zdr alt=90@zdr ''->'Cy'"));
}

TEST_F(NamesTest, BusinessNamesAndStoreFailures) {
  {
    std::lock_guard lock(names_->mu);
    names_->lids[PN("1555")] = LID("77");
    names_->failFor = LID("77");
  }
  // Here 77@lid is the alternate: the phone number's write succeeds first, so the event is sent
  // although the second write fails.
  ClientTestPeer(*client_).updateBusinessName(platform::Background(), PN("1555"), {}, std::nullopt, "Shop");
  // Now the failing address is the user itself. The update ends at the first write, so Shop 2
  // reaches neither the phone number nor an event.
  ClientTestPeer(*client_).updateBusinessName(platform::Background(), LID("77"), {}, std::nullopt, "Shop 2");
  // The alternate address's failure is logged; the event still goes out.
  EXPECT_THAT(Seen(), ElementsAre("business 1555@s.ombrix.net ''->'Shop'"));
  EXPECT_EQ(LogCount("Failed to save business name of 77@lid in device store: disk full"), 2u);
  // A store without contacts takes nothing.
  device_->Bind(std::make_shared<store::NoopStore>(), names_, container_);
  Push(Zdr("8"), "Ann");
  EXPECT_THAT(names_->Calls(), ElementsAre("business 1555@s.ombrix.net Shop", "business 77@lid Shop",
                                           "business 77@lid Shop 2"));
}

// Builds a certificate the way parseVerifiedNameContent takes it apart: the details are serialized
// first and then set as a bytes field of the outer message.
std::string Certificate(const std::string& name) {
  OXVnameCert::VerifiedNameCertificate::Details details;
  details.set_serial(42);
  details.set_issuer("smb:ox");
  details.set_verifiedname(name);
  auto* localized = details.add_localizednames();
  localized->set_lg("en");
  localized->set_lc("GB");
  localized->set_verifiedname(name + " Ltd");
  OXVnameCert::VerifiedNameCertificate cert;
  cert.set_details(details.SerializeAsString());
  cert.set_signature("sig");
  return cert.SerializeAsString();
}

TEST(VerifiedNameTest, NodeKinds) {
  const std::string cert = Certificate("Corner Shop");
  OXVnameCert::VerifiedNameCertificate badDetails;
  // The outer certificate around these bytes is well-formed, so the case gets past the first
  // decode and fails at the second.
  badDetails.set_details("\xff\xff\xff");
  // All attributes are text here. The value of actual_actors is not a number and must read as 0
  // without failing the whole parse.
  const Node vname{"verified_name",
                   {{"verified_level", std::string("high")},
                    {"v", std::string("2")},
                    {"host_storage", std::string("1")},
                    {"actual_actors", std::string("x")},
                    {"privacy_mode_ts", std::string("1700000000")}},
                   binary::Bytes{cert}};
  const struct {
    std::string name;
    Node node;
    std::string want;  // "none", "error" or the verified name
  } cases[] = {
      {"business with a certificate", Node{"business", {}, std::vector<Node>{vname}}, "Corner Shop"},
      {"business without verified_name", Node{"business", {}, std::vector<Node>{Node{"profile", {}, {}}}}, "none"},
      {"another tag", Node{"profile", {}, std::vector<Node>{vname}}, "none"},
      {"text instead of bytes", Node{"business", {}, std::vector<Node>{Node{"verified_name", {}, std::string("x")}}},
       "none"},
      {"certificate that does not decode",
       Node{"business", {}, std::vector<Node>{Node{"verified_name", {}, binary::Bytes{"\xff\xff\xff"}}}}, "error"},
      {"details that do not decode",
       Node{"business", {}, std::vector<Node>{Node{"verified_name", {}, binary::Bytes{badDetails.SerializeAsString()}}}},
       "error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = parseVerifiedName(tc.node);
    if (tc.want == "error") {
      EXPECT_FALSE(got);
      // An error holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    if (tc.want == "none") {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    // The first dereference opens the result, the second the optional inside it; both were
    // asserted above.
    const auto& v = **got;
    EXPECT_EQ(v.Details.VerifiedName, tc.want);
    EXPECT_EQ(v.Details.Serial, 42u);
    ASSERT_EQ(v.Details.LocalizedNames.size(), 1u);
    EXPECT_EQ(v.Details.LocalizedNames[0].VerifiedName, "Corner Shop Ltd");
    EXPECT_EQ(v.Certificate.Signature, "sig");
    EXPECT_EQ(v.VerifiedLevel, "high");
    EXPECT_EQ(v.Version, 2u);
    EXPECT_EQ(v.HostStorage, 1);
    EXPECT_EQ(v.ActualActors, 0);  // malformed reads as 0
    EXPECT_EQ(v.PrivacyModeTS, types::Time(std::chrono::seconds(1'700'000'000)));
  }
}

TEST_F(NamesTest, TheIntakeStoresPushAndBusinessNames) {
  ConnectAndLogIn();
  auto message = [](const JID& from, const std::string& id, const std::string& notify, std::vector<Node> children = {}) {
    auto n = testing::FakeService::Message(from, id, std::move(children));
    // With an empty notify the attribute is absent altogether, so m3 can bring nothing but a
    // business name.
    if (!notify.empty()) n.Attrs["notify"] = notify;
    return n;
  };
  const Node vname{"verified_name", {}, binary::Bytes{Certificate("Corner Shop")}};
  const Node badVname{"verified_name", {}, binary::Bytes{"\xff"}};
  Send(message(Zdr("8"), "m1", "-"));
  Send(message(Zdr("8"), "m2", "username"));  // Zedadorad mode: ignored
  Send(message(Zdr("8"), "m3", "", {vname}));
  // A certificate that does not decode must not cost the message its push name.
  Send(message(Zdr("9"), "m4", "Ann", {badVname}));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Seen().size() == 2; }, "the two names"));
  ASSERT_TRUE(WaitForLog("Failed to parse verified_name node in m4"));
  // Outside Zedadorad mode "username" is a name like any other.
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  Send(message(Zdr("8"), "m5", "username"));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Seen().size() == 3; }, "the third name"));
  // Every update task has ended once the client is gone.
  client_.reset();
  auto seen = Seen();
  // The events of m3 and m4 may come in either order. The third message was sent after both had
  // been seen, so its event stays last and out of the sort.
  std::sort(seen.begin(), seen.begin() + 2);
  EXPECT_THAT(seen, ElementsAre("business 8@zdr ''->'Corner Shop' msg=m3", "push 9@zdr alt= ''->'Ann' msg=m4",
                                "push 8@zdr alt= ''->'username' msg=m5"));
  auto calls = names_->Calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.ends_with(" -"); }), 0);
  // One call each for m3, m4 and m5: the filtered m1 and m2 never reached the store, and no
  // alternate is known for these addresses.
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace kolvanic
