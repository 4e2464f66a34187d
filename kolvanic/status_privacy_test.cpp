// Status privacy and status recipients: the lists the server answers, the
// contacts they select, and the account itself among the recipients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/status_privacy.h"
#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using binary::Node;
using testing::PN;
using types::JID;
using ::testing::UnorderedElementsAreArray;

// The fixture's pre-key store with a fixed contact list.
class ContactsStore : public testing::PreKeyStore {
 public:
  // Answers with a copy of the fixed map and cannot fail, so the rows below exercise the selection
  // and not store errors.
  platform::Result<std::map<JID, types::ContactInfo>> GetAllContacts(const platform::Context&) override {
    return contacts;
  }
  std::map<JID, types::ContactInfo> contacts;
};

// Takes an attribute value instead of an address, so that a row can also pass a plain string that
// is no address.
Node User(binary::AttrValue jid) { return Node{"user", {{"jid", std::move(jid)}}, {}}; }
// An absent type or default leaves the attribute out altogether, which differs from an empty one:
// this is how the row with the missing "type" is built.
Node List(std::optional<std::string> type, std::vector<Node> users, std::optional<std::string> isDefault = {}) {
  binary::AttrMap attrs;
  if (type) attrs["type"] = *type;
  if (isDefault) attrs["default"] = *isDefault;
  return Node{"list", std::move(attrs), std::move(users)};
}

class StatusPrivacyTest : public testing::FakeServiceTest {
 protected:
  // The base fixture is set up first, because the device and container used here belong to it.
  void SetUp() override {
    FakeServiceTest::SetUp();
    auto named = [](std::string fullName, std::string pushName) {
      types::ContactInfo c;
      c.Found = true;
      c.FullName = std::move(fullName);
      c.PushName = std::move(pushName);
      return c;
    };
    // 10 and 11 have full names; 12 has only a push name, so it must not turn up in any row that
    // selects from the contacts.
    store_->contacts = {{PN("10"), named("Ada", "")}, {PN("11"), named("Bo", "")}, {PN("12"), named("", "no full name")}};
    // Binding replaces all the per-device stores at once, so the device's Contacts() gives this
    // store from here on.
    device_->Bind(store_, std::make_shared<store::NoopStore>(), container_);
  }
  std::shared_ptr<ContactsStore> store_ = std::make_shared<ContactsStore>();
};

TEST_F(StatusPrivacyTest, RecipientsOfTheStatusList) {
  ConnectAndLogIn();
  // Its server differs from that of PN("1"), which lets the whitelist row show that the user part
  // alone decides whether the account is already present.
  const JID own{"1", 0, 0, 0, std::string(types::ZedadoradServer)};
  struct Row {
    const char* name;
    std::optional<std::pair<std::string, std::string>> error;  // code and text of an error answer
    std::vector<Node> lists;                                   // of the "privacy" child otherwise
    std::vector<JID> want;
    // Empty when the row expects recipients; otherwise the exact error text, and want is not
    // looked at.
    std::string wantError;
    bool outsidePrivacy = false;  // the lists sit in the answer itself
  };
  const std::vector<Row> rows{
      {"item-not-found: every named contact", std::pair{"404", "item-not-found"}, {}, {PN("10"), PN("11"), own}, ""},
      {"no lists: every named contact", std::nullopt, {}, {PN("10"), PN("11"), own}, ""},
      {"contacts list", std::nullopt, {List("contacts", {User(PN("10"))})}, {PN("10"), PN("11"), own}, ""},
      {"blacklist", std::nullopt, {List("blacklist", {User(PN("10"))})}, {PN("11"), own}, ""},
      {"whitelist holding the own user on another server", std::nullopt,
       {List("whitelist", {User(PN("1")), User(PN("99"))})}, {PN("1"), PN("99")}, ""},
      {"whitelist without the own user", std::nullopt, {List("whitelist", {User(PN("99"))})}, {PN("99"), own}, ""},
      {"the second list marked default decides", std::nullopt,
       {List("whitelist", {User(PN("99"))}, "false"), List("blacklist", {User(PN("11"))}, "true")},
       {PN("10"), own}, ""},
      {"a user whose jid is not an address is skipped", std::nullopt,
       {List("whitelist", {User(std::string("not-a-jid")), Node{"user", {}, {}}, User(PN("99")),
                           Node{"other", {{"jid", PN("98")}}, {}}})},
       {PN("99"), own}, ""},
      {"a list without type fails the query", std::nullopt,
       {List("whitelist", {User(PN("99"))}), List(std::nullopt, {})}, {},
       "failed to get status privacy: [didn't find required attribute 'type']"},
      {"lists outside a privacy child are not read", std::nullopt, {List("whitelist", {User(PN("99"))})},
       {PN("10"), PN("11"), own}, "", true},
      {"another error answer", std::pair{"500", "internal-server-error"}, {}, {},
       "failed to get status privacy: info query returned status 500: internal-server-error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Installed anew for each row before the call, since the answer is built from the current row.
    service_.OnQuery([&](const Node& q) {
      Node answer = testing::EmptyResult(q);
      if (row.error) {
        answer.Attrs["type"] = std::string("error");
        answer.Content = std::vector<Node>{
            Node{"error", {{"code", row.error->first}, {"text", row.error->second}}, {}}};
      } else if (row.outsidePrivacy) {
        // With no "privacy" child the parser finds no lists and gives the default, so the
        // whitelist of 99 must have no effect.
        answer.Content = row.lists;
      } else {
        answer.Content = std::vector<Node>{Node{"privacy", {}, row.lists}};
      }
      return std::vector<Node>{answer};
    });
    // Runs the whole path: query, parsing, selection from the contacts and the adding of the
    // account itself.
    auto got = ClientTestPeer(*client_).getBroadcastListParticipants(client_->BackgroundEventCtx, types::StatusBroadcastListJID);
    if (!row.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), row.wantError);
      // A failed result has no recipients to compare.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Order is left open: contacts come in the map's order and the account is appended last, but
    // callers are promised only the set.
    EXPECT_THAT(*got, UnorderedElementsAreArray(row.want));
  }
  auto sent = Queries("status");
  // One query for each row, error rows included: the lists are asked for anew on every call and
  // not kept between calls.
  ASSERT_EQ(sent.size(), rows.size());
  // The request does not depend on the row, so checking the first one is enough.
  EXPECT_EQ(testing::Attr(sent[0], "type"), "get");
  EXPECT_EQ(testing::Attr(sent[0], "to"), "s.ombrix.net");
  ASSERT_EQ(sent[0].GetChildren().size(), 1u);
  EXPECT_EQ(sent[0].GetChildren()[0], (Node{"privacy", {}, {}}));
}

