#include "app/images/cache_key.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace app::images {

namespace {

bool HasWord(std::string_view host, const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (!word.empty() && host.find(word) != host.npos) return true;
  }
  return false;
}

// Character classes of the hand reading.
enum : unsigned char { kHost = 1, kScheme = 2, kHex = 4 };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> c{};
  for (int ch = 'a'; ch <= 'z'; ++ch) c[ch] |= kHost | kScheme;
  for (int ch = 'A'; ch <= 'Z'; ++ch) c[ch] |= kScheme;
  for (int ch = '0'; ch <= '9'; ++ch) c[ch] |= kHost | kScheme | kHex;
  for (int ch = 'a'; ch <= 'f'; ++ch) c[ch] |= kHex;
  for (int ch = 'A'; ch <= 'F'; ++ch) c[ch] |= kHex;
  c['.'] |= kHost | kScheme;
  c['-'] |= kHost | kScheme;
  c['+'] |= kScheme;
  return c;
}
constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

bool Is(char ch, unsigned char cls) { return kClasses[static_cast<unsigned char>(ch)] & cls; }

// Sixteen bytes at a time (GCC's vector extension: SSE2 on x86-64).
using Lanes = unsigned char __attribute__((vector_size(16)));

Lanes Load(const char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first lane of `m` that is not zero, or 16.
size_t FirstSet(Lanes m) {
  uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  if (half[0]) return static_cast<size_t>(std::countr_zero(half[0])) / 8;
  if (half[1]) return 8 + static_cast<size_t>(std::countr_zero(half[1])) / 8;
  return 16;
}

// The first index from `i` whose byte `lanes` marks, or the size. The last
// partial block is read from a zero-padded copy; the marks must not take a
// zero byte for a byte of the string beyond its end (the result is clamped).
template <class LanesOf>
size_t FindFrom(std::string_view s, size_t i, LanesOf lanes) {
  for (; i + 16 <= s.size(); i += 16) {
    if (size_t k = FirstSet(lanes(Load(s.data() + i))); k < 16) return i + k;
  }
  if (i >= s.size()) return s.size();
  char tail[16] = {};
  std::memcpy(tail, s.data() + i, s.size() - i);
  return std::min(i + FirstSet(lanes(Load(tail))), s.size());
}

// The end of the run of host characters (lower-case letters, digits, '.',
// '-') that starts at `i`.
size_t HostEnd(std::string_view s, size_t i) {
  return FindFrom(s, i, [](Lanes v) {
    Lanes in =
        Lanes((v >= 'a') & (v <= 'z')) | Lanes((v >= '0') & (v <= '9')) | Lanes(v == '.') | Lanes(v == '-');
    return Lanes(~in);
  });
}

// The next '?', '#' or '%' from `i`, or the size.
size_t NextMark(std::string_view s, size_t i) {
  return FindFrom(s, i, [](Lanes v) { return Lanes(v == '?') | Lanes(v == '#') | Lanes(v == '%'); });
}

// What one pass over a URL of the plain form "scheme://host[/…][?…][#…]"
// finds: a scheme of a letter then letters, digits, '+', '-' and '.'; a host
// of lower-case letters, digits, '.' and '-' (no user, no port, no escapes);
// after it any bytes with every '%' starting a well-formed escape (GLib
// refuses a URL only for a bad escape there). GLib parses such a URL and
// reads this host.
struct Reading {
  bool plain = false;  // false: another form; the rest is not set
  std::string_view host;
  size_t query = std::string_view::npos;     // the first '?' when no '#' comes before it
  size_t fragment = std::string_view::npos;  // the first '#' after that '?'
};

Reading Read(std::string_view url) {
  Reading r;
  const size_t n = url.size();
  size_t i = 0;
  if (url.starts_with("https://")) {
    i = 8;
  } else {
    if (n == 0 || (!(url[0] >= 'a' && url[0] <= 'z') && !(url[0] >= 'A' && url[0] <= 'Z'))) return r;
    i = 1;
    while (i < n && Is(url[i], kScheme)) ++i;
    if (url.substr(i, 3) != "://") return r;
    i += 3;
  }
  const size_t hostStart = i;
  i = HostEnd(url, i);
  if (i < n && url[i] != '/' && url[i] != '?' && url[i] != '#') return r;
  r.host = url.substr(hostStart, i - hostStart);
  bool hash = false;
  for (i = NextMark(url, i); i < n; i = NextMark(url, i + 1)) {
    if (url[i] == '%') {
      if (i + 2 >= n || !Is(url[i + 1], kHex) || !Is(url[i + 2], kHex)) return r;
    } else if (url[i] == '?') {
      if (!hash && r.query == url.npos) r.query = i;
    } else if (!hash) {
      hash = true;
      if (r.query != url.npos) r.fragment = i;
    }
  }
  r.plain = true;
  return r;
}

}  // namespace

bool isCdnURLParsed(std::string_view url, const std::vector<std::string>& cdnHostWords) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return false;
  const char* host = g_uri_get_host(uri);
  bool cdn = host && *host && HasWord(host, cdnHostWords);
  g_uri_unref(uri);
  return cdn;
}

bool isCdnURL(std::string_view url, const std::vector<std::string>& cdnHostWords) {
  if (Reading r = Read(url); r.plain) return HasWord(r.host, cdnHostWords);
  return isCdnURLParsed(url, cdnHostWords);
}

std::string_view cacheKeyOf(std::string_view url, const std::vector<std::string>& cdnHostWords,
                            std::string& scratch) {
  size_t query;
  size_t hash;
  if (Reading r = Read(url); r.plain) {
    if (r.query == url.npos || !HasWord(r.host, cdnHostWords)) return url;
    query = r.query;
    hash = r.fragment;
  } else {
    query = url.find('?');
    if (query == url.npos) return url;  // nothing to drop, whatever the host
    if (url.substr(0, query).find('#') != url.npos) return url;  // the '?' is inside the fragment
    if (!isCdnURLParsed(url, cdnHostWords)) return url;
    hash = url.find('#', query + 1);
  }
  if (hash == url.npos) return url.substr(0, query);
  scratch.assign(url.substr(0, query));
  scratch.append(url.substr(hash));
  return scratch;
}

}  // namespace app::images
