// Groups: the group-info query against the test service (errors, the cache,
// the stored LID pairs and redacted phones), the group-node parser, the
// group notifications with the cache after each, and sends reading a
// group's members while notifications change them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using binary::Node;
using types::JID;
using types::Time;
using namespace std::chrono_literals;

using testing::LID;
using testing::PN;
// A user on a server that parseParticipant treats as neither LID nor phone number, for rows where
// both of those must stay empty.
JID Zd(const std::string& user) { return JID{user, 0, 0, 0, std::string(types::ZedadoradServer)}; }
JID Group(const std::string& id) { return JID{id, 0, 0, 0, std::string(types::GroupServer)}; }

std::string Secs(Time t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The fields of a GroupInfo that differ from the empty record, as "name=value" in declaration order.
std::string Describe(const types::GroupInfo& g) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name, const std::string& value) {
    // Drops values that read as unset, so an expected string names just the fields a node sets,
    // and a field set by mistake shows up as extra text. A text field holding "0" or "false" would
    // vanish too.
    if (!value.empty() && value != "0" && value != "false") out.push_back(name + "=" + value);
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // An unset time becomes empty text, which `add` then drops.
  auto t = [](Time v) { return v == Time{} ? std::string() : Secs(v); };
  add("JID", g.JID.String());
  add("Owner", g.OwnerJID.String());
  add("OwnerPN", g.OwnerPN.String());
  add("Name", g.Name);
  add("NameSetAt", t(g.NameSetAt));
  add("NameSetBy", g.NameSetBy.String());
  add("NameSetByPN", g.NameSetByPN.String());
  add("Topic", g.Topic);
  add("TopicID", g.TopicID);
  add("TopicSetAt", t(g.TopicSetAt));
  add("TopicSetBy", g.TopicSetBy.String());
  add("TopicSetByPN", g.TopicSetByPN.String());
  add("Locked", b(g.IsLocked));
  add("Announce", b(g.IsAnnounce));
  add("AnnounceVersionID", g.AnnounceVersionID);
  add("Ephemeral", b(g.IsEphemeral));
  add("Timer", std::to_string(g.DisappearingTimer));
  add("Incognito", b(g.IsIncognito));
  add("Parent", b(g.IsParent));
  add("ApprovalMode", g.DefaultMembershipApprovalMode);
  add("LinkedParent", g.LinkedParentJID.String());
  add("DefaultSub", b(g.IsDefaultSubGroup));
  add("JoinApproval", b(g.IsJoinApprovalRequired));
  add("AddressingMode", g.AddressingMode);
  add("Created", t(g.GroupCreated));
  add("Country", g.CreatorCountryCode);
  add("PVID", g.ParticipantVersionID);
  // Participants counts the parsed children, while Count is the "size" attribute. They are
  // independent: the "attributes" row has Count=12 and no participants at all.
  add("Participants", std::to_string(g.Participants.size()));
  add("Count", std::to_string(g.ParticipantCount));
  add("AddMode", g.MemberAddMode);
  add("Suspended", b(g.Suspended));
  std::string s;
  for (const auto& o : out) s += (s.empty() ? "" : " ") + o;
  return s;
}

// The address always comes first and the rest only when set. A superadmin reads "5@zdr admin
// super", because the parser sets both flags for that type.
std::string Describe(const types::GroupParticipant& p) {
  std::string s = p.JID.String();
  if (!p.PhoneNumber.IsEmpty()) s += " pn=" + p.PhoneNumber.String();
  if (!p.LID.IsEmpty()) s += " lid=" + p.LID.String();
  if (p.IsAdmin) s += " admin";
  if (p.IsSuperAdmin) s += " super";
  if (!p.DisplayName.empty()) s += " name=" + p.DisplayName;
  if (p.Error != 0) s += " error=" + std::to_string(p.Error);
  if (p.AddRequest) s += " request=" + p.AddRequest->Code + "@" + Secs(p.AddRequest->Expiration);
  return s;
}

// Builds a node from a list that can mix text and JIDs as values. When a name is listed twice, the
// later value wins.
Node Attrs(std::string tag, std::initializer_list<std::pair<const char*, binary::AttrValue>> attrs,
           binary::NodeContent content = {}) {
  Node n{std::move(tag), {}, std::move(content)};
  for (const auto& [k, v] : attrs) n.Attrs[k] = v;
  return n;
}
// The same with child nodes as content; the vector becomes the child list that GetChildren walks.
Node Kids(std::string tag, std::initializer_list<std::pair<const char*, binary::AttrValue>> attrs,
          std::vector<Node> children) {
  return Attrs(std::move(tag), attrs, std::move(children));
}
// Makes a std::string of a literal, the form in which the rows hand over text attributes.
std::string S(const char* s) { return s; }