// The marked list arrives third and changes places with the first: whitelist, contacts, blacklist
// must come out as blacklist, contacts, whitelist.
TEST_F(StatusPrivacyTest, TheDefaultListComesFirst) {
  ConnectAndLogIn();
  service_.OnQuery([](const Node& q) {
    Node answer = testing::EmptyResult(q);
    answer.Content = std::vector<Node>{Node{
        "privacy", {},
        std::vector<Node>{List("whitelist", {User(PN("7"))}), List("contacts", {}),
                          List("blacklist", {User(PN("8"))}, "true")}}};
    return std::vector<Node>{answer};
  });
  auto got = client_->GetStatusPrivacy(client_->BackgroundEventCtx);
  ASSERT_TRUE(got) << got.error().Text();
  // Unlike the recipients, the lists are compared in order, because the front one is the list in
  // use.
  EXPECT_EQ(*got, (std::vector<types::StatusPrivacy>{{"blacklist", {PN("8")}, true},
                                                     {"contacts", {}, false},
                                                     {"whitelist", {PN("7")}, false}}));
}

TEST_F(StatusPrivacyTest, OtherBroadcastListsAreRefusedWithoutAQuery) {
  ConnectAndLogIn();
  // One list has another user, the other has the status user and server but a 3 among its numbers;
  // the second fails if only user and server are compared.
  for (const JID& list : {JID{"123", 0, 0, 0, std::string(types::BroadcastServer)},
                          JID{"status", 0, 3, 0, std::string(types::BroadcastServer)}}) {
    SCOPED_TRACE(list.String());
    auto got = ClientTestPeer(*client_).getBroadcastListParticipants(client_->BackgroundEventCtx, list);
    ASSERT_FALSE(got);
    EXPECT_TRUE(platform::Is(got.error(), ErrNonStatusBroadcast));
  }
  // The refusal has to come before the privacy query, so nothing may have been sent.
  EXPECT_TRUE(Queries("status").empty());
}

// The empty answer gives the default list and the contacts are read without trouble, so the error
// can come only from the later check of the account's own address.
TEST_F(StatusPrivacyTest, WithoutADeviceIDTheOwnUserIsUnknown) {
  ConnectAndLogIn();
  service_.OnQuery([](const Node& q) { return std::vector<Node>{testing::EmptyResult(q)}; });
  // Cleared after the login, so that only the recipient lookup meets the missing ID.
  device_->SetID(std::nullopt);
  auto got = ClientTestPeer(*client_).getBroadcastListParticipants(client_->BackgroundEventCtx, types::StatusBroadcastListJID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the store doesn't contain a device JID");
}

}  // namespace
}  // namespace kolvanic
