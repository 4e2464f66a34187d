#include "platform/http/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace platform::http {

namespace {

// Lower-case. Form tokens and the header that carries one, access tokens,
// and the session cookies that carry secrets (the user-ID cookies are not
// secret).
constexpr std::array<std::string_view, 14> kSecretKeys = {
    "dv_dtsg", "lsd",  "jazoest", "dv_cat",    "x-dv-lsd",  "access_token", "accesstoken",
    "auth",    "token", "xs",     "datr",      "fr",        "sessionid",    "csrftoken"};

// Quote forms around a JSON key or value: plain, escaped inside a JSON
// string (once or twice) and URL-encoded. Longest first.
constexpr std::array<std::string_view, 4> kQuotes = {"\\\\\\\"", "\\\"", "\"", "%22"};

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte at text[i], decoding a "%XX" escape: the byte and its length in text.
std::pair<char, size_t> ByteAt(std::string_view text, size_t i) {
  if (text[i] == '%' && i + 2 < text.size()) {
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi >= 0 && lo >= 0) return {static_cast<char>(hi * 16 + lo), 3};
  }
  return {text[i], 1};
}

// True when `lit` (case-insensitive, ASCII) stands at text[i].
bool LiteralAt(std::string_view text, size_t i, std::string_view lit) {
  if (text.size() - i < lit.size()) return false;
  for (size_t k = 0; k < lit.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[i + k])) != std::tolower(static_cast<unsigned char>(lit[k]))) {
      return false;
    }
  }
  return true;
}

// The end of `key` at text[i] (any letter case, bytes plain or %-escaped), or none.
std::optional<size_t> KeyEnd(std::string_view text, size_t i, std::string_view key) {
  for (char want : key) {
    if (i >= text.size()) return std::nullopt;
    auto [c, n] = ByteAt(text, i);
    if (std::tolower(static_cast<unsigned char>(c)) != want) return std::nullopt;
    i += n;
  }
  return i;
}

// The end of the secret key that starts at text[i] as a whole key, or none.
std::optional<size_t> SecretKeyAt(std::string_view text, size_t i) {
  if (i > 0) {
    // The byte before, also when it is %-escaped.
    const bool escaped = i >= 3 && text[i - 3] == '%' && HexValue(text[i - 2]) >= 0 && HexValue(text[i - 1]) >= 0;
    const char prev = escaped ? ByteAt(text, i - 3).first : text[i - 1];
    if (IsKeyByte(prev)) return std::nullopt;
  }
  for (std::string_view k : kSecretKeys) {
    auto end = KeyEnd(text, i, k);
    if (!end) continue;
    if (*end == text.size() || !IsKeyByte(ByteAt(text, *end).first)) return end;
  }
  return std::nullopt;
}

// The quote form at text[i], or empty.
std::string_view QuoteAt(std::string_view text, size_t i) {
  for (std::string_view q : kQuotes) {
    if (LiteralAt(text, i, q)) return q;
  }
  return {};
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

bool IsValueEnd(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '&' || c == ';' || c == '"' || c == '\'' || c == '<' || c == ' ' || c == '\t' || c == '\r' ||
      c == '\n' || c == '#' || c == '\\') {
    return true;
  }
  // URL-encoded separators: "&", ";", a quote.
  return LiteralAt(text, i, "%26") || LiteralAt(text, i, "%3B") || LiteralAt(text, i, "%22");
}

// Where the JSON string value that starts after quote `q` at text[i] ends
// (the index of its closing quote, or the end of the text).
size_t StringValueEnd(std::string_view text, size_t i, std::string_view q) {
  if (q == "\"") {
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return std::min(i, text.size());
  }
  for (; i < text.size(); ++i) {
    if (LiteralAt(text, i, q)) return i;
  }
  return text.size();
}

}  // namespace

std::span<const std::string_view> SecretKeys() { return kSecretKeys; }

std::string RedactText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto keyEnd = SecretKeyAt(text, i);
    if (!keyEnd) {
      out += text[i++];
      continue;
    }
    const size_t j = *keyEnd;
    out.append(text.substr(i, j - i));
    const size_t eqLen = j < text.size() && text[j] == '=' ? 1 : LiteralAt(text, j, "%3D") ? 3 : 0;
    if (eqLen > 0) {
      // key=value: the value runs to the next separator.
      size_t end = j + eqLen;
      while (end < text.size() && !IsValueEnd(text, end)) ++end;
      out.append(text.substr(j, eqLen));
      if (end > j + eqLen) out += kRedacted;
      i = end;
      continue;
    }
    if (std::string_view q = QuoteAt(text, j); !q.empty()) {
      // "key": "value" in JSON, also escaped inside a string or URL-encoded.
      size_t k = SkipSpace(text, j + q.size());
      const size_t colonLen = k < text.size() && text[k] == ':' ? 1 : LiteralAt(text, k, "%3A") ? 3 : 0;
      if (colonLen > 0) {
        k = SkipSpace(text, k + colonLen);
        if (LiteralAt(text, k, q)) {
          const size_t end = StringValueEnd(text, k + q.size(), q);
          out.append(text.substr(j, k + q.size() - j));
          out += kRedacted;
          if (end < text.size()) out.append(q);
          i = end < text.size() ? end + q.size() : text.size();
          continue;
        }
      }
    }
    i = j;
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  const size_t queryAt = std::min(url.find_first_of("?#"), url.size());
  std::string out = RedactText(url.substr(0, queryAt));
  // "scheme://user:password@host": the credentials go.
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t hostAt = scheme + 3;
    const size_t at = out.find('@', hostAt);
    if (at != std::string::npos && at < out.find('/', hostAt)) out.replace(hostAt, at - hostAt, kRedacted);
  }
  // Every value of the query and the fragment: signed links carry their
  // signature there under names of their own.
  for (size_t i = queryAt; i < url.size();) {
    const char c = url[i];
    if (c == '?' || c == '#' || c == '&' || c == ';') {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < url.size() && url[end] != '&' && url[end] != ';' && url[end] != '#') ++end;
    std::string_view param = url.substr(i, end - i);
    if (size_t eq = param.find('='); eq != std::string_view::npos) {
      out.append(param.substr(0, eq + 1));
      if (eq + 1 < param.size()) out += kRedacted;
    } else {
      out += kRedacted;
    }
    i = end;
  }
  return out;
}

std::string RedactURLsIn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool urlAt = LiteralAt(text, i, "https://") || LiteralAt(text, i, "http://") ||
                       LiteralAt(text, i, "wss://") || LiteralAt(text, i, "ws://");
    if (!urlAt) {
      out += text[i++];
      continue;
    }
    // A URL runs to the first byte that cannot be in one.
    size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > ' ' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '<' && text[end] != '>' && text[end] != '\\') {
      ++end;
    }
    out += RedactURL(text.substr(i, end - i));
    i = end;
  }
  return RedactText(out);
}

}  // namespace platform::http