// Keeps the LID pairs and redacted phones the client stores.
class MemberStore : public testing::PreKeyStore {
 public:
  platform::Status PutManyLIDMappings(const platform::Context&, const std::vector<store::LIDMapping>& m) override {
    std::lock_guard lock(mu);
    // Calls are counted apart from entries, so a test can tell one call from two even when the
    // second brings an empty list.
    ++lidCalls;
    lids.insert(lids.end(), m.begin(), m.end());
    return platform::Ok();
  }
  platform::Status PutManyRedactedPhones(const platform::Context&,
                                         const std::vector<store::RedactedPhoneEntry>& e) override {
    std::lock_guard lock(mu);
    ++phoneCalls;
    // Kept as "address=phone" text, so that a failed comparison prints something readable.
    for (const auto& p : e) phones.push_back(p.JID.String() + "=" + p.RedactedPhone);
    return platform::Ok();
  }
  std::mutex mu;
  std::vector<store::LIDMapping> lids;  // guarded by mu
  std::vector<std::string> phones;      // guarded by mu
  int lidCalls = 0;                     // guarded by mu
  int phoneCalls = 0;                   // guarded by mu
};

// Runs a client against the fake service, with one MemberStore catching both kinds of learned
// addresses and helpers that read and seed the client's group cache directly.
class GroupsTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // The same object fills two of the device's store slots, so LID pairs and redacted phones end
    // up in one place. This comes before MakeClient, so the client is made over a device that
    // already has its stores.
    device_->Bind(members_, members_, container_);
    MakeClient();
  }
  // Looks into the cache without loading, so the check itself sends no query. "(none)" means no
  // entry, while a cached group without members gives an empty list.
  std::vector<std::string> Members(const JID& group) {
    auto entry = ClientTestPeer(*client_).groupCache().Find(group);
    if (!entry) return {"(none)"};
    std::vector<std::string> out;
    for (const auto& m : entry->Members) out.push_back(m.String());
    return out;
  }
  // Seeds an entry with LID addressing that is no community announcement group. Put replaces an
  // older entry, which Notifications relies on to start each row afresh.
  void Cache(const JID& group, std::vector<JID> members) {
    ClientTestPeer(*client_).groupCache().Put(group, std::make_shared<groupMetaCache>(groupMetaCache{"lid", false, std::move(members)}));
  }
  std::shared_ptr<MemberStore> members_ = std::make_shared<MemberStore>();
};

// Takes each way the query can fail: the two IQ errors with a human text, another IQ error passed
// on as it is, an answer without a group, and a group without its id. All of them return before
// the cache is written, so group 123 must stay uncached.
TEST_F(GroupsTest, GroupInfoErrors) {
  ConnectAndLogIn();
  struct Row {
    const char* name;
    // When set, the service answers with this error and `children` is not used; when empty, the
    // answer is a result holding `children`.
    std::optional<std::pair<const char*, const char*>> error;  // code and text
    std::vector<Node> children;                                // of a result
    std::string text;
    // The IQ error that must still be found beneath the text. For 404 and 403 the text is the
    // human one, so this shows that wrapping kept the cause.
    std::optional<IQError> unwraps;
  };
  const std::vector<Row> rows{
      {"404", std::pair{"404", "item-not-found"}, {}, "that group does not exist", ErrIQItemNotFound},
      {"403", std::pair{"403", "forbidden"}, {}, "you're not participating in that group", ErrIQForbidden},
      {"other", std::pair{"500", "internal-server-error"}, {}, "info query returned status 500: internal-server-error",
       IQError(500, "internal-server-error")},
      {"no group", std::nullopt, {Node{"groups", {}, {}}}, "missing <groups> element in response to group info query",
       std::nullopt},
      {"no id", std::nullopt, {Node{"group", {}, {}}}, "[didn't find required attribute 'id']", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row installs its own answer over the one before. The handler reads `row` by reference,
    // which holds because the query is made and answered within the same turn of the loop.
    service_.OnQuery([&](const Node& q) {
      Node answer = testing::EmptyResult(q);
      if (row.error) {
        // The answer starts as an empty result made from the query; changing its type and adding
        // an error child turns it into an IQ error.
        answer.Attrs["type"] = S("error");
        answer.Content = std::vector<Node>{Attrs("error", {{"code", S(row.error->first)}, {"text", S(row.error->second)}})};
      } else {
        answer.Content = row.children;
      }
      return std::vector<Node>{answer};
    });
    auto info = ClientTestPeer(*client_).getGroupInfo(client_->BackgroundEventCtx, Group("123"));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), row.text);
    if (row.unwraps) {
      EXPECT_TRUE(IsIQError(info.error(), *row.unwraps));
    }
    EXPECT_THAT(Members(Group("123")), ElementsAre("(none)"));
  }
  auto sent = Queries("w:g2");
  // One query per row: a failed lookup is neither repeated nor remembered. The ASSERT also guards
  // the index into `sent` below.
  ASSERT_EQ(sent.size(), rows.size());
  EXPECT_EQ(testing::Attr(sent[0], "type"), "get");
  EXPECT_EQ(testing::Attr(sent[0], "to"), "123@g.ombrix.net");
  EXPECT_EQ(testing::Attr(sent[0].GetChildByTag("query"), "request"), "interactive");
}

