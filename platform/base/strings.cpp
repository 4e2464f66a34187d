/*
 * Checks and encodes UTF-8, quotes, splits and trims text, converts URL escapes and parses decimal
 * integers. ValidUTF8At alone judges multi-byte sequences: ValidUTF8 steps through a text by its
 * result, and Quote uses it to choose between copying a character and escaping a byte. The strict
 * and the lenient percent decoder share one hex digit lookup and differ in what they do with a
 * malformed escape. Letter case and blanks are judged by ASCII rules, independent of the locale.
 */
#include "platform/base/strings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

// Takes the length from the lead byte, gathers the payload bits, then refuses values the bit
// pattern alone would let through. E2 82 AC gives 0x2, 0x82 and then 0x20AC, so the result is 3.
// The index must lie inside the text.
size_t ValidUTF8At(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, 80 to BF are continuation bytes, and F5
  // upward would exceed U+10FFFF, so all of them end in the 0 below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms: E0 80 80 decodes to 0, which needs only one byte. Two-byte forms need
  // no test because C2 already starts at 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  for (;;) {
    // ASCII is passed over eight bytes at a time, then byte by byte.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      // memcpy makes the read valid at any alignment. The mask tests the top bit of all eight
      // bytes, so byte order does not matter.
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return true;
    size_t n = ValidUTF8At(s, i);
    if (n == 0) return false;
    i += n;
  }
}

// The lead byte carries the length mark and the high bits, and each later byte six more bits.
// U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
void AppendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidUTF8At(s, i);
      // Only one byte is skipped after a bad one, so a valid character right behind it is still
      // recognised.
      if (n == 0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Without a separator each byte becomes its own piece, and an empty text gives no pieces. With a
  // separator, an empty text gives one empty piece.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    // Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b".
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char would
  // index outside the table.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A position past the end counts as no digit, so a cut-off "%4" fails just as "%zz" does.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // For a malformed escape only the percent sign is copied, and the bytes after it are examined
    // afresh: "%%41" becomes "%A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

ParsedInt ParseDecimalInt(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, IntParse::kSyntax};
  const uint64_t maxPos = (uint64_t{1} << (bits - 1)) - 1;
  // The negative side reaches one further: with 8 bits the limit is 127, or 128 after a minus
  // sign.
  const uint64_t limit = neg ? maxPos + 1 : maxPos;
  uint64_t v = 0;
  bool overflow = false;
  // Every byte is checked before a range failure is reported: syntax decides first.
  for (char c : s) {
    if (c < '0' || c > '9') return {0, IntParse::kSyntax};
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit without computing it, as the product could wrap. With 8
    // bits, "128" has v = 12 and d = 8; (127 - 8) / 10 is 11, so it is out of range, while "-128"
    // gets (128 - 8) / 10 = 12 and passes.
    if (overflow || v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  const int64_t minValue = -static_cast<int64_t>(maxPos) - 1;
  if (overflow) return {neg ? minValue : static_cast<int64_t>(maxPos), IntParse::kRange};
  // The lowest value is returned directly, because at 64 bits its magnitude has no positive
  // int64_t to negate.
  if (neg) return {v == maxPos + 1 ? minValue : -static_cast<int64_t>(v), IntParse::kOk};
  return {static_cast<int64_t>(v), IntParse::kOk};
}

}  // namespace platform
