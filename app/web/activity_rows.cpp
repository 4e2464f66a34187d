/*
 * Turns a flat list of items into the window's row list and derives the identities and texts shown
 * for it. BuildActivityRows() groups and sorts the items, ActivityRowIDs() names each row of that
 * result, and AnimationStart() compares two such ID lists as plain strings. The "live|" and
 * "done|" prefixes and the "|" after the key are therefore a shared format: a change in one of the
 * two functions needs the same change in the other. No function keeps state between calls, and the
 * current time is passed in.
 */
#include "app/web/activity_rows.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "app/text/date_texts.h"
#include "app/web/web_history_importer.h"

namespace app::web {

namespace {

using Section = ActivityItem::Section;

// The order of this table is the order on screen. The titles also go into the "header|"
// identities, so two sections need different titles to stay distinct without a suffix.
constexpr std::pair<Section, const char*> kSections[] = {
    {Section::upNext, "Up Next"}, {Section::now, "Now"}, {Section::done, "Done"}};

std::string KeyOf(const ActivityItem& item) {
  if (item.threadID) return *item.threadID;
  if (item.name) return *item.name;
  return {};
}

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<ActivityRow> BuildActivityRows(const std::vector<ActivityItem>& items) {
  std::vector<ActivityRow> rows;
  for (const auto& [section, title] : kSections) {
    std::vector<ActivityItem> in;
    for (const auto& i : items) {
      if (i.section == section) in.push_back(i);
    }
    if (in.empty()) continue;
    if (section == Section::upNext) std::ranges::reverse(in);
    if (section == Section::done) {
      // Undated items count as the earliest date.
      std::ranges::stable_sort(in, [](const ActivityItem& a, const ActivityItem& b) {
        // Two undated items compare false both ways and so count as equal, which the sort needs
        // for a valid order and which leaves them as given.
        if (!b.date) return a.date.has_value();
        if (!a.date) return false;
        return *a.date > *b.date;
      });
    }
    rows.push_back({std::string(title), {}});
    for (auto& i : in) rows.push_back({std::nullopt, std::move(i)});
  }
  return rows;
}

std::string ShortestDoubleText(double value) {
  // The shortest form of a double has at most 24 characters, so the buffer is large enough.
  // to_chars() writes no terminating zero, hence the end pointer.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";  // "e": exponent; "n": inf, nan
  return text;
}

std::vector<std::string> ActivityRowIDs(const std::vector<ActivityRow>& rows) {
  std::vector<std::string> ids;
  std::map<std::string, int> seen;
  for (const auto& r : rows) {
    std::string id;
    if (r.header) {
      id = "header|" + *r.header;
    } else if (r.item.section == Section::done) {
      double seconds = r.item.date ? SecondsSince2001(*r.item.date) : 0.0;
      id = "done|" + KeyOf(r.item) + "|" + ShortestDoubleText(seconds);
    } else {
      id = "live|" + KeyOf(r.item);
    }
    // Counts the identity without its suffix, so a third "done|d|5.0" becomes "done|d|5.0#3" and
    // not "#2#2".
    int n = ++seen[id];
    if (n > 1) id += "#" + std::to_string(n);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> AnimationStart(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  std::vector<std::string> working = from;
  std::set<std::string> newIDs(to.begin(), to.end());
  std::set<std::string> oldIDs(from.begin(), from.end());
  for (size_t i = 0; i < from.size(); ++i) {
    const std::string& id = from[i];
    if (!id.starts_with("live|") || newIDs.contains(id)) continue;
    // "live|X" becomes the prefix "done|X|"; the closing bar keeps chat X from matching a row of
    // chat X2.
    std::string prefix = "done|" + id.substr(5) + "|";
    for (const auto& candidate : to) {
      if (!candidate.starts_with(prefix) || oldIDs.contains(candidate)) continue;
      // Passes over a done row that an earlier live row has taken, so that no identity stands
      // twice in the start list.
      if (std::ranges::find(working, candidate) != working.end()) continue;
      working[i] = candidate;
      break;
    }
  }
  return working;
}

ActivityState ActivityStateOf(const ActivityItem& item) {
  using Kind = ActivityItem::Kind;
  using Tone = ActivityState::Tone;
  switch (item.kind) {
    case Kind::running:
      if (!item.progress) return {"Working", Tone::accent};
      // The percentage is cut, not rounded: 0.999 gives "99%".
      return {std::to_string(static_cast<int64_t>(*item.progress * 100)) + "%", Tone::accent};
    case Kind::queued:
      return {"Queued", Tone::secondary};
    case Kind::waiting:
      return {"Waiting", Tone::secondary};
    case Kind::done:
      return {"Done", Tone::secondary};
    case Kind::retrying:
      return {"Will Check Again", Tone::secondary};
    case Kind::needsRestore:
      return {"Needs PIN", Tone::orange};
    case Kind::failed:
      return {"Failed", Tone::red};
  }
  return {};
}

std::string ActivityDurationText(double seconds) {
  // Clamping comes before rounding because llround() has no defined result outside the integer's
  // range; infinity and NaN count as 0. Rounding comes before the split into minutes, so 59.5
  // becomes 60 and reads "1 min 0 s".
  int64_t s = std::isfinite(seconds) ? std::llround(std::clamp(seconds, -1.0e15, 1.0e15)) : 0;
  if (s > 59) return "took " + std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return "took " + std::to_string(s) + " s";
}

std::string ActivityDetailText(const ActivityItem& item, text::DateTexts& dates, int64_t nowMillis) {
  std::string text = item.title;
  if (item.date) {
    std::string date = dates.timeOrShortDateTimeText(Millis(*item.date), nowMillis);
    text += " \u00b7 " + (item.section == Section::now ? "started " + date : date);
  }
  if (item.duration) text += " \u00b7 " + ActivityDurationText(*item.duration);
  return text;
}

}  // namespace app::web