// Compares the whole record for each kind of child, so a child that touches a field it should not
// fails its row. The client has a bare device, since parsing needs neither a connection nor a
// store.
TEST(GroupNode, AttributesAndChildren) {
  auto client = Client::NewClient(std::make_shared<store::Device>());
  struct Row {
    const char* name;
    Node node;
    std::string want;
  };
  // Gives the node the one attribute a group must have, so that every error left in a row comes
  // from its children.
  auto group = [](std::vector<Node> children) { return Kids("group", {{"id", S("1")}}, std::move(children)); };
  const std::vector<Row> rows{
      {"attributes",
       Attrs("group", {{"id", S("1")}, {"creator", LID("5")}, {"creator_pn", PN("55")}, {"subject", S("Hikers")},
                       {"s_t", S("1700000001")}, {"s_o", LID("6")}, {"s_o_pn", PN("66")}, {"creation", S("1600000000")},
                       {"creator_country_code", S("NL")}, {"a_v_id", S("av")}, {"p_v_id", S("pv")}, {"size", S("12")},
                       {"addressing_mode", S("lid")}}),
       "JID=1@g.ombrix.net Owner=5@lid OwnerPN=55@s.ombrix.net Name=Hikers NameSetAt=1700000001 NameSetBy=6@lid "
       "NameSetByPN=66@s.ombrix.net AnnounceVersionID=av AddressingMode=lid Created=1600000000 Country=NL PVID=pv Count=12"},
      {"description",
       group({Kids("description", {{"id", S("d1")}, {"participant", LID("5")}, {"participant_pn", PN("55")}, {"t", S("1700000002")}},
                   {Node{"body", {}, binary::Bytes{"About us"}}})}),
       "JID=1@g.ombrix.net Topic=About us TopicID=d1 TopicSetAt=1700000002 TopicSetBy=5@lid TopicSetByPN=55@s.ombrix.net"},
      {"description without body", group({Attrs("description", {{"id", S("d1")}, {"t", S("1700000002")}})}),
       "JID=1@g.ombrix.net"},
      {"description without its id (logged)", group({Kids("description", {}, {Node{"body", {}, binary::Bytes{"x"}}})}),
       "JID=1@g.ombrix.net Topic=x"},
      {"flags",
       group({Node{"announcement", {}, {}}, Node{"locked", {}, {}}, Node{"incognito", {}, {}},
              Node{"default_sub_group", {}, {}}, Node{"membership_approval_mode", {}, {}}, Node{"suspended", {}, {}}}),
       "JID=1@g.ombrix.net Locked=true Announce=true Incognito=true DefaultSub=true JoinApproval=true Suspended=true"},
      {"ephemeral", group({Attrs("ephemeral", {{"expiration", S("604800")}})}),
       "JID=1@g.ombrix.net Ephemeral=true Timer=604800"},
      {"ephemeral beyond 32 bits", group({Attrs("ephemeral", {{"expiration", S("4294967297")}})}),
       "JID=1@g.ombrix.net Ephemeral=true Timer=1"},
      {"parent and linked parent",
       group({Attrs("parent", {{"default_membership_approval_mode", S("request_required")}}),
              Attrs("linked_parent", {{"jid", Group("9")}})}),
       "JID=1@g.ombrix.net Parent=true ApprovalMode=request_required LinkedParent=9@g.ombrix.net"},
      {"member add mode", group({Node{"member_add_mode", {}, binary::Bytes{"admin_add"}}, Node{"unknown", {}, {}}}),
       "JID=1@g.ombrix.net AddMode=admin_add"},
      {"participants", group({Attrs("participant", {{"jid", LID("5")}}), Attrs("participant", {})}),
       "JID=1@g.ombrix.net Participants=2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [info, err] = ClientTestPeer(*client).parseGroupNode(row.node);
    // Some rows hold a faulty child, such as a description without an id or a participant without
    // an address, and still expect no error, because those are only logged. The streamed text is
    // evaluated only when the check fails, so an empty `err` is not read.
    EXPECT_FALSE(err.has_value()) << err->Text();
    EXPECT_EQ(Describe(info), row.want);
  }
  // The group's own missing id is the error that does reach the caller. The ASSERT comes first
  // because the next line reads the error.
  auto [info, err] = ClientTestPeer(*client).parseGroupNode(Attrs("group", {{"subject", S("x")}}));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "[didn't find required attribute 'id']");
}

