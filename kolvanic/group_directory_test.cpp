// The group directory on its own, over a scripted info-query function: the
// members of a group are asked for once, a notification's leave changes the
// cached list without a query, a dropped group is asked for again, and an
// invite link is built on the base of the moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/group_directory.h"

namespace kolvanic::internal {
namespace {

using ::testing::ElementsAre;
using binary::Node;
using types::JID;

JID GroupJID(const std::string& id) { return JID{id, 0, 0, 0, std::string(types::GroupServer)}; }
JID LIDJID(const std::string& user) { return JID{user, 0, 0, 0, std::string(types::HiddenUserServer)}; }

// Answers each group-info query with members 5 and 6 and counts the queries.
struct ScriptedGroupService {
  // Tells a cache hit from a query: a lookup that leaves this number unchanged was answered
  // without calling Query.
  int asked = 0;

  // Answers with group "1" whatever group the query names, so the tests ask only for that one. The
  // member list is fixed too: it does not learn of a leave the directory was notified of.
  platform::Result<Node> Query(const IQRequest& q) {
    ++asked;
    std::vector<Node> members;
    for (const char* user : {"5", "6"}) members.push_back(Node{"participant", {{"jid", LIDJID(user)}}, {}});
    Node group{"group", {{"id", std::string("1")}}, std::move(members)};
    EXPECT_EQ(q.Namespace, "w:g2");
    return Node{"iq", {}, std::vector<Node>{std::move(group)}};
  }
};

// A failed lookup becomes a list of one "error: ..." string, so the matcher fails with the error's
// text instead of the code dereferencing a result that holds no entry.
std::vector<std::string> MemberUsers(const platform::Result<GroupMetaPtr>& entry) {
  std::vector<std::string> users;
  if (!entry) return {"error: " + entry.error().Text()};
  for (const JID& m : (*entry)->Members) users.push_back(m.User);
  return users;
}

// Carries "from" and "t", the two attributes parseGroupChange requires of every notification;
// without them the children would not be looked at.
Node GroupChange(std::vector<Node> children) {
  return Node{"notification", {{"from", GroupJID("1")}, {"t", std::string("1700000000")}}, std::move(children)};
}

TEST(GroupDirectory, CachedMembersFollowNotificationsUntilForgotten) {
  ScriptedGroupService service;
  GroupCache cache;
  // The null device makes HandleNotification skip both stores, which leaves only the cache to
  // observe. The directory keeps a reference to the cache and the lambda one to the service, so
  // both are declared before it and outlive it.
  GroupDirectory groups(
      nullptr, cache, [&](const platform::Context&, IQRequest q) { return service.Query(q); },
      [] { return std::string("https://invite.example/"); }, util::log::Noop());
  const auto ctx = platform::Background();

  EXPECT_THAT(MemberUsers(groups.CachedMembers(ctx, GroupJID("1"))), ElementsAre("5", "6"));
  EXPECT_THAT(MemberUsers(groups.CachedMembers(ctx, GroupJID("1"))), ElementsAre("5", "6"));
  EXPECT_EQ(service.asked, 1) << "the second lookup is answered from the cache";

  // Member 6 leaves, so the cached 5, 6 becomes 5 while the query count stays at 1.
  auto left = groups.HandleNotification(
      ctx, GroupChange({Node{"remove", {}, std::vector<Node>{Node{"participant", {{"jid", LIDJID("6")}}, {}}}}}));
  ASSERT_TRUE(left.has_value());
  EXPECT_THAT(MemberUsers(groups.CachedMembers(ctx, GroupJID("1"))), ElementsAre("5"));
  EXPECT_EQ(service.asked, 1) << "a leave changes the cached list in place";

  groups.Forget(GroupJID("1"));
  // Member 6 is back because the list comes from the scripted answer again, which shows that the
  // entry was really dropped and not just reread.
  EXPECT_THAT(MemberUsers(groups.CachedMembers(ctx, GroupJID("1"))), ElementsAre("5", "6"));
  EXPECT_EQ(service.asked, 2);
}

TEST(GroupDirectory, InviteLinkUsesTheBaseOfTheMoment) {
  GroupCache cache;
  std::string base = "https://first.example/";
  // The base is captured by reference, so the assignment between the two parses reaches the
  // directory. ParseNotification sends no query for a change, so the empty answer is never read.
  GroupDirectory groups(
      nullptr, cache, [](const platform::Context&, IQRequest) -> platform::Result<Node> { return Node{"iq", {}, {}}; },
      [&] { return base; }, util::log::Noop());
  const Node invite = GroupChange({Node{"invite", {{"code", std::string("abc")}}, {}}});

  auto first = groups.ParseNotification(invite);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(std::get<events::GroupInfo>(first->Event).NewInviteLink, "https://first.example/abc");
  base = "https://second.example/";
  auto second = groups.ParseNotification(invite);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(std::get<events::GroupInfo>(second->Event).NewInviteLink, "https://second.example/abc");
}

TEST(GroupDirectory, UnreadableNotificationGivesNoEvent) {
  GroupCache cache;
  GroupDirectory groups(
      nullptr, cache, [](const platform::Context&, IQRequest) -> platform::Result<Node> { return Node{"iq", {}, {}}; },
      [] { return std::string(); }, util::log::Noop());
  // No children means it is not a lone "create", so it goes to parseGroupChange, which fails on
  // the missing "from" and "t".
  EXPECT_FALSE(groups.HandleNotification(platform::Background(), Node{"notification", {}, {}}).has_value());
}

}  // namespace
}  // namespace kolvanic::internal
