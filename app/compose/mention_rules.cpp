/*
 * Holds the rules that link the composer's UTF-8 strings with UTF-16 offsets. While someone types,
 * mentionQuery scans back from the caret for an "@", and matchingCandidates filters people by the
 * query it returns, folding both sides the same way. On sending, buildMessageText joins the
 * content runs and records each mention's place in UTF-16 units. wordRange finds the word before
 * an index, and emojiFor looks such a word up in a fixed table. Nothing here keeps state between
 * calls, so the functions depend on their arguments and that table alone.
 */
#include "app/compose/mention_rules.h"

#include <glib.h>

#include "app/compose/compose_rules.h"
#include "platform/text/text.h"

namespace app::compose {

std::u16string toUTF16(std::string_view text) {
  glong n = 0;
  gunichar2* units = g_utf8_to_utf16(text.data(), glong(text.size()), nullptr, &n, nullptr);
  // g_utf8_to_utf16 returns null when it meets invalid input. The second try works on a repaired
  // copy, in which GLib has put U+FFFD for the invalid bytes, and -1 means that copy is read up to
  // its terminating zero.
  if (!units) {
    // Invalid UTF-8: convert what is valid after replacing the rest.
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    units = g_utf8_to_utf16(valid, -1, nullptr, &n, nullptr);
    g_free(valid);
  }
  std::u16string out(reinterpret_cast<const char16_t*>(units), size_t(n));
  g_free(units);
  return out;
}

std::string fromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits above 0x10000. For D83D DE00 this is 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra ++i skips the low half, which would otherwise be read again as
      // a lone one.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone half
    }
    // g_unichar_to_utf8 asks for room for six bytes and writes no terminating zero, so the append
    // takes its length from n.
    char buf[6];
    const int n = g_unichar_to_utf8(gunichar(c), buf);
    out.append(buf, size_t(n));
  }
  return out;
}

namespace {

bool IsSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Counts the UTF-16 units a UTF-8 text would take, without converting it. The lead byte gives each
// sequence's length, so the text must be valid UTF-8. Only four-byte sequences lie outside the BMP
// and need two units: "a" and U+1F600 give 1 + 2 = 3.
size_t Units(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

bool StartsWithWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  const gunichar c = g_utf8_get_char_validated(text.data(), gssize(text.size()));
  // For invalid or cut-off sequences GLib returns (gunichar)-1 or -2, both huge as unsigned
  // values, so the range check rejects them before the white space test.
  return c < 0x110000 && isWhiteSpaceOrNewline(char32_t(c));
}

bool EndsWithWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  const char* last = g_utf8_find_prev_char(text.data(), text.data() + text.size());
  if (!last) return false;
  const gunichar c = g_utf8_get_char_validated(last, gssize(text.data() + text.size() - last));
  return c < 0x110000 && isWhiteSpaceOrNewline(char32_t(c));
}

}  // namespace

bool isMentionWhiteSpace(char16_t unit) {
  // A tab is a control character, not a space separator, so the category test below would miss it.
  if (unit == u'\t') return true;
  if (IsSurrogate(unit)) return false;
  return g_unichar_type(gunichar(unit)) == G_UNICODE_SPACE_SEPARATOR;
}

std::optional<MentionQuery> mentionQuery(std::u16string_view text, size_t caret, bool hasSelection,
                                         const std::function<bool(size_t)>& isMention) {
  if (hasSelection || caret > text.size()) return std::nullopt;
  std::optional<size_t> start;
  // Walks back from the unit just before the caret. An "@" inside a word does not end the walk: in
  // "@a@b" the second one follows a letter, so the first is found and the query is "a@b".
  for (size_t i = caret; i-- > 0;) {
    // The distance includes the "@" itself, so at most 39 units of query fit within the limit of
    // 40.
    if (caret - i > kMentionQueryLimit) return std::nullopt;
    const char16_t u = text[i];
    if (u == u'\n' || u == u'\r' || u == u'\uFFFC') return std::nullopt;
    if (u == u'@' && (i == 0 || isMentionWhiteSpace(text[i - 1]) || text[i - 1] == u'\n')) {
      start = i;
      break;
    }
  }
  if (!start) return std::nullopt;
  // Only the nearest fitting "@" is asked about. If it belongs to a mention the result is none,
  // and no earlier "@" is tried.
  if (isMention && isMention(*start)) return std::nullopt;
  const std::u16string_view query = text.substr(*start + 1, caret - *start - 1);
  if (!query.empty() && query.front() == u' ') return std::nullopt;
  if (query.find(u"  ") != std::u16string_view::npos) return std::nullopt;
  return MentionQuery{{*start, caret - *start}, fromUTF16(query)};
}

std::string foldForMatching(std::string_view text) {
  // When stripping gives no result, the text goes on with its accents and only its case is folded.
  auto stripped = platform::text::StripAccents(text);
  return platform::text::SimpleFold(stripped ? *stripped : std::string(text));
}