// Sends each child down two paths: straight through parseParticipant, to see the fields, and as
// part of a group through cacheGroupInfo, to see which addresses it teaches.
TEST(GroupNode, Participants) {
  struct Row {
    const char* name;
    Node child;
    std::string want;
    // Filled only where both addresses are known. "lid without phone" expects none, and neither
    // does the row on another server, although it carries both attributes.
    std::vector<std::string> lids;    // "lid=pn" pairs from cacheGroupInfo
    std::vector<std::string> phones;  // "lid=phone"
  };
  const std::vector<Row> rows{
      {"member", Attrs("participant", {{"jid", Zd("5")}}), "5@zdr", {}, {}},
      {"admin", Attrs("participant", {{"jid", Zd("5")}, {"type", S("admin")}}), "5@zdr admin", {}, {}},
      {"superadmin", Attrs("participant", {{"jid", Zd("5")}, {"type", S("superadmin")}}), "5@zdr admin super", {}, {}},
      {"lid with phone", Attrs("participant", {{"jid", LID("7")}, {"phone_number", PN("77")}}),
       "7@lid pn=77@s.ombrix.net lid=7@lid", {"7@lid=77@s.ombrix.net"}, {}},
      {"lid without phone", Attrs("participant", {{"jid", LID("7")}}), "7@lid lid=7@lid", {}, {}},
      {"phone with lid", Attrs("participant", {{"jid", PN("77")}, {"lid", LID("7")}}),
       "77@s.ombrix.net pn=77@s.ombrix.net lid=7@lid", {"7@lid=77@s.ombrix.net"}, {}},
      {"phone attribute on another server", Attrs("participant", {{"jid", Zd("5")}, {"phone_number", PN("77")}, {"lid", LID("7")}}),
       "5@zdr", {}, {}},
      {"redacted phone", Attrs("participant", {{"jid", LID("7")}, {"display_name", S("+31 6 ••• 12")}}),
       "7@lid lid=7@lid name=+31 6 ••• 12", {}, {"7@lid=+31 6 ••• 12"}},
      {"display name without lid", Attrs("participant", {{"jid", Zd("5")}, {"display_name", S("x")}}), "5@zdr name=x", {}, {}},
      {"add request", Kids("participant", {{"jid", Zd("5")}, {"error", S("403")}},
                           {Attrs("add_request", {{"code", S("c0de")}, {"expiration", S("1700001000")}})}),
       "5@zdr error=403 request=c0de@1700001000", {}, {}},
      {"add request without error", Kids("participant", {{"jid", Zd("5")}}, {Attrs("add_request", {{"code", S("c0de")}})}),
       "5@zdr", {}, {}},
  };
  // One client serves all rows. Each row caches group 1 again, and only what cacheGroupInfo
  // returns is checked here.
  auto client = Client::NewClient(std::make_shared<store::Device>());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto ag = row.child.AttrGetter();
    EXPECT_EQ(Describe(parseParticipant(ag, row.child)), row.want);
    // Checked after parsing, because the reader collects its errors along the way. No row may
    // leave one, so absent optional attributes must not count as errors.
    EXPECT_TRUE(ag.OK());
    auto [info, err] = ClientTestPeer(*client).parseGroupNode(Kids("group", {{"id", S("1")}}, {row.child}));
    ASSERT_FALSE(err);
    auto [pairs, phones] = ClientTestPeer(*client).cacheGroupInfo(info);
    std::vector<std::string> lids;
    // The LID is written first, so a pair with its sides swapped would not match.
    for (const auto& p : pairs) lids.push_back(p.LID.String() + "=" + p.PN.String());
    std::vector<std::string> redacted;
    for (const auto& p : phones) redacted.push_back(p.JID.String() + "=" + p.RedactedPhone);
    EXPECT_EQ(lids, row.lids);
    EXPECT_EQ(redacted, row.phones);
  }
}

// The truth table of the flag: neither child, each one alone, and both. Only both together mark a
// community announcement group.
TEST(GroupNode, CommunityAnnouncementFlag) {
  auto client = Client::NewClient(std::make_shared<store::Device>());
  struct Row {
    std::vector<Node> children;
    bool want;
  };
  const std::vector<Row> rows{{{}, false},
                              {{Node{"announcement", {}, {}}}, false},
                              {{Node{"default_sub_group", {}, {}}}, false},
                              {{Node{"announcement", {}, {}}, Node{"default_sub_group", {}, {}}}, true}};
  for (const auto& row : rows) {
    auto [info, err] = ClientTestPeer(*client).parseGroupNode(Kids("group", {{"id", S("1")}}, row.children));
    ASSERT_FALSE(err);
    // Each turn caches the same group 1, so the last row also shows that a new entry replaces the
    // old: three turns left the flag false, and now it must be true.
    ClientTestPeer(*client).cacheGroupInfo(info);
    auto entry = ClientTestPeer(*client).groupCache().Find(Group("1"));
    ASSERT_TRUE(entry);
    // The number of children is printed to place a failure: 0 for neither, 1 for either one alone,
    // 2 for both.
    EXPECT_EQ(entry->CommunityAnnouncementGroup, row.want) << row.children.size();
  }
}

