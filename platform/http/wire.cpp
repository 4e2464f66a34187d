#include "platform/http/wire.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace platform::http::detail {

const std::vector<std::string>& ChromeHeaderOrder() {
  static const auto& order = *new std::vector<std::string>{
      "host",           "pragma",         "cache-control",  "sec-ch-ua",      "sec-ch-ua-mobile",
      "sec-ch-ua-platform", "upgrade-insecure-requests", "user-agent", "accept", "sec-fetch-site",
      "sec-fetch-mode", "sec-fetch-user", "sec-fetch-dest", "referer",        "accept-encoding",
      "accept-language", "cookie"};
  return order;
}

namespace {

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '"' ||
        c == '/' || c == '[' || c == ']' || c == '?' || c == '=' || c == '{' || c == '}' || c == '\\' ||
        c == '<' || c == '>' || c == '@') {
      return false;
    }
  }
  return true;
}

bool ValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

size_t Rank(std::string_view name) {
  const auto& order = ChromeHeaderOrder();
  for (size_t i = 0; i < order.size(); ++i) {
    if (EqualFoldASCII(order[i], name)) return i;
  }
  return order.size();
}

bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

}  // namespace

Result<Fields> WireHeaders(const Request& req, const URL& url, bool http2, std::string* authority) {
  Fields out;
  *authority = url.Authority();
  bool has_host = false;
  for (const auto& [name, value] : req.headers) {
    if (!ValidName(name)) return Fail("invalid header field name " + Quote(name));
    if (!ValidValue(value)) return Fail("invalid header field value for " + Quote(name));
    std::string lower = ToLowerASCII(name);
    if (lower == "content-length") continue;  // the transport writes the body's length
    if (lower == "host") {
      *authority = value;
      has_host = true;
      if (http2) continue;
    }
    if (http2) {
      if (ConnectionSpecific(lower)) continue;
      if (lower == "te" && !EqualFoldASCII(value, "trailers")) continue;
      out.emplace_back(lower, value);
    } else {
      out.emplace_back(name, value);
    }
  }
  if (!http2 && !has_host) out.emplace_back("Host", *authority);
  bool wants_length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (wants_length) out.emplace_back(http2 ? "content-length" : "Content-Length", std::to_string(req.body.size()));
  if (!req.headers.Has("accept-encoding") && !req.headers.Has("range") && req.method != "HEAD") {
    out.emplace_back(http2 ? "accept-encoding" : "Accept-Encoding", "gzip");
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return Rank(a.first) < Rank(b.first); });
  return out;
}

}  // namespace platform::http::detail
