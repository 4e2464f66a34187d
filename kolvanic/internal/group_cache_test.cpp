/*
 * Drives the group cache through tables of cases, each row on a cache of its own. The first test
 * counts calls of a fake fetch to tell a hit from a miss, the second compares member lists before
 * and after a membership change, and the last covers groups that are not cached. Names turns
 * entries into plain strings so that the rows can be compared directly.
 */
#include "kolvanic/internal/group_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvanic::internal {
namespace {

types::JID Group(std::string user) { return types::JID{std::move(user), 0, 0, 0, "g.us"}; }
types::JID User(std::string user) { return types::JID{std::move(user), 0, 0, 0, "s.whatsapp.net"}; }

GroupMetaPtr Entry(std::vector<types::JID> members) {
  return std::make_shared<const groupMetaCache>(groupMetaCache{"", false, std::move(members)});
}

std::vector<std::string> Names(const GroupMetaPtr& entry) {
  // The marker tells a group not cached apart from a cached one without members, which gives an
  // empty list.
  if (!entry) return {"(none)"};
  std::vector<std::string> out;
  for (const auto& m : entry->Members) out.push_back(m.User);
  return out;
}

TEST(GroupCacheTest, MembersAreFetchedOnlyWhenNotCached) {
  struct Row {
    std::string name;
    bool primed;         // "1" holds members {a} before the call
    bool fails;          // the fetch fails
    std::string answer;  // the group the fetch's answer names
    std::vector<std::string> got;
    int fetches;
    std::vector<std::string> cachedAfter;  // "1" after the call
  };
  // The primed entry holds a and the fetch gives b, so the name returned shows where the entry
  // came from. In the last row the answer names 2, so 1 stays uncached.
  const std::vector<Row> rows{
      {"cached", true, false, "1", {"a"}, 0, {"a"}},
      {"fetched", false, false, "1", {"b"}, 1, {"b"}},
      {"failed", false, true, "1", {}, 1, {"(none)"}},
      {"answered under another address", false, false, "2", {"b"}, 1, {"(none)"}},
  };
  for (const auto& row : rows) {
    GroupCache cache;
    if (row.primed) cache.Put(Group("1"), Entry({User("a")}));
    int fetches = 0;
    auto got = cache.Get(Group("1"), [&]() -> platform::Result<std::pair<types::JID, GroupMetaPtr>> {
      ++fetches;
      if (row.fails) return platform::Fail("no answer");
      return std::pair{Group(row.answer), Entry({User("b")})};
    });
    EXPECT_EQ(fetches, row.fetches) << row.name;
    EXPECT_EQ(bool(got), !row.fails) << row.name;
    if (got) {
      EXPECT_EQ(Names(*got), row.got) << row.name;
    }
    EXPECT_EQ(Names(cache.Find(Group("1"))), row.cachedAfter) << row.name;
    // The entry must be found under the address that the answer named.
    if (row.answer != "1") {
      EXPECT_EQ(Names(cache.Find(Group(row.answer))), row.got) << row.name;
    }
  }
}

TEST(GroupCacheTest, MembershipChangesSwapInANewEntry) {
  struct Row {
    std::string name;
    std::vector<types::JID> join, leave;
    std::vector<std::string> want;
  };
  // Expected lists depend on order, as a leaver's place is taken by the last member. In the row
  // "both", c joins to give {a, b, c}, then c replaces b and the list shrinks to {a, c}.
  const std::vector<Row> rows{
      {"join", {User("c")}, {}, {"a", "b", "c"}},
      {"join of a member", {User("a")}, {}, {"a", "b"}},
      {"leave", {}, {User("a")}, {"b"}},
      {"leave of a stranger", {}, {User("z")}, {"a", "b"}},
      {"both", {User("c")}, {User("b")}, {"a", "c"}},
  };
  for (const auto& row : rows) {
    GroupCache cache;
    cache.Put(Group("1"), Entry({User("a"), User("b")}));
    // Taken before the change, so it still points at the entry that the swap replaces.
    auto before = cache.Find(Group("1"));
    cache.ApplyMembership(Group("1"), row.join, row.leave);
    EXPECT_EQ(Names(cache.Find(Group("1"))), row.want) << row.name;
    // A send holding the old entry keeps its list.
    EXPECT_EQ(Names(before), (std::vector<std::string>{"a", "b"})) << row.name;
  }
}

TEST(GroupCacheTest, AChangeOfAGroupNotCachedCachesNothing) {
  GroupCache cache;
  cache.ApplyMembership(Group("1"), {User("a")}, {});
  EXPECT_EQ(cache.Find(Group("1")), nullptr);
  cache.Put(Group("1"), Entry({User("a")}));
  cache.Forget(Group("1"));
  EXPECT_EQ(cache.Find(Group("1")), nullptr);
}

}  // namespace
}  // namespace kolvanic::internal