std::vector<MentionCandidate> matchingCandidates(const std::vector<MentionCandidate>& candidates,
                                                 std::string_view query) {
  const std::string q = foldForMatching(query);
  if (q.empty()) return candidates;
  std::vector<MentionCandidate> out;
  for (const auto& c : candidates) {
    const std::string name = foldForMatching(c.name);
    bool match = name.starts_with(q);
    // Tries the rest of the name after each space, not a single word, so a query may itself span
    // words. For "ann lee" the space at 3 leaves "lee".
    for (size_t at = name.find(' '); !match && at != std::string::npos; at = name.find(' ', at + 1)) {
      match = std::string_view(name).substr(at + 1).starts_with(q);
    }
    if (match) out.push_back(c);
  }
  return out;
}

ComposerText buildMessageText(const std::vector<ContentRun>& runs) {
  ComposerText out;
  bool afterChip = false;
  for (const auto& run : runs) {
    if (run.kind == ContentRun::Kind::linkChip) {
      if (!out.text.empty() && !EndsWithWhiteSpace(out.text)) out.text += ' ';
      out.text += run.url;
      afterChip = true;
      continue;
    }
    if (run.kind == ContentRun::Kind::attachment) continue;  // leaves nothing, keeps the flag
    std::string piece;
    for (size_t at = 0; at < run.text.size(); ++at) {
      // The three bytes are skipped by at += 2 and the loop's own step. In valid UTF-8 they cannot
      // match in the middle of another character.
      if (run.text.compare(at, 3, "\xEF\xBF\xBC") == 0) at += 2;  // U+FFFC
      else piece += run.text[at];
    }
    // This space must go in before the mention's start is measured, or the offset would be one
    // unit short. After a 15-unit URL the mention starts at 16.
    if (afterChip && !piece.empty() && !StartsWithWhiteSpace(piece)) out.text += ' ';
    if (run.mentionID && !piece.empty()) {
      const int64_t start = int64_t(Units(out.text));
      const int64_t length = int64_t(Units(piece));
      // Runs join only when the last mention ends exactly where this one starts, so text or a chip
      // in between begins a new mention even for the same user.
      if (!out.mentions.empty() && out.mentions.back().userID == run.mentionID &&
          out.mentions.back().offset + out.mentions.back().length == start) {
        out.mentions.back().length += length;
      } else {
        out.mentions.push_back({start, length, run.mentionID});
      }
    }
    out.text += piece;
    // A run that adds no text leaves the space after the chip still owed; the first run that adds
    // some settles it.
    afterChip = piece.empty() && afterChip;
  }
  return out;
}

// Here n is the end of the word, one past its last unit. For "hi :)" and n = 5, start goes back to
// 3, where the space before it stops the walk, which gives {3, 2}.
std::optional<UnitRange> wordRange(std::u16string_view text, size_t n) {
  if (n < 1 || n > text.size()) return std::nullopt;
  size_t start = n;
  while (start > 0) {
    const char16_t u = text[start - 1];
    if (IsSurrogate(u) || isWhiteSpaceOrNewline(char32_t(u))) break;
    --start;
  }
  if (start == n) return std::nullopt;
  return UnitRange{start, n - start};
}

// The size must agree with the declaration in the header. With fewer than 36 entries the rest
// would have an empty text, and emojiFor would then match an empty word.
const Emoticon emoticonReplacements[36] = {
    {":)", "\U0001F642"},   {":-)", "\U0001F642"},  {"(:", "\U0001F642"},   {":(", "\U0001F641"},
    {":-(", "\U0001F641"},  {":D", "\U0001F600"},   {":-D", "\U0001F600"},  {"xD", "\U0001F606"},
    {"XD", "\U0001F606"},   {";)", "\U0001F609"},   {";-)", "\U0001F609"},  {":P", "\U0001F61B"},
    {":-P", "\U0001F61B"},  {":p", "\U0001F61B"},   {":-p", "\U0001F61B"},  {":O", "\U0001F62E"},
    {":-O", "\U0001F62E"},  {":o", "\U0001F62E"},   {":-o", "\U0001F62E"},  {":'(", "\U0001F622"},
    {":*", "\U0001F618"},   {":-*", "\U0001F618"},  {":/", "\U0001F615"},   {":-/", "\U0001F615"},
    {":|", "\U0001F610"},   {":-|", "\U0001F610"},  {">:(", "\U0001F620"},  {">:-(", "\U0001F620"},
    {"B)", "\U0001F60E"},   {"B-)", "\U0001F60E"},  {"8)", "\U0001F60E"},   {"8-)", "\U0001F60E"},
    {"^_^", "\U0001F60A"},  {"-_-", "\U0001F611"},  {"<3", "\u2764\uFE0F"}, {"</3", "\U0001F494"},
};

std::optional<std::string_view> emojiFor(std::u16string_view word) {
  // The longest emoticons, such as ">:-(", have four units, so longer words skip the conversion
  // and search. A longer entry in the table needs a higher limit here.
  if (word.size() > 4) return std::nullopt;
  const std::string text = fromUTF16(word);
  for (const auto& e : emoticonReplacements) {
    // The result views a string literal of the table, so it stays valid for as long as the program
    // runs.
    if (e.text == text) return e.emoji;
  }
  return std::nullopt;
}

}  // namespace app::compose
