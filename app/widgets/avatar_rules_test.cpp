/*
 * Pins down the avatar rules with small hand-made conversations: which letters become initials,
 * how members are ordered, when a group falls back to one face, and where the faces stand. Conv
 * and P build the fixtures, and the expected values are written out in full, so a change to a rule
 * shows up here as a changed list or number.
 */
#include "app/widgets/avatar_rules.h"

#include <gtest/gtest.h>

namespace app::widgets {
namespace {

model::Conversation Conv(std::string id, std::string name = "", bool group = false) {
  model::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.isGroup = group;
  return c;
}

// Covers extra spaces, accents, Cyrillic, and words that start with a digit, a symbol or an emoji,
// which are passed over without using up one of the two initials: "123 Main" gives "M".
TEST(AvatarRules, Initials) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Ada Lovelace", "AL"},       {"ada", "A"},           {"  Ada   Byron  King ", "AB"},
      {"élena voss", "ÉV"},         {"123 Main", "M"},      {"@home 42", "?"},
      {"", "?"},                    {"   ", "?"},           {"Ünal 🙂 Öz", "ÜÖ"},
      {"Юлия Петрова", "ЮП"},       {"\xff\xfe Bo", "B"},  // an invalid word is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(initials(c.name), c.want) << c.name;
}


// The name differs from the id ("Na" for "a"), so a plan that mixed up the two would fail.
model::Participant P(std::string id, bool picture) {
  model::Participant p;
  p.id = id;
  p.name = "N" + id;
  if (picture) p.avatarURL = "file:///" + id + ".png";
  return p;
}

TEST(AvatarRules, MemberOrderSenderFirstThenPictures) {
  auto g = Conv("g", "Group", true);
  // "me" is left out, "c" leads as sender though it has no picture, "b" and "d" follow with
  // theirs, and "a" comes last.
  g.participants = {P("me", true), P("a", false), P("b", true), P("c", false), P("d", true)};
  g.snippetSenderID = "c";
  std::vector<std::string> ids;
  for (auto& p : orderedMembers(g, std::string("me"))) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "d", "a"}));  // stable among equals
  // Index 3 is "c". If its empty URL counted as a picture, it would land between "b" and "d"
  // instead of at the end.
  g.participants[3].avatarURL = "";  // an empty URL counts as no picture
  g.snippetSenderID.reset();
  ids.clear();
  for (auto& p : orderedMembers(g, std::nullopt)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"me", "b", "d", "a", "c"}));
}

TEST(AvatarRules, ConversationAvatarPlans) {
  auto person = Conv("p", "Ada");
  person.avatarURL = "file:///ada.png";
  auto plan = planConversationAvatar(person, std::string("me"));
  EXPECT_EQ(plan.memberCount, 0);
  EXPECT_EQ(plan.single, (AvatarFace{"Ada", "file:///ada.png"}));

  // The group's own picture wins: its two members are ignored.
  auto pictured = Conv("g", "Hike", true);
  pictured.avatarURL = "file:///hike.png";
  pictured.participants = {P("a", true), P("b", true)};
  EXPECT_EQ(planConversationAvatar(pictured, std::nullopt).memberCount, 0);
  EXPECT_EQ(planConversationAvatar(pictured, std::nullopt).single.url, "file:///hike.png");

  auto many = Conv("g", "Many", true);
  // An empty URL on the group must not count as its picture, or the plan would be a single face.
  many.avatarURL = "";
  many.participants = {P("me", true), P("a", false), P("b", true), P("c", false), P("d", true)};
  many.snippetSenderID = "a";
  plan = planConversationAvatar(many, std::string("me"));
  ASSERT_EQ(plan.memberCount, 3);
  // Four members remain after "me" is excluded; the sender "a" leads, and "c", ordered last, is
  // cut by the limit of three.
  EXPECT_EQ(plan.members, (std::vector<AvatarFace>{{"Na", std::nullopt}, {"Nb", "file:///b.png"}, {"Nd", "file:///d.png"}}));

  auto pair = Conv("g", "Pair Up", true);
  // Excluding "me" leaves one person, so the second face carries the group's name and no URL.
  pair.participants = {P("me", true), P("a", true)};
  plan = planConversationAvatar(pair, std::string("me"));
  ASSERT_EQ(plan.memberCount, 2);
  EXPECT_EQ(plan.members, (std::vector<AvatarFace>{{"Na", "file:///a.png"}, {"Pair Up", std::nullopt}}));

  auto alone = Conv("g", "Alone", true);
  // With nobody left after the exclusion, the plan returns to a single face.
  alone.participants = {P("me", true)};
  plan = planConversationAvatar(alone, std::string("me"));
  EXPECT_EQ(plan.memberCount, 0);
  EXPECT_EQ(plan.single, (AvatarFace{"Alone", std::nullopt}));
}

TEST(AvatarRules, MemberFramesStandOnACircle) {
  auto three = memberFrames(3, 100, 100);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[0].size, 52, 1e-9);
  // Half the face size is 26 and the distance from the centre is 24, so the top face touches the
  // upper edge at y = 0.
  EXPECT_NEAR(three[0].x, 50 - 26, 1e-9);  // straight above the centre
  EXPECT_NEAR(three[0].y, 50 - 24 - 26, 1e-9);
  EXPECT_LT(three[1].x, three[2].x);  // lower left, then lower right
  EXPECT_GT(three[1].y, three[0].y);
  EXPECT_NEAR(three[1].y, three[2].y, 1e-9);

  // The width of 40 is the smaller side, so the faces measure 22.4; the extra height just moves
  // the centre down.
  auto two = memberFrames(2, 40, 60);  // the smaller side counts
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0].size, 0.56 * 40, 1e-9);
  EXPECT_LT(two[0].x, two[1].x);  // upper left, lower right
  EXPECT_LT(two[0].y, two[1].y);
  EXPECT_TRUE(memberFrames(0, 40, 40).empty());
}

}  // namespace
}  // namespace app::widgets
