/*
 * Pins down both directions of the mention conversion: the order of the values, the difference
 * between absent and empty input, the JSON form and the exact text of parse errors.
 */
#include "parlox/socket/mentions.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace parlox::socket {
namespace {

TEST(MentionDataTest, ParseSortsByOffsetAndToDataKeepsListOrder) {
  MentionData d{"200,100", "10,0", "3,5", "p,p"};
  auto m = d.Parse();
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0], (Mention{100, 0, 5, "p"}));
  EXPECT_EQ((*m)[1], (Mention{200, 10, 3, "p"}));
  EXPECT_EQ(m->ToData(), (MentionData{"100,200", "0,10", "5,3", "p,p"}));

  // Built by hand with offset 10 before 0: ToData must not sort, so the offsets text stays "10,0".
  Mentions unsorted{{100, 10, 5, "p"}, {200, 0, 3, "p"}};
  EXPECT_EQ(unsorted.ToData(), (MentionData{"100,200", "10,0", "5,3", "p,p"}));
}

TEST(MentionDataTest, AbsentAndEmpty) {
  auto none = ParseMentionData(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The other three texts hold values, yet no mismatch error may come, since empty IDs end the
  // parse first.
  auto empty_ids = MentionData{"", "1", "2", "p"}.Parse();
  ASSERT_TRUE(empty_ids);
  EXPECT_TRUE(empty_ids->empty());
  EXPECT_FALSE(ToMentionData(std::nullopt).has_value());
  // A present but empty list gives four empty texts, unlike the absent list above.
  EXPECT_EQ(ToMentionData(Mentions{}), (MentionData{"", "", "", ""}));
  EXPECT_EQ(*platform::json::Marshal(MentionData{"1", "2", "3", "p"}),
            R"({"mention_ids":"1","mention_offsets":"2","mention_lengths":"3","mention_types":"p"})");
}

TEST(MentionDataTest, ParseErrors) {
  struct Case {
    MentionData data;
    std::string want;
  };
  // The space in "1, 2" stays part of the second value, which makes it a syntax error reported for
  // mention #2.
  const Case cases[] = {
      {{"1,2", "0", "1,2", "p,p"}, "mismatching mention data lengths: 2, 1, 2, 2"},
      {{"x", "0", "1", "p"}, R"(failed to parse mention #1 user ID: strconv.ParseInt: parsing "x": invalid syntax)"},
      {{"1, 2", "0,1", "1,1", "p,p"},
       R"(failed to parse mention #2 user ID: strconv.ParseInt: parsing " 2": invalid syntax)"},
      {{"1,2", "0,z", "1,1", "p,p"}, R"(failed to parse mention #2 offset: strconv.ParseInt: parsing "z": invalid syntax)"},
      {{"1", "0", "99999999999", "p"},
       R"(failed to parse mention #1 length: strconv.ParseInt: parsing "99999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = c.data.Parse();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace parlox::socket
