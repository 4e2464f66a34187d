/*
 * Normalises, filters and maps UTF-8 text through utf8proc, with ICU for case folding. Bad input
 * is treated in two ways: Map and RemoveNonspacingMarks return an error, while MapEach, which
 * serves SimpleLower and SimpleFold, writes a replacement character and goes on. StripAccents
 * chains NFD, the mark filter and NFC, and returns the first error it meets.
 */
#include "platform/text/text.h"

#include <unicode/uchar.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace platform::text {

namespace {

Result<std::string> Map(std::string_view s, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  // Takes the malloc'ed buffer before the error check, so that both returns free it; freeing null
  // does nothing.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return Fail(std::string("text: ") + utf8proc_errmsg(n));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace

Result<std::string> NFD(std::string_view s) { return Map(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE); }

Result<std::string> NFC(std::string_view s) { return Map(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

Result<std::string> RemoveNonspacingMarks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A length of 0 is an error too, since adding it would never advance `i`.
    if (len <= 0) return Fail(std::string("text: ") + utf8proc_errmsg(len < 0 ? len : UTF8PROC_ERROR_INVALIDUTF8));
    if (utf8proc_category(cp) != UTF8PROC_CATEGORY_MN) out.append(s.substr(i, static_cast<size_t>(len)));
    i += static_cast<size_t>(len);
  }
  return out;
}

namespace {

// `s` with each character replaced by `f` of it; invalid bytes become U+FFFD.
template <class F>
std::string MapEach(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII skips `f`, so `f` must agree with plain lower-casing there: 'Q' (0x51) becomes 0x71.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {
      cp = 0xFFFD;
      // Skips one byte only, so a cut-off sequence such as E2 82 at the end gives two U+FFFD.
      len = 1;
    } else {
      cp = f(cp);
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

std::string SimpleLower(std::string_view s) { return MapEach(s, [](utf8proc_int32_t cp) { return utf8proc_tolower(cp); }); }

std::string SimpleFold(std::string_view s) {
  return MapEach(s, [](utf8proc_int32_t cp) { return static_cast<utf8proc_int32_t>(u_foldCase(cp, U_FOLD_CASE_DEFAULT)); });
}

// "é" becomes "e" and U+0301, the mark is dropped, and NFC rejoins what else NFD split, such as
// Hangul syllables.
Result<std::string> StripAccents(std::string_view s) {
  auto decomposed = NFD(s);
  if (!decomposed) return decomposed;
  auto bare = RemoveNonspacingMarks(*decomposed);
  if (!bare) return bare;
  return NFC(*bare);
}

}  // namespace platform::text
