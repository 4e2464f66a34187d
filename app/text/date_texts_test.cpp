#include "app/text/date_texts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace app::text {
namespace {

constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// Wednesday, 16 December 2026, 15:00 UTC.
constexpr int64_t kNow = 1797433200000;
const std::string kSp = "\u202f";  // the narrow space before AM/PM

TEST(DateTexts, UsEnglishForms) {
  ASSERT_EQ(kNow % kDay, 15 * kHour);
  DateTexts t("en_US", "UTC");
  const int64_t today905 = kNow - 15 * kHour + 9 * kHour + 5 * kMinute;
  struct Case {
    const char* what;
    int64_t date;
    std::string message;
    std::string list;
  } cases[] = {
      {"today", today905, "Today 9:05" + kSp + "AM", "9:05" + kSp + "AM"},
      {"yesterday late", kNow - 16 * kHour, "Yesterday 11:00" + kSp + "PM", "Yesterday"},
      {"just after midnight yesterday", kNow - 15 * kHour - kDay + kMinute, "Yesterday 12:01" + kSp + "AM", "Yesterday"},
      {"6 days 23 hours", kNow - 6 * kDay - 23 * kHour, "Wednesday 4:00" + kSp + "PM", "Wednesday"},
      {"7 days", kNow - 7 * kDay, "Wed, Dec 9 at 3:00" + kSp + "PM", "12/9/26"},
      {"8 days", kNow - 8 * kDay, "Tue, Dec 8 at 3:00" + kSp + "PM", "12/8/26"},
      {"8 days and a minute", kNow - 8 * kDay - kMinute, "Tue, Dec 8 at 2:59" + kSp + "PM", "12/8/26"},
      {"a year back", kNow - 365 * kDay, "Tue, Dec 16 at 3:00" + kSp + "PM", "12/16/25"},
      {"future", kNow + 2 * kDay, "Friday 3:00" + kSp + "PM", "Friday"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.messageTimeText(c.date, kNow), c.message) << c.what;
    EXPECT_EQ(t.listDateText(c.date, kNow), c.list) << c.what;
  }
  EXPECT_EQ(t.dateAtTimeText(kNow - 7 * kDay), "Wed, Dec 9, 2026 at 3:00" + kSp + "PM");
  // The short time has no day, whatever the date.
  EXPECT_EQ(t.shortTimeText(kNow - 365 * kDay + 5 * kMinute), "3:05" + kSp + "PM");
  // The time alone today; yesterday and the future bring the short date.
  EXPECT_EQ(t.timeOrShortDateTimeText(today905, kNow), "9:05" + kSp + "AM");
  EXPECT_EQ(t.timeOrShortDateTimeText(kNow - 16 * kHour, kNow), "12/15/26, 11:00" + kSp + "PM");
  EXPECT_EQ(t.timeOrShortDateTimeText(kNow + 2 * kDay, kNow), "12/18/26, 3:00" + kSp + "PM");
}

TEST(DateTexts, DaysFollowTheTimeZone) {
  // 01:00 UTC on the 16th is still the 15th in New York (20:00 the day before).
  DateTexts ny("en_US", "America/New_York");
  const int64_t early = kNow - 14 * kHour;
  EXPECT_EQ(ny.listDateText(early, kNow), "Yesterday");
  DateTexts utc("en_US", "UTC");
  EXPECT_EQ(utc.listDateText(early, kNow), "1:00" + kSp + "AM");
  // Another locale gets its own forms.
  DateTexts de("de_DE", "UTC");
  EXPECT_EQ(de.listDateText(kNow - 7 * kDay, kNow), "09.12.26");
}

// Around the end of summer time (New York, 1 November 2026, 06:00 UTC) a
// week and a day of hours is not a week and a day of the calendar: the list's
// texts follow the calendar's days, also where more than eight days back
// need not be counted.
TEST(DateTexts, ListDatesAcrossAnOffsetChange) {
  DateTexts ny("en_US", "America/New_York");
  const int64_t now = 1'794'115'800'000;  // Sunday, 8 November 2026, 00:30 in New York (05:30 UTC)
  struct Case {
    const char* what;
    int64_t back;
    std::string list;
  } cases[] = {
      {"6 days 23 hours: after the change", 6 * kDay + 23 * kHour, "Sunday"},
      {"7 days 23 hours: before the change", 7 * kDay + 23 * kHour, "10/31/26"},
      {"8 days and a minute", 8 * kDay + kMinute, "10/31/26"},
      {"8 days 23 hours", 8 * kDay + 23 * kHour, "10/30/26"},
  };
  for (const auto& c : cases) EXPECT_EQ(ny.listDateText(now - c.back, now), c.list) << c.what;
}

TEST(DateTexts, ReadTimesNameNearDaysRelatively) {
  DateTexts t("en_US", "UTC");
  // Far from the present: the medium date and the short time.
  EXPECT_EQ(t.readTimeText(kNow - 400 * kDay), "Nov 11, 2025, 3:00" + kSp + "PM");
  // The present and the day before are named; the time stays the short time.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string time = t.readTimeText(now).substr(t.readTimeText(now).find(", ") + 2);
  EXPECT_EQ(t.readTimeText(now), "today, " + time);
  EXPECT_EQ(t.readTimeText(now - kDay), "yesterday, " + time);
}

TEST(EmojiOnly, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"👍👍👍", true},   {"👍👍👍👍", false}, {"❤️", true},      {"❤", false},      {"1", false},
      {"a👍", false},     {"", false},         {"1️⃣", true},      {"👍🏽", true},     {"👨‍👩‍👧", true},
      {"🇭🇺🇯🇵", true},   {"👍 ", false},      {"☕", true},      {"©", false},      {"\xff", false},
      // Three of the longest sequences (kiss with skin tones, a subdivision flag).
      {"\U0001F469\U0001F3FD\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FF"
       "\U0001F469\U0001F3FD\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FF"
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(isEmojiOnly(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace app::text