// The first lookup misses, queries the service and stores the addresses; the second must be served
// from the cache. One query and one call to each store after two lookups prove it.
TEST_F(GroupsTest, ASecondLookupSendsNothing) {
  ConnectAndLogIn();
  service_.OnQuery([](const Node& q) {
    Node answer = testing::EmptyResult(q);
    answer.Content = std::vector<Node>{Kids("group", {{"id", S("123")}, {"addressing_mode", S("lid")}},
                                            {Attrs("participant", {{"jid", LID("7")}, {"phone_number", PN("77")},
                                                                   {"display_name", S("+31 ••")}}),
                                             Attrs("participant", {{"jid", Zd("5")}}),
                                             Attrs("participant", {{"type", S("admin")}})})};  // no address: not a member
    return std::vector<Node>{answer};
  });
  // Both turns make the same checks, so the cached entry must equal the freshly loaded one.
  for (int i = 0; i < 2; ++i) {
    auto entry = ClientTestPeer(*client_).getCachedGroupData(client_->BackgroundEventCtx, Group("123"));
    ASSERT_TRUE(entry) << entry.error().Text();
    EXPECT_EQ((*entry)->AddressingMode, "lid");
    // Three participants are listed and two become members: the one without an address is logged
    // by the parser and left out of the entry. This has to be an ASSERT, because the next line
    // indexes the list.
    ASSERT_EQ((*entry)->Members.size(), 2u);
    EXPECT_EQ((*entry)->Members[0], LID("7"));
  }
  EXPECT_EQ(Queries("w:g2").size(), 1u);
  // The store's fields are guarded by this mutex, so the test takes it as well before reading
  // them.
  std::lock_guard lock(members_->mu);
  // Only participant 7 teaches anything; 5 is on a server where no LID or phone number is read.
  EXPECT_EQ(members_->lids, (std::vector<store::LIDMapping>{{LID("7"), PN("77")}}));
  EXPECT_THAT(members_->phones, ElementsAre("7@lid=+31 ••"));
  // The lists alone would not reveal a second call with nothing in it, so the calls are checked
  // too.
  EXPECT_EQ(members_->lidCalls, 1);
  EXPECT_EQ(members_->phoneCalls, 1);
}

