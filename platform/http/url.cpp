#include "platform/http/url.h"

#include <cctype>

#include "platform/base/strings.h"
#include "platform/http/redact.h"

namespace platform::http {
namespace {

bool BadChars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7f) return true;
  }
  return false;
}

// The scheme's length when `s` starts with "scheme:", else 0.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

void SplitTail(std::string_view s, std::string* path, std::string* query, bool* has_query, std::string* fragment) {
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    *fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    *query = std::string(s.substr(q + 1));
    *has_query = true;
    s = s.substr(0, q);
  }
  *path = std::string(s);
}

}  // namespace

Result<URL> URL::Parse(std::string_view text) {
  if (BadChars(text)) return Fail("parse " + Quote(RedactURL(text)) + ": invalid character in URL");
  size_t slen = SchemeLength(text);
  if (slen == 0) return Fail("parse " + Quote(RedactURL(text)) + ": missing protocol scheme");
  URL u;
  u.scheme = ToLowerASCII(text.substr(0, slen));
  std::string_view rest = text.substr(slen + 1);
  if (!rest.starts_with("//")) return Fail("parse " + Quote(RedactURL(text)) + ": missing host part");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("parse " + Quote(RedactURL(text)) + ": missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("parse " + Quote(RedactURL(text)) + ": invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail("parse " + Quote(RedactURL(text)) + ": invalid port");
  }
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return Fail("parse " + Quote(RedactURL(text)) + ": invalid port");
  }
  u.port = std::string(port);
  u.host = ToLowerASCII(u.host);
  SplitTail(rest, &u.path, &u.query, &u.has_query, &u.fragment);
  return u;
}

Result<URL> URL::Resolve(std::string_view ref) const {
  if (BadChars(ref)) return Fail("parse " + Quote(RedactURL(ref)) + ": invalid character in URL");
  if (SchemeLength(ref) > 0) {
    auto u = Parse(ref);
    if (u) u->path = RemoveDotSegments(u->path);
    return u;
  }
  if (ref.starts_with("//")) {
    auto u = Parse(scheme + ":" + std::string(ref));
    if (u) u->path = RemoveDotSegments(u->path);
    return u;
  }
  URL r;
  SplitTail(ref, &r.path, &r.query, &r.has_query, &r.fragment);
  URL out = *this;
  out.fragment = r.fragment;
  if (r.path.empty()) {
    if (r.has_query) {
      out.query = r.query;
      out.has_query = true;
    }
    return out;
  }
  out.query = r.query;
  out.has_query = r.has_query;
  if (r.path[0] == '/') {
    out.path = RemoveDotSegments(r.path);
  } else {
    std::string merged;
    if (path.empty()) {
      merged = "/" + r.path;
    } else {
      size_t slash = path.rfind('/');
      merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + r.path;
    }
    out.path = RemoveDotSegments(merged);
  }
  return out;
}

std::string URL::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += Authority();
  s += path;
  if (has_query) s += "?" + query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

uint16_t URL::EffectivePort() const {
  if (!port.empty()) return static_cast<uint16_t>(std::stoul(port));
  return scheme == "https" ? 443 : 80;
}

std::string URL::Authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(EffectivePort());
}

std::string URL::RequestURI() const {
  std::string s = path.empty() ? "/" : path;
  if (has_query) s += "?" + query;
  return s;
}

}  // namespace platform::http
