// The shared texts of dates and times (message separators and captions, the
// conversation list, pinned messages, chat exports, message tool tips) and the emoji-only test of
// message texts. The five formatters are made once, on first use, and shared.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace app::text {

class DateTexts {
 public:
  // `locale` and `timeZone` empty: the user's current ones (LC_ALL, LC_TIME,
  // LANG; the system time zone).
  explicit DateTexts(std::string locale = "", std::string timeZone = "");
  ~DateTexts();
  DateTexts(const DateTexts&) = delete;
  DateTexts& operator=(const DateTexts&) = delete;

  // Times are Unix milliseconds; `now` is the present.
  std::string dateAtTimeText(int64_t date);
  std::string messageTimeText(int64_t date, int64_t now);
  std::string listDateText(int64_t date, int64_t now);
  // The time of day alone, in the locale's short time style (message tool
  // tips, missed-call times).
  std::string shortTimeText(int64_t date);
  // The short time alone for a date of today, else the short date and the
  // short time (the Activity window's rows).
  std::string timeOrShortDateTimeText(int64_t date, int64_t now);
  // When someone read a chat (read receipts): the medium date and the short
  // time, the date named relatively ("today", "yesterday" …) near the present.
  std::string readTimeText(int64_t date);
  // The date alone in the locale's full and medium styles (chat exports).
  std::string fullDateText(int64_t date);
  std::string mediumDateText(int64_t date);
  // Minutes since 1970 on the zone's wall clock: two times in the same such
  // minute have the same time of day and the same date (for caching texts).
  int64_t localMinute(int64_t date);

  // The instance for the user's locale and time zone, made at its first use.
  // Making it reads most of the locale data the texts need, so it may first
  // be called on another thread to have that done ahead (its other calls stay
  // on one thread).
  static DateTexts& Shared();

 private:
  struct Formatters;
  enum class Day { today, yesterday, other };
  Day dayOf(int64_t date, int64_t now);
  // Whole days from `date` to `now`, or none when the calendar cannot tell.
  bool wholeDays(int64_t date, int64_t now, int32_t& days);
  std::unique_ptr<Formatters> f_;
};

// With the shared formatters and the current time.
std::string dateAtTimeText(int64_t date);
std::string messageTimeText(int64_t date);
std::string listDateText(int64_t date);
std::string shortTimeText(int64_t date);
std::string readTimeText(int64_t date);

// One to three characters (grapheme clusters), each an emoji.
bool isEmojiOnly(std::string_view text);

}  // namespace app::text
