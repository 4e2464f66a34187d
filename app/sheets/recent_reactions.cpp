/*
 * Keeps the list of recently picked reactions and decides which spelling of an emoji is stored.
 * Reading and recording both start from StoredReactions, which converts and de-duplicates what the
 * defaults hold, so later comparisons can be plain string equality. Recording moves the converted
 * pick to the front and writes the list back, while reading filters and tops up a copy and writes
 * nothing. The search through typed text walks grapheme clusters and passes its match through the
 * same conversion.
 */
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

// In the service's form: a list stored by an earlier version may hold the
// chooser's forms.
std::vector<std::string> StoredReactions(const platform::defaults::Defaults& defaults) {
  // A missing key, another type or a list with a non-text element: empty.
  std::vector<std::string> list;
  for (const auto& e : defaults.StringArray(kRecentReactionsKey).value_or(std::vector<std::string>{})) {
    std::string form = serviceEmojiForm(e);
    // Two stored spellings can convert to one form; the earlier, more recent entry keeps its
    // place.
    if (std::ranges::find(list, form) == list.end()) list.push_back(std::move(form));
  }
  return list;
}

constexpr UChar kVariationSelector16 = 0xFE0F;

bool IsRGIEmoji(const icu::UnicodeString& s) {
  return s.length() > 0 && u_stringHasBinaryProperty(s.getBuffer(), s.length(), UCHAR_RGI_EMOJI);
}

// The scalars of valid UTF-8 `text`; none when it is not valid.
std::optional<std::vector<UChar32>> Scalars(std::string_view text) {
  std::vector<UChar32> out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    // Moves `i` past the sequence and leaves `c` negative when the bytes are ill-formed.
    U8_NEXT(s, i, n, c);
    if (c < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool QualifiesAsReaction(std::string_view character) {
  if (hasEmojiPresentation(character)) return true;
  auto scalars = Scalars(character);
  // The digit 1 has the Emoji property too, so a lone scalar without emoji presentation is refused
  // before that property is looked at.
  if (!scalars || scalars->size() < 2) return false;
  return u_hasBinaryProperty(scalars->front(), UCHAR_EMOJI);  // more than one scalar is never ASCII
}

}  // namespace

std::vector<std::string> recentReactions(const platform::defaults::Defaults& defaults) {
  std::vector<std::string> list;
  for (auto& e : StoredReactions(defaults)) {
    // Filtered before the count, so that a stored default does not use up one of the five places.
    if (!IsDefaultReaction(e)) list.push_back(std::move(e));
  }
  for (auto fallback : kFallbackRecentReactions) {
    // With only U+1F525 stored, three fallbacks follow it, the fourth is skipped as a duplicate
    // and the fifth completes the list.
    if (list.size() < 5 && std::ranges::find(list, fallback) == list.end()) list.emplace_back(fallback);
  }
  if (list.size() > 5) list.resize(5);
  return list;
}

void recordRecentReaction(platform::defaults::Defaults& defaults, std::string_view picked) {
  const std::string emoji = serviceEmojiForm(picked);
  if (IsDefaultReaction(emoji)) return;
  auto list = StoredReactions(defaults);
  // Erasing first makes a repeated pick move to the front, and a full list then loses nothing to
  // the cut.
  std::erase(list, emoji);
  list.insert(list.begin(), emoji);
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
    // Ill-formed bytes are passed over here and the scan goes on, whereas Scalars gives up on
    // them.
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
    // The iterator counts UTF-16 units, so the cluster is cut from `u` and not from `text`.
    u.tempSubStringBetween(start, end).toUTF8String(character);
    if (QualifiesAsReaction(character)) return serviceEmojiForm(character);
  }
  return std::nullopt;
}

std::string serviceEmojiForm(std::string_view emoji) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(emoji.data(), static_cast<int32_t>(emoji.size())));
  if (IsRGIEmoji(u)) return std::string(emoji);
  // Without the selectors after the last scalar, then with exactly one there.
  icu::UnicodeString bare = u;
  while (bare.length() > 0 && bare.charAt(bare.length() - 1) == kVariationSelector16) bare.truncate(bare.length() - 1);
  icu::UnicodeString selected = bare;
  selected.append(kVariationSelector16);
  // Then without any selector, and with one after the first scalar only.
  icu::UnicodeString none = u;
  none.findAndReplace(icu::UnicodeString(kVariationSelector16), icu::UnicodeString());
  icu::UnicodeString first = none;
  // Stepping by a scalar keeps a surrogate pair whole. For 1 U+20E3 this gives 1 U+FE0F U+20E3,
  // the qualified keycap.
  if (first.length() > 0) first.insert(first.moveIndex32(0, 1), kVariationSelector16);
  // The first candidate in the set wins: U+1F929 U+FE0F matches as `bare`, U+263A alone as
  // `selected`.
  for (const icu::UnicodeString* candidate : {&bare, &selected, &none, &first}) {
    if (IsRGIEmoji(*candidate)) {
      std::string out;
      candidate->toUTF8String(out);
      return out;
    }
  }
  return std::string(emoji);
}

}  // namespace app::sheets
