/*
 * Finds links in UTF-8 text: one regular expression proposes candidates and a few checks accept or
 * refuse them. The work is in next, which takes the leftmost match from pos, trims its tail, looks
 * at the character before it and builds the URL. An accepted link moves pos past its trimmed text,
 * a refused one moves it on by a single character. find repeats this to the end of the text and
 * first stops at one result; each keeps its own pos, so no search position is shared between
 * calls.
 */
#include "platform/text/link_detector.h"

#include <libpsl.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <cctype>

#include <algorithm>
#include <string>

namespace platform::text {
namespace {

// Alternatives in priority order; each is one capture group.
constexpr const char* kPattern =
    "([A-Za-z][A-Za-z0-9+.\\-]*://[^\\s<>\"]+|mailto:[^\\s<>\"]+)"                        // 1: with a scheme
    "|([A-Za-z0-9._%+\\-]+@(?:[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?\\.)+[A-Za-z]{2,})"  // 2: e-mail
    "|((?i:www)\\.[^\\s<>\"]+)"                                                          // 3: www.
    "|((?:[A-Za-z0-9](?:[A-Za-z0-9\\-]*[A-Za-z0-9])?\\.)+([A-Za-z]{2,63})"                  // 4: bare domain
    "(?::[0-9]{1,5})?(?:[/?#][^\\s<>\"]*)?)";                                            //    5: its last label

// Whether the character before `at` joins a link candidate to a preceding
// word (a letter, digit or one of the characters that build addresses).
bool AfterWord(std::string_view text, size_t at) {
  if (at == 0) return false;
  auto c = static_cast<unsigned char>(text[at - 1]);
  if (c < 0x80) return std::isalnum(c) || std::string_view("_@.-/:%+").find(static_cast<char>(c)) != std::string_view::npos;
  // Backs up over continuation bytes (10xxxxxx) to the lead byte, so that the whole preceding
  // character is decoded.
  size_t lead = at - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  utf8proc_int32_t cp = 0;
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + lead),
                       static_cast<utf8proc_ssize_t>(at - lead), &cp) < 0) {
    return false;
  }
  // Letters, numbers and combining marks continue a word; other characters do not. A link right
  // after an opening quotation mark is therefore accepted, and one right after "é" is not.
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC:
      return true;
    default:
      return false;
  }
}

// Drops trailing punctuation and closing brackets that have no opening one in the match.
size_t TrimmedLength(std::string_view m) {
  size_t n = m.size();
  while (n > 0) {
    char c = m[n - 1];
    if (std::string_view(".,;:!?'\"*").find(c) != std::string_view::npos) {
      --n;
      continue;
    }
    char open = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : '\0';
    if (open) {
      // Counted again after each cut, over what is left. In "page)." the dot goes first, then the
      // bracket (1 closing, 0 opening); in "A_(b)!" only the "!" goes, as the brackets balance.
      std::string_view body = m.substr(0, n);
      size_t opens = std::count(body.begin(), body.end(), open);
      size_t closes = std::count(body.begin(), body.end(), c);
      if (closes > opens) {
        --n;
        continue;
      }
    }
    break;
  }
  return n;
}

bool KnownTopLevel(std::string_view label) {
  std::string lower;
  for (char c : label) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Without the no-star flag, the list's default rule would accept any single label, "txt"
  // included. The label is lowered first because the list's names are in lower case.
  return psl_is_public_suffix2(psl_builtin(), lower.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE);
}

}  // namespace

LinkDetector::LinkDetector() : re_(std::make_unique<re2::RE2>(kPattern)) {}
LinkDetector::~LinkDetector() = default;

const LinkDetector& LinkDetector::shared() {
  // Never deleted, so it stays usable by code that runs while the process shuts down.
  static const LinkDetector& detector = *new LinkDetector();
  return detector;
}

std::optional<LinkMatch> LinkDetector::next(std::string_view text, size_t& pos) const {
  // The whole match and the pattern's five groups.
  re2::StringPiece groups[6];
  while (pos < text.size()) {
    if (!re_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, groups, 6)) {
      pos = text.size();
      return std::nullopt;
    }
    // RE2's groups point into the text itself, so subtracting the start gives a byte offset.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t length = TrimmedLength(std::string_view(groups[0].data(), groups[0].size()));
    std::string_view found = text.substr(start, length);
    bool afterWord = AfterWord(text, start);
    bool ok = !afterWord && length > 0;
    std::string url;
    // A group that took no part in the match has a null data pointer, so the first group that has
    // one tells which alternative matched.
    if (ok && groups[1].data()) {
      url = std::string(found);
      ok = !found.ends_with("://") && found != "mailto:";
    } else if (ok && groups[2].data()) {
      url = "mailto:" + std::string(found);
    } else if (ok && groups[3].data()) {
      url = "http://" + std::string(found);
      ok = found.size() > 4;
    } else if (ok && groups[4].data()) {
      // Only bare names have their last label looked up. The label must also lie wholly inside the
      // trimmed link.
      ok = KnownTopLevel(std::string_view(groups[5].data(), groups[5].size())) &&
           static_cast<size_t>(groups[5].data() - text.data()) + groups[5].size() <= start + length;
      url = "http://" + std::string(found);
    }
    // The refused span is not skipped, since a link may start inside it: "file.txt/(a.io" still
    // yields a.io. Starts such as "ile.txt" fail AfterWord. Continuation bytes are stepped over so
    // that no search begins inside a character.
    if (!ok) {
      // Not a link here: look again from the next character.
      pos = start + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    // The length is above 0 here, so pos moves forward on each success and the loop in find ends.
    pos = start + length;
    return LinkMatch{start, length, std::move(url)};
  }
  return std::nullopt;
}

std::vector<LinkMatch> LinkDetector::find(std::string_view text) const {
  std::vector<LinkMatch> out;
  size_t pos = 0;
  while (auto m = next(text, pos)) out.push_back(std::move(*m));
  return out;
}

std::optional<LinkMatch> LinkDetector::first(std::string_view text) const {
  size_t pos = 0;
  return next(text, pos);
}

}  // namespace platform::text
