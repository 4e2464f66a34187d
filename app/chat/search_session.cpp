/*
 * Trims the search text, words the status line and decides whether a search goes on into older
 * history. The caller alternates page() after each answer with fetched() after each fetch; the two
 * fields that fetched() updates steer the next page().
 */
#include "app/chat/search_session.h"

#include <glib.h>

namespace app::chat {
namespace {

// White space and line breaks, NEL included (GLib counts the separators Zs, Zl and Zp).
bool IsSpace(gunichar c) { return g_unichar_isspace(c) || c == 0x85; }

}  // namespace

std::string trimmedSearchText(std::string_view text) {
  // The UTF-8 walkers below need valid input, so invalid text is returned untrimmed.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && IsSpace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !IsSpace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::string searchStatusText(size_t count, bool searchingOlder) {
  std::string text = count == 0 ? "No matches" : count == 1 ? "1 found" : std::to_string(count) + " found";
  if (searchingOlder) text += " \u00B7 searching older\u2026";
  return text;
}

SearchSession::PageStep SearchSession::page(bool hasMore) const {
  // fetchedSomething_ starts true, so the first answer can lead to a fetch.
  const bool more = fetchedSomething_ && hasMore && fetches_ < kMaxFetches;
  return {more, more};
}

bool SearchSession::fetched(std::optional<int64_t> count) {
  // A failed fetch leaves the counters as they were.
  if (!count) return false;
  ++fetches_;
  fetchedSomething_ = *count > 0;
  return true;
}

}  // namespace app::chat