// A notification's event as text, or its error.
std::string Outcome(const platform::Result<GroupNotification>& r) {
  // An error ends the text here, so a row that expects one compares the message and nothing else.
  if (!r) return "error: " + r.error().Text();
  std::string s;
  if (auto* j = std::get_if<events::JoinedGroup>(&r->Event)) {
    // Viewing the event as a plain GroupInfo lets the same Describe serve it. The fields of the
    // join follow and are always written, with "-" for a missing sender, so an unexpected empty
    // value is visible.
    s = "joined " + Describe(static_cast<const types::GroupInfo&>(*j)) + " reason=" + j->Reason + " type=" + j->Type +
        " key=" + j->CreateKey + " sender=" + (j->Sender ? j->Sender->String() : "-") + " notify=" + j->Notify;
  } else if (auto* g = std::get_if<events::GroupInfo>(&r->Event)) {
    s = "change " + g->JID.String() + " t=" + Secs(g->Timestamp);
    if (g->Sender) s += " sender=" + g->Sender->String();
    if (!g->Notify.empty()) s += " notify=" + g->Notify;
    // Writes a list as " join=a,b" and nothing at all when it is empty, so a row names only the
    // lists its notification fills.
    auto list = [&](const char* name, const std::vector<JID>& jids) {
      if (jids.empty()) return;
      s += std::string(" ") + name + "=";
      for (size_t i = 0; i < jids.size(); ++i) s += (i ? "," : "") + jids[i].String();
    };
    list("join", g->Join);
    list("leave", g->Leave);
    list("promote", g->Promote);
    list("demote", g->Demote);
    if (!g->JoinReason.empty()) s += " reason=" + g->JoinReason;
    // Written as previous>new, "v=a>b" in the "add" row, and only when the new version is set.
    if (!g->ParticipantVersionID.empty()) s += " v=" + g->PrevParticipantVersionID + ">" + g->ParticipantVersionID;
    if (g->Locked) s += g->Locked->IsLocked ? " locked" : " unlocked";
    if (g->Delete) s += " deleted(" + g->Delete->DeleteReason + ")";
    if (g->Name) s += " name=" + g->Name->Name + "@" + Secs(g->Name->NameSetAt) + " by " + g->Name->NameSetBy.String();
    // Reads topic=text#id@time by setter. A deleted description keeps its id and has no text,
    // which gives "topic=#d3@1700000500 by 5@lid deleted".
    if (g->Topic) {
      s += " topic=" + g->Topic->Topic + "#" + g->Topic->TopicID + "@" + Secs(g->Topic->TopicSetAt) + " by " +
           g->Topic->TopicSetBy.String() + (g->Topic->TopicDeleted ? " deleted" : "");
    }
    if (g->Announce) s += " announce=" + std::string(g->Announce->IsAnnounce ? "on" : "off") + "/" + g->Announce->AnnounceVersionID;
    if (g->NewInviteLink) s += " invite=" + *g->NewInviteLink;
    // The setting is written whenever the event carries it, so "ephemeral=0/0" means it was turned
    // off, while no such text means the notification did not mention it.
    if (g->Ephemeral) s += " ephemeral=" + std::to_string(g->Ephemeral->IsEphemeral) + "/" + std::to_string(g->Ephemeral->DisappearingTimer);
    if (g->MembershipApprovalMode) s += " approval";
    // Both fields have the same shape, so one loop prints them, and the address tells which word
    // to use. A link has no unlink reason, hence the bare slash in "link=sub_group/".
    for (const auto* link : {&g->Link, &g->Unlink}) {
      if (!*link) continue;
      s += std::string(link == &g->Link ? " link=" : " unlink=") + (*link)->Type + "/" + (*link)->UnlinkReason + " " +
           (*link)->Group.JID.String() + " " + (*link)->Group.Name + ((*link)->Group.IsDefaultSubGroup ? " default" : "");
    }
    if (g->Suspended) s += " suspended";
    if (g->Unsuspended) s += " unsuspended";
    // Unknown children are listed by tag, so a row also shows which of its children the parser did
    // not take for a change.
    for (const auto& u : g->UnknownChanges) s += " unknown=" + u.Tag;
  }
  // Learned addresses come last and for either kind of event, because a created group and an added
  // member can both teach them.
  for (const auto& p : r->LIDPairs) s += " pair=" + p.LID.String() + "/" + p.PN.String();
  for (const auto& p : r->RedactedPhones) s += " phone=" + p.JID.String() + "/" + p.RedactedPhone;
  return s;
}

