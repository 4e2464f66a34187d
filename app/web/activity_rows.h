// The rules of the Activity window, without a display: its rows (sections
// "Up Next", "Now" and "Done" with their items), the rows' identities, the
// start of an animated change (a finished job's row moves to Done instead of
// going and coming back), and the texts and tones a row shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/web/activity_item.h"

namespace app::text {
class DateTexts;
}

namespace app::web {

struct ActivityRow {
  std::optional<std::string> header;  // a section heading; otherwise `item`
  ActivityItem item;
  bool isHeader() const { return header.has_value(); }
  bool operator==(const ActivityRow&) const = default;
};

// The sections in their fixed order, each with its heading before its items:
// Up Next reversed, Now as given, Done by date, newest first (undated last,
// equal dates in the given order). Empty sections are left out.
std::vector<ActivityRow> BuildActivityRows(const std::vector<ActivityItem>& items);

// One identity per row: "header|<title>", "done|<key>|<seconds since 2001>"
// and "live|<key>", the key being the chat, else the name, else empty; the
// second occurrence of an identity gets "#2", the third "#3" and so on.
std::vector<std::string> ActivityRowIDs(const std::vector<ActivityRow>& rows);

// A double in its shortest round-trip form, with a fractional part ("0.0", "12.5").
std::string ShortestDoubleText(double value);

// The list to animate from in place of `from`: each live row that is gone
// takes the identity of the first new done row of the same key, so that the
// change moves it there.
std::vector<std::string> AnimationStart(const std::vector<std::string>& from, const std::vector<std::string>& to);

// The state label of a row.
struct ActivityState {
  enum class Tone { secondary, accent, orange, red };
  std::string text;
  Tone tone = Tone::secondary;
  bool operator==(const ActivityState&) const = default;
};
ActivityState ActivityStateOf(const ActivityItem& item);

// "took S s", or "took M min S s" above 59 s (whole seconds, halves away from zero).
std::string ActivityDurationText(double seconds);

// The title, the date ("started " before it in Now; the time alone today,
// else the short date and time) and the duration, joined with " · ".
std::string ActivityDetailText(const ActivityItem& item, text::DateTexts& dates, int64_t nowMillis);

}  // namespace app::web
