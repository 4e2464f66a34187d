// The composer's UTF-16 text rules as tables: the mention query, matching
// candidates, the text and mentions that are sent, the word before an index
// and the emoticons.
#include "app/compose/mention_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace app::compose {
namespace {

// Each case puts the caret at the end of its text. The emoji case shows that the low half of a
// pair before the "@" does not count as white space.
TEST(MentionQueryTest, FindsTheQueryOnlyWhereAMentionCanStart) {
  // Holds 39 letters, so that "@" and the letters make 40 units, the farthest the "@" may be from
  // the caret. One more letter moves it to 41 and out of reach.
  const std::u16string forty(39, u'a');
  struct Case {
    const char* name;
    std::u16string text;
    bool selection;
    std::optional<size_t> mentionAt;  // an existing mention's index
    std::optional<std::string> query;
    // Where the "@" is expected; it is read only in cases that expect a query.
    size_t at = 0;
  } cases[] = {
      {"at the start", u"@", false, {}, "", 0},
      {"after a space", u"hi @an", false, {}, "an", 3},
      {"after a tab", u"hi\t@an", false, {}, "an", 3},
      {"after a line feed", u"hi\n@an", false, {}, "an", 3},
      {"after a letter (an e-mail address)", u"mail@an", false, {}, std::nullopt},
      {"after a surrogate half", u"\U0001F600@an", false, {}, std::nullopt},
      {"40 units back", u"@" + forty, false, {}, std::string(39, 'a'), 0},
      {"41 units back", u"@" + forty + u"a", false, {}, std::nullopt},
      {"across a line break", u"@an\nn", false, {}, std::nullopt},
      {"across a carriage return", u"@an\rn", false, {}, std::nullopt},
      {"across an attachment", u"@a\uFFFCn", false, {}, std::nullopt},
      {"beginning with a space", u"@ ann", false, {}, std::nullopt},
      {"holding two spaces", u"@ann  lee", false, {}, std::nullopt},
      {"a first name and the start of the last", u"@ann l", false, {}, "ann l", 0},
      {"with a selection", u"@ann", true, {}, std::nullopt},
      {"inside an existing mention", u"@Ann Lee", false, 0, std::nullopt},
      {"the last of two", u"@ann @bo", false, 0, "bo", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty mentionAt equals no index, so those cases have no mention at all. In "the last of
    // two" the walk reaches the "@" at 5 first, so the mention at 0 plays no part.
    auto q = mentionQuery(c.text, c.text.size(), c.selection, [&](size_t i) { return c.mentionAt == i; });
    ASSERT_EQ(q.has_value(), c.query.has_value());
    // Both sides are known to be empty here, so there is no query or range to compare.
    if (!q) continue;
    EXPECT_EQ(q->query, *c.query);
    EXPECT_EQ(q->range, (UnitRange{c.at, c.text.size() - c.at}));
  }
}

// "nne" occurs inside several names but begins no word, so it finds no one. "ann" finds "Joanne
// Ann" through its second word but not "Joanne".
TEST(MentionMatchingTest, NamesAndLaterWordsBeginWithTheFoldedQuery) {
  const std::vector<MentionCandidate> people = {
      {"1", "Ann Lee", {}}, {"2", "Joanne", {}}, {"3", "Joanne Ann", {}}, {"4", "Ánnika Ørsted", {}}};
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"ann", {"1", "3", "4"}}, {"ÁNN", {"1", "3", "4"}}, {"", {"1", "2", "3", "4"}}, {"lee", {"1"}},
      {"jo", {"2", "3"}},       {"nne", {}},                {"ann l", {"1"}},         {"ør", {"4"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // Collects IDs in the order returned, so the comparison also checks that the candidates keep
    // their order.
    for (const auto& m : matchingCandidates(people, c.query)) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

// Covers the spaces around chips, the joining of mention runs and the offsets. In the case where
// files leave nothing, the literal is split before "c", because "c" is a hex digit and would
// otherwise be read as part of the escape.
TEST(MessageTextTest, RunsBecomeTheSentTextAndItsMentions) {
  using K = ContentRun::Kind;
  auto text = [](std::string t, std::optional<std::string> id = {}) { return ContentRun{K::text, t, id, {}}; };
  auto chip = [](std::string url) { return ContentRun{K::linkChip, {}, {}, url}; };
  const ContentRun file{K::attachment, {}, {}, {}};
  struct Case {
    const char* name;
    std::vector<ContentRun> runs;
    std::string text;
    // Offset, length and user ID, with the first two in UTF-16 units. In the emoji case the offset
    // is 3: two units for U+1F600 and one for the space, although the same text takes five bytes
    // in UTF-8.
    std::vector<model::Mention> mentions;
  } cases[] = {
      {"a mention", {text("hi "), text("@Ann Lee", "u1"), text(" ")}, "hi @Ann Lee ", {{3, 8, "u1"}}},
      {"two adjacent runs of one user", {text("@Ann", "u1"), text(" Lee", "u1")}, "@Ann Lee", {{0, 8, "u1"}}},
      {"adjacent runs of two users", {text("@A", "u1"), text("@B", "u2")}, "@A@B", {{0, 2, "u1"}, {2, 2, "u2"}}},
      {"a chip between two words", {text("see"), chip("https://x.test/"), text("now")},
       "see https://x.test/ now", {}},
      {"a chip between spaced words", {text("see "), chip("https://x.test/"), text(" now")},
       "see https://x.test/ now", {}},
      {"a chip at the start", {chip("https://x.test/"), text("hello")}, "https://x.test/ hello", {}},
      {"a chip, a file, then text", {chip("https://x.test/"), file, text("hi")}, "https://x.test/ hi", {}},
      {"files leave nothing", {text("a"), file, text("b\xEF\xBF\xBC" "c")}, "abc", {}},
      {"an emoji outside the BMP before a mention", {text("\U0001F600 "), text("@Ann", "u1")}, "\U0001F600 @Ann",
       {{3, 4, "u1"}}},
      {"a mention after a chip", {chip("https://x.test/"), text("@Bo", "u2")}, "https://x.test/ @Bo",
       {{16, 3, "u2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = buildMessageText(c.runs);
    EXPECT_EQ(built.text, c.text);
    EXPECT_EQ(built.mentions, c.mentions);
  }
}

// An index of 0 or one past the text's length gives none, as does a word of no length after a
// space. After an emoji the word starts at 2, just behind the low half.
TEST(WordRangeTest, StopsAtWhiteSpaceAndSurrogateHalves) {
  struct Case {
    std::u16string text;
    size_t n;
    std::optional<UnitRange> want;
  } cases[] = {
      {u"hi :)", 5, UnitRange{3, 2}}, {u"hi:)", 4, UnitRange{0, 4}}, {u":)", 0, std::nullopt},
      {u":)", 3, std::nullopt},       {u"a ", 2, std::nullopt},       {u"\U0001F600", 2, std::nullopt},
      {u"\U0001F600:)", 4, UnitRange{2, 2}}, {u"x\n<3", 4, UnitRange{2, 2}},
  };
  for (const auto& c : cases) {
    // The text is converted to UTF-8 so that a failure prints it readably, along with the index.
    EXPECT_EQ(wordRange(c.text, c.n), c.want) << fromUTF16(c.text) << " " << c.n;
  }
}

// "hi:)" finds nothing because the whole word must equal an entry; an emoticon at the end of a
// longer word does not count. "XD" and "xD" are separate entries, while "Xd" and "xd" are not in
// the table.
TEST(EmoticonTest, ExactCaseSensitiveWordsOfTheTable) {
  struct Case {
    const char* word;
    std::optional<std::string_view> emoji;
  } cases[] = {
      {":)", "\U0001F642"}, {"XD", "\U0001F606"},        {"xD", "\U0001F606"}, {"Xd", std::nullopt},
      {"xd", std::nullopt}, {"<3", "\u2764\uFE0F"},      {"</3", "\U0001F494"}, {">:-(", "\U0001F620"},
      {"hi:)", std::nullopt}, {":-)", "\U0001F642"},
  };
  for (const auto& c : cases) EXPECT_EQ(emojiFor(toUTF16(c.word)), c.emoji) << c.word;
  std::set<std::string_view> keys;
  for (const auto& e : emoticonReplacements) keys.insert(e.text);
  // A text listed twice would make the set smaller than 36. The later entry could never be
  // reached, since emojiFor returns the first match.
  EXPECT_EQ(keys.size(), 36u);
}

TEST(UTF16Test, RoundTripsAndReplacesLoneHalves) {
  // Takes one-byte, two-byte and four-byte UTF-8 sequences there and back, so the surrogate pair
  // is both made and joined again.
  EXPECT_EQ(fromUTF16(toUTF16("a\U0001F600é")), "a\U0001F600é");
  EXPECT_EQ(toUTF16("\U0001F600").size(), 2u);
  // A high half at the very end has no next unit to pair with, so it becomes U+FFFD.
  EXPECT_EQ(fromUTF16(std::u16string(1, char16_t(0xD83D))), "\uFFFD");
}

}  // namespace
}  // namespace app::compose
