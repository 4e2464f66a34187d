// The new-chat picker's memory as plain values: what is offered for a query
// and which user IDs the action hands on.
#include "app/compose/new_chat_rules.h"

#include <gtest/gtest.h>

#include "app/compose/participant_test.h"

namespace app::compose {
namespace {


// Trimming keeps the space inside "Ann Lee". "é" fails the minimum of two although it takes two
// bytes.
TEST(NewChatRules, QueriesAreTrimmedLowerCasedAndCountedInCharacters) {
  EXPECT_EQ(newChatTypedText(" \tAnn Lee \t"), "Ann Lee");
  EXPECT_EQ(newChatTypedText(" \t "), "");
  EXPECT_EQ(newChatQuery("ÁNN"), "ánn");
  EXPECT_FALSE(isNewChatSearchable("a"));
  EXPECT_FALSE(isNewChatSearchable("é"));  // two bytes, one character
  EXPECT_TRUE(isNewChatSearchable("an"));
}

TEST(NewChatRules, OffersTheAnswerWithoutTokensAndExcludedPeople) {
  NewChatPeople people({"u3"});
  EXPECT_FALSE(people.offered("an").has_value());  // not answered yet
  people.answered("an", {Person("u1", "Ann"), Person("u2", "Anna"), Person("u3", "Andy")});
  ASSERT_TRUE(people.addToken(Person("u1", "Ann")));
  EXPECT_FALSE(people.addToken(Person("u1", "Ann")));  // one token per person
  auto offered = people.offered("an");
  ASSERT_TRUE(offered.has_value());
  // Of the three people in the answer, u1 is a token by now and u3 was excluded from the start.
  EXPECT_EQ(*offered, (std::vector<MentionCandidate>{{"u2", "Anna", {}}}));
  ASSERT_TRUE(people.addToken(Person("u2", "Anna")));
  ASSERT_TRUE(people.offered("an").has_value());
  EXPECT_TRUE(people.offered("an")->empty());  // everyone filtered away
  // An empty answer still counts as answered, so the same query need not be searched again.
  people.answered("zed", {});
  EXPECT_TRUE(people.isAnswered("zed"));
}

// A typed name counts only if it matches exactly and belongs to one person seen. Tokens come first
// in the result, and a person who is both a token and typed appears once.
TEST(NewChatRules, SelectedUserIDs) {
  struct Case {
    const char* name;
    std::vector<model::Participant> seen;
    std::vector<model::Participant> tokens;
    std::set<std::string> excluded;
    std::string typed;
    std::vector<std::string> expected;
  };
  const auto ann = Person("u1", "Ann Lee"), bo = Person("u2", "Bo"), otherAnn = Person("u3", "Ann Lee");
  const Case cases[] = {
      {"a token, then a typed exact name", {ann, bo}, {bo}, {}, "Ann Lee", {"u2", "u1"}},
      {"the typed name of the token adds nothing", {ann}, {ann}, {}, "Ann Lee", {"u1"}},
      {"the typed name in another case", {ann}, {}, {}, "ann lee", {}},
      {"a name shared by two people", {ann, otherAnn}, {}, {}, "Ann Lee", {}},
      {"a name shared by two people, with a token", {ann, otherAnn}, {bo}, {}, "Ann Lee", {"u2"}},
      {"an excluded member typed by full name", {ann}, {}, {"u1"}, "Ann Lee", {}},
      {"an excluded token", {}, {ann, bo}, {"u1"}, "", {"u2"}},
      {"nothing", {ann}, {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewChatPeople people(c.excluded);
    // The query's text does not matter here: the answer only makes the people known by name.
    people.answered("q", c.seen);
    // addToken remembers people too, so those given only as tokens are known as well.
    for (const auto& t : c.tokens) people.addToken(t);
    EXPECT_EQ(people.selectedUserIDs(c.typed), c.expected);
  }
}

TEST(NewChatRules, APersonSeenUnderANewNameNoLongerCountsUnderTheOld) {
  NewChatPeople people;
  people.answered("an", {Person("u1", "Ann Lee")});
  // In this answer u1 first moves from "Ann Lee" to "Anne Lee", then u2 takes the old name. Each
  // name ends up with one ID; had u1 stayed under the old one, "Ann Lee" would be shared and
  // select no one.
  people.answered("anne", {Person("u1", "Anne Lee"), Person("u2", "Ann Lee")});
  EXPECT_EQ(people.selectedUserIDs("Ann Lee"), std::vector<std::string>{"u2"});
  EXPECT_EQ(people.selectedUserIDs("Anne Lee"), std::vector<std::string>{"u1"});
}

}  // namespace
}  // namespace app::compose
