// One search's decisions: the text as searched, the status texts, and when
// older history is fetched and the search ends.
#include "app/chat/search_session.h"

#include <gtest/gtest.h>

namespace app::chat {
namespace {

TEST(SearchSession, TextsAreTrimmedOfUnicodeSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  word  ", "word"},       {"\t\nword\r\n", "word"}, {"\u00A0word\u2028", "word"},
      {"\u3000two words\u0085", "two words"}, {"   ", ""},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmedSearchText(c.in), c.out) << c.in;
}

TEST(SearchSession, StatusTexts) {
  EXPECT_EQ(searchStatusText(0, false), "No matches");
  EXPECT_EQ(searchStatusText(1, false), "1 found");
  EXPECT_EQ(searchStatusText(12, false), "12 found");
  EXPECT_EQ(searchStatusText(0, true), "No matches \u00B7 searching older\u2026");
  EXPECT_EQ(searchStatusText(3, true), "3 found \u00B7 searching older\u2026");
}

TEST(SearchSession, OlderHistoryIsFetchedWhileItBringsMessagesAtMost50Times) {
  using Step = SearchSession::PageStep;
  {
    SearchSession s("t1", "x");
    EXPECT_EQ(s.page(false), (Step{false, false}));  // no older history: the plain count, done
  }
  {
    SearchSession s("t1", "x");
    for (int i = 0; i < SearchSession::kMaxFetches; ++i) {
      ASSERT_EQ(s.page(true), (Step{true, true})) << i;
      ASSERT_TRUE(s.fetched(20));
    }
    EXPECT_EQ(s.fetches(), 50);
    EXPECT_EQ(s.page(true), (Step{false, false}));  // 50 fetches: the plain count although more exists
  }
  {
    SearchSession s("t1", "x");
    ASSERT_TRUE(s.page(true).fetchOlder);
    EXPECT_TRUE(s.fetched(0));                      // searched once more …
    EXPECT_EQ(s.page(true), (Step{false, false}));  // … and shown with the plain count
  }
  {
    SearchSession s("t1", "x");
    ASSERT_TRUE(s.page(true).fetchOlder);
    EXPECT_FALSE(s.fetched(std::nullopt));  // a failed fetch ends it
    EXPECT_EQ(s.fetches(), 0);
  }
}

}  // namespace
}  // namespace app::chat
