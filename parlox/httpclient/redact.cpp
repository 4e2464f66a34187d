/*
 * Blanks the values of a fixed set of secret keys in free text such as URLs, forms and JSON. The
 * scan runs left to right: where a whole key starts, the character behind it chooses between the
 * key=value and the quoted JSON form, and other text is copied unchanged. The URL and error
 * helpers go through the same function.
 */
#include "parlox/httpclient/redact.h"

#include <array>

namespace parlox::httpclient {

namespace {

constexpr std::array<std::string_view, 7> kSecretKeys = {"dv_dtsg", "lsd",          "jazoest",    "dv_cat",
                                                         "access_token", "accessToken", "auth"};

bool IsKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Length of the secret key that starts at text[i] as a whole key, or 0.
size_t SecretKeyAt(std::string_view text, size_t i) {
  // A key counts only as a whole name: in "xlsd" the byte before rules it out, in "lsdx" the byte
  // after does.
  if (i > 0 && IsKeyByte(text[i - 1])) return 0;
  for (std::string_view k : kSecretKeys) {
    if (text.substr(i, k.size()) == k && (i + k.size() == text.size() || !IsKeyByte(text[i + k.size()]))) {
      return k.size();
    }
  }
  return 0;
}

bool IsValueEnd(char c) {
  return c == '&' || c == ';' || c == '"' || c == '\'' || c == '<' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == '#';
}

}  // namespace

std::string RedactText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t klen = SecretKeyAt(text, i);
    if (klen == 0) {
      out += text[i++];
      continue;
    }
    size_t j = i + klen;
    out.append(text.substr(i, klen));
    if (j < text.size() && text[j] == '=') {
      // key=value: the value runs to the next separator.
      size_t end = j + 1;
      while (end < text.size() && !IsValueEnd(text[end])) ++end;
      out += '=';
      // An empty value gets no marker, so "lsd=&x=1" comes out unchanged.
      if (end > j + 1) out += kRedacted;
      i = end;
      continue;
    }
    if (j < text.size() && text[j] == '"') {
      // "key": "value" in JSON.
      size_t k = j + 1;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
      if (k < text.size() && text[k] == ':') {
        ++k;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
        if (k < text.size() && text[k] == '"') {
          // A backslash is skipped together with the next byte, so the inner quote of "a\"b" does
          // not end the value. A backslash as the last byte carries end one past the text, hence
          // the size checks below.
          size_t end = k + 1;
          while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
          out.append(text.substr(j, k + 1 - j));
          out += kRedacted;
          // An unterminated string is blanked to the end of the text and gets no closing quote.
          if (end < text.size()) out += '"';
          i = end < text.size() ? end + 1 : text.size();
          continue;
        }
      }
    }
    // The key is already in out. With neither form behind it, as in {"lsd":1}, scanning goes on
    // after the key.
    i = j;
  }
  return out;
}

std::string RedactURL(std::string_view url) { return RedactText(url); }

platform::log::Field RedactedErr(const platform::Error& err) {
  return platform::log::Str("error", RedactText(err.Text()));
}

}  // namespace parlox::httpclient