// Each row parses one notification and checks two results: the event, together with the addresses
// it teaches, and the members of group 1 left in the cache.
TEST_F(GroupsTest, Notifications) {
  // A change of group 1 made by 5 at 1700000500. Rows that must lack one of these attributes, or
  // that concern group 2, build their node themselves.
  auto notification = [](std::vector<Node> children) {
    return Kids("notification", {{"from", Group("1")}, {"type", S("w:gp2")}, {"t", S("1700000500")}, {"participant", LID("5")}},
                std::move(children));
  };
  // The address is set after the extra attributes, so `jid` holds even if `more` had one as well.
  auto participant = [](JID jid, std::initializer_list<std::pair<const char*, binary::AttrValue>> more = {}) {
    Node n = Attrs("participant", more);
    n.Attrs["jid"] = jid;
    return n;
  };
  struct Row {
    const char* name;
    Node node;
    std::string want;
    std::vector<std::string> cacheAfter;  // of group 1, cached as 5, 6, 7, 8 before
  };
  // What most rows expect afterwards: only a join or a leave changes the cached members, not a
  // setting, a promotion or an error.
  const std::vector<std::string> before{"5@lid", "6@lid", "7@lid", "8@lid"};
  // A create counts as a joined group only as the single child; beside another it becomes an
  // unknown change. A description without its own time or setter takes those of the notification,
  // hence 1700000500 and 5@lid. A "%w" in an unknown tag must not disturb the error text of the
  // invite that follows it.
  const std::vector<Row> rows{
      {"create",
       Kids("notification", {{"from", Group("2")}, {"participant", LID("5")}, {"notify", S("Ann")}, {"addressing_mode", S("lid")}},
            {Kids("create", {{"reason", S("invite")}, {"type", S("new")}, {"key", S("k1")}},
                  {Kids("group", {{"id", S("2")}, {"subject", S("New")}},
                        {participant(LID("5"), {{"phone_number", PN("55")}, {"display_name", S("+1 ••")}})})})}),
       "joined JID=2@g.ombrix.net Name=New AddressingMode=lid Participants=1 reason=invite type=new key=k1 sender=5@lid "
       "notify=Ann pair=5@lid/55@s.ombrix.net phone=5@lid/+1 ••",
       before},
      {"create without group", Kids("notification", {{"from", Group("2")}}, {Node{"create", {}, {}}}),
       "error: group create notification didn't contain group info", before},
      {"create with a bad group",
       Kids("notification", {{"from", Group("2")}}, {Kids("create", {}, {Node{"group", {}, {}}})}),
       "error: failed to parse group info in create notification: [didn't find required attribute 'id']", before},
      {"create beside another child", notification({Node{"create", {}, {}}, Node{"locked", {}, {}}}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid locked unknown=create", before},
      {"add", notification({Kids("add", {{"reason", S("invite_link")}, {"prev_v_id", S("a")}, {"v_id", S("b")}},
                                 {participant(PN("99"), {{"lid", LID("9")}}), Node{"other", {}, {}}})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid join=99@s.ombrix.net reason=invite_link v=a>b "
       "pair=9@lid/99@s.ombrix.net",
       {"5@lid", "6@lid", "7@lid", "8@lid", "99@s.ombrix.net"}},
      {"join of an existing member", notification({Kids("add", {}, {participant(LID("6"))})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid join=6@lid", before},
      {"leave from the middle", notification({Kids("remove", {}, {participant(LID("6"), {{"phone_number", PN("66")}})})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid leave=6@lid pair=6@lid/66@s.ombrix.net",
       {"5@lid", "8@lid", "7@lid"}},
      {"promote and demote",
       notification({Kids("promote", {}, {participant(LID("6"), {{"phone_number", PN("66")}})}),
                     Kids("demote", {}, {participant(LID("7"))})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid promote=6@lid demote=7@lid", before},
      {"settings",
       notification({Node{"locked", {}, {}}, Attrs("delete", {{"reason", S("admin")}}),
                     Attrs("subject", {{"subject", S("Walks")}, {"s_t", S("1700000400")}, {"s_o", LID("5")}}),
                     Attrs("announcement", {{"v_id", S("v9")}}), Attrs("invite", {{"code", S("AbC")}}),
                     Attrs("ephemeral", {{"expiration", S("86400")}}), Node{"membership_approval_mode", {}, {}},
                     Node{"suspended", {}, {}}, Node{"unsuspended", {}, {}}, Node{"mystery", {}, {}}}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid locked deleted(admin) name=Walks@1700000400 by 5@lid "
       "announce=on/v9 invite=https://chat.ombrix.com/AbC ephemeral=1/86400 approval suspended unsuspended unknown=mystery",
       before},
      {"the opposite settings",
       notification({Node{"unlocked", {}, {}}, Attrs("not_announcement", {{"v_id", S("v10")}}), Node{"not_ephemeral", {}, {}}}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid unlocked announce=off/v10 ephemeral=0/0", before},
      {"description", notification({Kids("description", {{"id", S("d2")}}, {Node{"body", {}, binary::Bytes{"Hi"}}})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid topic=Hi#d2@1700000500 by 5@lid", before},
      {"description delete", notification({Kids("description", {{"id", S("d3")}}, {Node{"delete", {}, {}}})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid topic=#d3@1700000500 by 5@lid deleted", before},
      {"description without body", notification({Attrs("description", {{"id", S("d4")}})}),
       "error: group change description has unexpected body: <nil>", before},
      {"description with children in its body",
       notification({Kids("description", {{"id", S("d4")}}, {Kids("body", {}, {Node{"x", {}, {}}})})}),
       "error: group change description has unexpected body: <body><x/></body>", before},
      {"link by jid",
       notification({Kids("link", {{"link_type", S("sub_group")}},
                          {Kids("group", {{"jid", Group("3")}, {"subject", S("Sub")}}, {Node{"default_sub_group", {}, {}}})})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid link=sub_group/ 3@g.ombrix.net Sub default", before},
      {"unlink by id",
       notification({Kids("unlink", {{"unlink_type", S("sub_group")}, {"unlink_reason", S("delete")}},
                          {Attrs("group", {{"id", S("4")}})})}),
       "change 1@g.ombrix.net t=1700000500 sender=5@lid unlink=sub_group/delete 4@g.ombrix.net ", before},
      {"link with neither", notification({Kids("link", {{"link_type", S("x")}}, {Node{"group", {}, {}}})}),
       "error: failed to parse group link node in group change: [didn't find required attribute 'id']", before},
      {"link without group", notification({Attrs("link", {{"link_type", S("x")}})}),
       "error: missing <group> element in group link", before},
      {"unlink without group", notification({Attrs("unlink", {{"unlink_type", S("x")}, {"unlink_reason", S("y")}})}),
       "error: missing <group> element in group unlink", before},
      {"missing t", Kids("notification", {{"from", Group("1")}}, {Kids("add", {}, {participant(LID("9"))})}),
       "error: group change doesn't contain required attributes: [didn't find required attribute 't']", before},
      {"subject without s_t", notification({Attrs("subject", {{"subject", S("x")}}), Kids("add", {}, {participant(LID("9"))})}),
       "error: group change subject element doesn't contain required attributes: [didn't find required attribute 's_t']",
       before},
      {"a tag that looks like a format", notification({Node{"subject%w", {}, {}}, Attrs("invite", {})}),
       "error: group change invite element doesn't contain required attributes: [didn't find required attribute 'code']",
       before},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeded again for every row, so that no row sees the members a former one added or removed.
    Cache(Group("1"), {LID("5"), LID("6"), LID("7"), LID("8")});
    // Parsing also updates the cache, so it has to run before the members are read.
    EXPECT_EQ(Outcome(ClientTestPeer(*client_).parseGroupNotification(row.node)), row.want);
    // The order is part of the check. Removing 6 from 5, 6, 7, 8 leaves 5, 8, 7, as the last
    // member takes the free place, and adding 6 again changes nothing. Rows that fail must leave
    // all four, even "subject without s_t", which also holds an add of 9.
    EXPECT_EQ(Members(Group("1")), row.cacheAfter);
  }
  // The created group is cached whole; a change of an uncached group caches nothing.
  EXPECT_THAT(Members(Group("2")), ElementsAre("5@lid"));
  auto other = ClientTestPeer(*client_).parseGroupNotification(
      Kids("notification", {{"from", Group("8")}, {"t", S("1")}}, {Kids("add", {}, {participant(LID("9"))})}));
  // The change itself is parsed and reported; it is only the cache that stays without an entry.
  ASSERT_TRUE(other);
  // An entry made from this add would hold 9 alone, and a later lookup would take it for the whole
  // group instead of asking the service.
  EXPECT_THAT(Members(Group("8")), ElementsAre("(none)"));
}

// Three threads look up the members as a send does while this thread adds and removes two others.
// A reader must always see a whole list: the four fixed members, no one twice, and no more than
// six in all.
TEST_F(GroupsTest, SendsReadMembersWhileNotificationsChangeThem) {
  // Members 1..4 stay; 100.. come and go.
  Cache(Group("1"), {LID("1"), LID("2"), LID("3"), LID("4")});
  constexpr int kChanges = 300;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> senders;
  // The threads only count what goes wrong, and the test judges the sum once they have ended.
  std::atomic<int> bad{0};
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&] {
      // Goes on until the changes are over and the threads together have made at least ten reads,
      // so the test cannot pass without reading when the changes finish first.
      while (!done || reads < 10) {
        // The group is cached from the start and changes keep its entry, so this needs no query;
        // the test does not even log in.
        auto entry = ClientTestPeer(*client_).getCachedGroupData(client_->BackgroundEventCtx, Group("1"));
        if (!entry) {
          ++bad;
          // Ends the thread rather than trying again: if each lookup failed, `reads` would never
          // reach ten and the join below would wait for ever.
          return;
        }
        // A send walks the list it got; it must be whole while the cache changes.
        int fixed = 0;
        std::set<JID> seen;
        for (const auto& m : (*entry)->Members) {
          // The fixed members 1 to 4 have names of one character and the changing ones, 100 and
          // 101, have three, so this counts the fixed ones.
          fixed += m.User.size() == 1;
          if (!seen.insert(m).second) ++bad;
        }
        // Six is the four fixed members plus both 100 and 101. A list caught halfway through a
        // removal could lack a fixed member or hold one twice.
        if (fixed != 4 || (*entry)->Members.size() > 6) ++bad;
        ++reads;
      }
    });
  }
  // The parity of i picks the member: even gives 100, odd gives 101, so i and i + 1 always name
  // different ones.
  auto change = [&](const char* tag, int i) {
    return Kids("notification", {{"from", Group("1")}, {"t", S("1700000000")}},
                {Kids(tag, {}, {Attrs("participant", {{"jid", LID(std::to_string(100 + i % 2))}})})});
  };
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_TRUE(ClientTestPeer(*client_).parseGroupNotification(change("add", i)));
    // Every third turn removes the other member instead and stops there. Turn 0 adds 100, removes
    // the absent 101 and leaves 100 behind. Turn 1 adds 101, adds 100 a second time, and then
    // removes both. So joins of a present member and leaves of an absent one are covered too.
    ASSERT_TRUE(ClientTestPeer(*client_).parseGroupNotification(change(i % 3 == 0 ? "remove" : "add", i + 1)));
    if (i % 3 == 0) continue;
    ASSERT_TRUE(ClientTestPeer(*client_).parseGroupNotification(change("remove", i)));
    ASSERT_TRUE(ClientTestPeer(*client_).parseGroupNotification(change("remove", i + 1)));
  }
  // Must come before the joins, because the threads loop for as long as it is false.
  done = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Confirms that the readers did run; zero faults would mean little without any reads.
  EXPECT_GE(reads.load(), 10);
}

}  // namespace
}  // namespace kolvanic
