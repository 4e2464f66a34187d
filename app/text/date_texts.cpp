/*
 * Turns Unix milliseconds into localized texts through ICU, and tests separately whether a text is
 * only emoji. Constructing a DateTexts settles the locale, zone, calendar and pattern generator,
 * while each formatter is made when a text first needs it and then kept. The message and list
 * texts rule out old dates cheaply, then ask the calendar for today or yesterday, and last count
 * whole days to choose between weekday and date. The calendar, the formatters and the offset span
 * change during calls, so calls on one instance must not overlap. The free functions use the
 * shared instance, with the system clock where a present is needed.
 */
#include "app/text/date_texts.h"

#include <unicode/basictz.h>
#include <unicode/brkiter.h>
#include <unicode/tztrans.h>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdlib>

namespace app::text {

namespace {

// More than eight days back lies before the last six days whatever the
// zone's offsets did, so the calendar need not count: the dates of a chat's
// separators and of the chat list's rows are mostly such dates, and counting
// costs more than formatting.
bool LongAgo(int64_t date, int64_t now) { return now - date > 8 * 24 * 3'600'000LL; }

// An explicit locale wins, then the first variable that is set and not empty, in the POSIX order
// of precedence. An empty LC_ALL therefore falls through to LC_TIME.
icu::Locale UserLocale(const std::string& wanted) {
  std::string id = wanted;
  if (id.empty()) {
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
      const char* v = std::getenv(var);
      if (v && *v) {
        id = v;
        break;
      }
    }
  }
  if (id.empty()) return icu::Locale::getDefault();
  char canonical[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode st = U_ZERO_ERROR;
  // POSIX names carry a codeset that ICU locale names lack: "de_DE.UTF-8" becomes "de_DE". A name
  // too long for the buffer counts as a failure and gives the default locale.
  uloc_canonicalize(id.c_str(), canonical, sizeof canonical, &st);
  if (U_FAILURE(st)) return icu::Locale::getDefault();
  return icu::Locale(canonical);
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

UDate ToUDate(int64_t ms) { return static_cast<UDate>(ms); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A null formatter is one not made yet or one that failed; the methods try to make it again at the
// next call.
struct DateTexts::Formatters {
  icu::Locale locale;
  std::unique_ptr<icu::TimeZone> zone;
  std::unique_ptr<icu::Calendar> calendar;
  std::unique_ptr<icu::DateFormat> time, shortDate, shortDateTime, weekday, dayMonth, fullDate, readTime, fullStyle, mediumStyle;
  // The zone's offset over the span [from, until) of the last time asked about.
  struct OffsetSpan {
    // The initial span is empty, so the first time asked about is looked up, even 0.
    int64_t from = 0, until = 0, offset = 0;
  } offsetSpan;
  // Made with the texts: making one reads much of the locale's data. None when it failed.
  std::unique_ptr<icu::DateTimePatternGenerator> generator;

  // The skeleton only names the wanted fields; the generator chooses their order and punctuation
  // for the locale. Null comes back when there is no generator or a step fails.
  std::unique_ptr<icu::DateFormat> FromTemplate(const char* skeleton) {
    UErrorCode st = U_ZERO_ERROR;
    if (!generator) return nullptr;
    icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), st);
    if (U_FAILURE(st)) return nullptr;
    auto f = std::make_unique<icu::SimpleDateFormat>(pattern, locale, st);
    if (U_FAILURE(st)) return nullptr;
    f->setTimeZone(*zone);
    return f;
  }
  std::unique_ptr<icu::DateFormat> Styled(icu::DateFormat::EStyle date, icu::DateFormat::EStyle tm) {
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(date, tm, locale));
    if (f) f->setTimeZone(*zone);
    return f;
  }
  // A missing formatter gives an empty text, so callers join the results without checking.
  std::string Format(std::unique_ptr<icu::DateFormat>& f, int64_t ms) {
    if (!f) return {};
    icu::UnicodeString out;
    f->format(ToUDate(ms), out);
    return ToUTF8(out);
  }
};

DateTexts::DateTexts(std::string locale, std::string timeZone) : f_(std::make_unique<Formatters>()) {
  f_->locale = UserLocale(locale);
  f_->zone.reset(timeZone.empty() ? icu::TimeZone::createDefault()
                                  : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  UErrorCode st = U_ZERO_ERROR;
  // The calendar takes ownership of the zone it is given, so it gets a clone and the original
  // stays with the formatters.
  f_->calendar.reset(icu::Calendar::createInstance(f_->zone->clone(), f_->locale, st));
  if (U_FAILURE(st)) f_->calendar.reset();
  // ICU functions do nothing when handed a failed status, so without this reset a calendar failure
  // would cost the generator too.
  st = U_ZERO_ERROR;
  f_->generator.reset(icu::DateTimePatternGenerator::createInstance(f_->locale, st));
  if (U_FAILURE(st)) f_->generator.reset();
}

// Defined here because destroying the unique_ptr needs the complete Formatters type.
DateTexts::~DateTexts() = default;

DateTexts& DateTexts::Shared() {
  static DateTexts shared;
  return shared;
}

DateTexts::Day DateTexts::dayOf(int64_t date, int64_t now) {
  auto* cal = f_->calendar.get();
  if (!cal) return Day::other;
  UErrorCode st = U_ZERO_ERROR;
  auto ymd = [&](int64_t ms) {
    cal->setTime(ToUDate(ms), st);
    // The era is compared too, since year numbers start again with a new era in some calendars.
    return std::tuple{cal->get(UCAL_ERA, st), cal->get(UCAL_YEAR, st), cal->get(UCAL_DAY_OF_YEAR, st)};
  };
  auto day = ymd(date);
  if (day == ymd(now)) return U_SUCCESS(st) ? Day::today : Day::other;
  cal->setTime(ToUDate(now), st);
  // Steps back a calendar day, not 24 hours. On New York's 25-hour 1 November 2026, 24 hours
  // before 23:30 is 00:30 of the same day.
  cal->add(UCAL_DATE, -1, st);
  auto yesterday = ymd(static_cast<int64_t>(cal->getTime(st)));
  if (U_SUCCESS(st) && day == yesterday) return Day::yesterday;
  return Day::other;
}

bool DateTexts::wholeDays(int64_t date, int64_t now, int32_t& days) {
  auto* cal = f_->calendar.get();
  if (!cal) return false;
  UErrorCode st = U_ZERO_ERROR;
  cal->setTime(ToUDate(date), st);
  // Counts completed days, negative for a future date: 6 days 23 hours gives 6, two days ahead
  // gives -2. The result is meaningful only when the method returns true.
  days = cal->fieldDifference(ToUDate(now), UCAL_DATE, st);
  return U_SUCCESS(st);
}

std::string DateTexts::dateAtTimeText(int64_t date) {
  if (!f_->fullDate) f_->fullDate = f_->FromTemplate("EEE, yMMMd");
  if (!f_->time) f_->time = f_->Styled(icu::DateFormat::kNone, icu::DateFormat::kShort);
  return f_->Format(f_->fullDate, date) + " at " + f_->Format(f_->time, date);
}

std::string DateTexts::messageTimeText(int64_t date, int64_t now) {
  if (!f_->time) f_->time = f_->Styled(icu::DateFormat::kNone, icu::DateFormat::kShort);
  std::string time = f_->Format(f_->time, date);
  const bool longAgo = LongAgo(date, now);
  switch (longAgo ? Day::other : dayOf(date, now)) {
    case Day::today:
      return "Today " + time;
    case Day::yesterday:
      return "Yesterday " + time;
    case Day::other:
      break;
  }
  int32_t d = 0;
  // The order matters: an old date skips the count, and d is read only after a successful one.
  // Seven days back gives "Wed, Dec 9 at 3:00 PM", while a future date counts below zero and takes
  // the weekday.
  if (longAgo || !wholeDays(date, now, d) || d > 6) {
    if (!f_->dayMonth) f_->dayMonth = f_->FromTemplate("EEE, MMM d");
    return f_->Format(f_->dayMonth, date) + " at " + time;
  }
  if (!f_->weekday) f_->weekday = f_->FromTemplate("EEEE");
  return f_->Format(f_->weekday, date) + " " + time;
}

std::string DateTexts::listDateText(int64_t date, int64_t now) {
  const bool longAgo = LongAgo(date, now);
  switch (longAgo ? Day::other : dayOf(date, now)) {
    case Day::today:
      if (!f_->time) f_->time = f_->Styled(icu::DateFormat::kNone, icu::DateFormat::kShort);
      return f_->Format(f_->time, date);
    case Day::yesterday:
      return "Yesterday";
    case Day::other:
      break;
  }
  int32_t d = 0;
  // Splits the days as messageTimeText does, but without a time: seven days back gives "12/9/26"
  // and fewer whole days give the weekday.
  if (longAgo || !wholeDays(date, now, d) || d > 6) {
    if (!f_->shortDate) f_->shortDate = f_->Styled(icu::DateFormat::kShort, icu::DateFormat::kNone);
    return f_->Format(f_->shortDate, date);
  }
  if (!f_->weekday) f_->weekday = f_->FromTemplate("EEEE");
  return f_->Format(f_->weekday, date);
}

std::string DateTexts::shortTimeText(int64_t date) {
  if (!f_->time) f_->time = f_->Styled(icu::DateFormat::kNone, icu::DateFormat::kShort);
  return f_->Format(f_->time, date);
}

std::string DateTexts::timeOrShortDateTimeText(int64_t date, int64_t now) {
  // Only today matters here, so yesterday gets its date as well. If the calendar fails, dayOf
  // answers other and the longer text is used.
  if (dayOf(date, now) == Day::today) return shortTimeText(date);
  if (!f_->shortDateTime) f_->shortDateTime = f_->Styled(icu::DateFormat::kShort, icu::DateFormat::kShort);
  return f_->Format(f_->shortDateTime, date);
}

// The result for one date changes as days pass, so a text cached by date alone would go stale.
std::string DateTexts::readTimeText(int64_t date) {
  // ICU's relative style names the days around the present from the clock.
  if (!f_->readTime) f_->readTime = f_->Styled(icu::DateFormat::kMediumRelative, icu::DateFormat::kShort);
  return f_->Format(f_->readTime, date);
}

std::string DateTexts::fullDateText(int64_t date) {
  // The locale's own full style, unlike fullDate, which is built from a skeleton with short names.
  if (!f_->fullStyle) f_->fullStyle = f_->Styled(icu::DateFormat::kFull, icu::DateFormat::kNone);
  return f_->Format(f_->fullStyle, date);
}

std::string DateTexts::mediumDateText(int64_t date) {
  if (!f_->mediumStyle) f_->mediumStyle = f_->Styled(icu::DateFormat::kMedium, icu::DateFormat::kNone);
  return f_->Format(f_->mediumStyle, date);
}

int64_t DateTexts::localMinute(int64_t date) {
  // The zone's offset holds between two of its transitions: it is looked up
  // again only when a time falls outside the last span.
  auto& c = f_->offsetSpan;
  if (!(date >= c.from && date < c.until)) {
    int32_t raw = 0, dst = 0;
    UErrorCode st = U_ZERO_ERROR;
    f_->zone->getOffset(ToUDate(date), false, raw, dst, st);
    c.offset = U_SUCCESS(st) ? static_cast<int64_t>(raw) + dst : 0;
    c.from = c.until = date;  // this time only, unless the zone tells its transitions
    // Only a BasicTimeZone can tell its transitions; for other zones the span shrinks to this one
    // millisecond.
    if (auto* zone = dynamic_cast<icu::BasicTimeZone*>(f_->zone.get()); zone && U_SUCCESS(st)) {
      icu::TimeZoneTransition t;
      // The previous transition may be the date itself and the next must lie after it, which
      // matches the half-open span. A zone without a transition on one side gets an open end
      // there.
      c.from = zone->getPreviousTransition(ToUDate(date), true, t) ? static_cast<int64_t>(t.getTime()) : INT64_MIN;
      c.until = zone->getNextTransition(ToUDate(date), false, t) ? static_cast<int64_t>(t.getTime()) : INT64_MAX;
    } else {
      c.until = date + 1;
    }
  }
  const int64_t wall = date + c.offset;
  // Rounds down before 1970 as well, where plain division would round towards zero: -1 gives
  // minute -1, not 0, and -60000 also gives -1.
  return wall >= 0 ? wall / 60'000 : (wall - 59'999) / 60'000;
}

std::string dateAtTimeText(int64_t date) { return DateTexts::Shared().dateAtTimeText(date); }
std::string messageTimeText(int64_t date) { return DateTexts::Shared().messageTimeText(date, NowMillis()); }
std::string listDateText(int64_t date) { return DateTexts::Shared().listDateText(date, NowMillis()); }
std::string shortTimeText(int64_t date) { return DateTexts::Shared().shortTimeText(date); }
std::string readTimeText(int64_t date) { return DateTexts::Shared().readTimeText(date); }

bool isEmojiOnly(std::string_view text) {
  if (text.empty()) return false;
  // No emoji sequence holds an ASCII letter or a space, and three of the
  // longest sequences fit well within 128 bytes: most message texts are
  // answered here, without a break iterator.
  if (text.size() > 128) return false;
  for (char c : text) {
    if (c == ' ' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  }
  // Malformed UTF-8 turns into U+FFFD, which is no emoji, so such a text is refused below.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  if (U_FAILURE(st)) return false;
  it->setText(s);
  int count = 0;
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (++count > 3) return false;
    bool presentation = false;
    int scalars = 0;
    UChar32 first = s.char32At(start);
    // Steps by code point, so a surrogate pair counts as one scalar.
    for (int32_t i = start; i < end; i = s.moveIndex32(i, 1)) {
      UChar32 c = s.char32At(i);
      ++scalars;
      if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) presentation = true;
    }
    // A cluster passes if some code point is shown as emoji by default, or if its first can be an
    // emoji and more follow. A bare "1" or "❤" has the emoji property but stands alone and fails;
    // with a variation selector the heart has two scalars and passes.
    if (!presentation && !(u_hasBinaryProperty(first, UCHAR_EMOJI) && scalars > 1)) return false;
  }
  return count > 0;
}

}  // namespace app::text
