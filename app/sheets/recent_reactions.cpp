#include "app/sheets/recent_reactions.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "platform/defaults/defaults.h"

namespace app::sheets {
namespace {

bool IsDefaultReaction(std::string_view emoji) {
  return std::ranges::find(kDefaultReactions, emoji) != kDefaultReactions.end();
}

std::vector<std::string> StoredReactions(const platform::defaults::Defaults& defaults) {
  // A missing key, another type or a list with a non-text element: empty.
  return defaults.StringArray(kRecentReactionsKey).value_or(std::vector<std::string>{});
}

// The scalars of valid UTF-8 `text`; none when it is not valid.
std::optional<std::vector<UChar32>> Scalars(std::string_view text) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool QualifiesAsReaction(std::string_view character) {
  if (hasEmojiPresentation(character)) return true;
  auto scalars = Scalars(character);
  if (!scalars || scalars->size() < 2) return false;
  return u_hasBinaryProperty(scalars->front(), UCHAR_EMOJI);  // more than one scalar is never ASCII
}

}  // namespace

std::vector<std::string> recentReactions(const platform::defaults::Defaults& defaults) {
  std::vector<std::string> list;
  for (auto& e : StoredReactions(defaults)) {
    if (!IsDefaultReaction(e)) list.push_back(std::move(e));
  }
  for (auto fallback : kFallbackRecentReactions) {
    if (list.size() < 5 && std::ranges::find(list, fallback) == list.end()) list.emplace_back(fallback);
  }
  if (list.size() > 5) list.resize(5);
  return list;
}

void recordRecentReaction(platform::defaults::Defaults& defaults, std::string_view emoji) {
  if (IsDefaultReaction(emoji)) return;
  auto list = StoredReactions(defaults);
  std::erase(list, emoji);
  list.insert(list.begin(), std::string(emoji));
  if (list.size() > 5) list.resize(5);
  defaults.SetStringArray(kRecentReactionsKey, list);
}

bool hasEmojiPresentation(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
  }
  return false;
}

std::optional<std::string> firstReactionEmoji(std::string_view text) {
  if (text.empty()) return std::nullopt;
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  if (U_FAILURE(st)) return std::nullopt;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  it->setText(u);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string character;
    u.tempSubStringBetween(start, end).toUTF8String(character);
    if (QualifiesAsReaction(character)) return character;
  }
  return std::nullopt;
}

}  // namespace app::sheets
