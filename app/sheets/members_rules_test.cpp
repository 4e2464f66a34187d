// The members sheet's row order and profile addresses.
#include "app/sheets/members_rules.h"

#include <gtest/gtest.h>

namespace app::sheets {
namespace {

model::Participant Member(std::string id, std::string name) {
  model::Participant p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

std::vector<std::string> Ids(const std::vector<model::Participant>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.id);
  return out;
}

// With `me` set to "me", the input Cy, Abe, Ann must come out as a, c, me: Ann sorts before Cy,
// and Abe goes last although his name alone would put him first.
TEST(MembersRules, RowOrder) {
  struct Case {
    const char* name;
    std::vector<model::Participant> members;
    // Without a value no participant counts as the account, so the ID "me" gets no special place
    // and Abe stays ahead of Bo.
    std::optional<std::string> me;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"names ascending, the account last whatever its name",
       {Member("c", "Cy"), Member("me", "Abe"), Member("a", "Ann")}, "me", {"a", "c", "me"}},
      {"names equal but for case keep the chat's order",
       {Member("2", "bo"), Member("1", "Bo"), Member("3", "BO"), Member("0", "Al")}, "x", {"0", "2", "1", "3"}},
      {"case does not come before the alphabet", {Member("z", "zed"), Member("y", "Yan")}, std::nullopt,
       {"y", "z"}},
      {"no account: nobody is moved", {Member("me", "Abe"), Member("b", "Bo")}, std::nullopt, {"me", "b"}},
      {"nobody", {}, "me", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // IDs are compared rather than names, because they tell bo, Bo and BO apart and so show
    // whether equal names kept their order.
    EXPECT_EQ(Ids(memberOrder(c.members, c.me)), c.expected);
  }
}

TEST(MembersRules, CountText) {
  EXPECT_EQ(memberCountText(1), "1 people");
  EXPECT_EQ(memberCountText(0), "0 people");
  EXPECT_EQ(memberCountText(12), "12 people");
}

}  // namespace
}  // namespace app::sheets
