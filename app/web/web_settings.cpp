/*
 * Implements the page's rules as free functions over a settings value: taking URLs apart, building
 * the media rule list and the session cookies, wrapping page scripts and judging what they post
 * back. The message functions belong together: NewMessageToken makes a token, MessagingScript
 * places it in a script's closure, and AcceptScriptMessage compares it with the one that arrives.
 * The host comparison there relies on HostOfURL for both sides, so both are normalised alike.
 * Nothing is remembered between calls.
 */
#include "app/web/web_settings.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>

#include "platform/json/json.h"

namespace app::web {

std::string MessagesURL(const WebSettings& s) { return s.siteOrigin + "/messages/new/"; }

std::string SiteURL(const WebSettings& s, std::string_view path) { return s.siteOrigin + std::string(path); }

std::string WebHost(const WebSettings& s) { return HostOfURL(s.siteOrigin); }

std::optional<std::string> PathOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return std::string("/");
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

std::string HostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The authority has to be cut off first; otherwise an "@" or ":" in the path or query would be
  // taken for part of it.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // A bracketed IPv6 address contains colons itself, so it is cut after "]": "[::1]:8080" gives
    // "[::1]". Without a "]", npos + 1 wraps to 0 and the host is empty.
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view TrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

namespace {

// `text` with the characters that mean something in a rule's regular expression escaped.
std::string RegexEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Turns "media.test" into "media\.test", so that the dot matches only a dot.
    if (std::string_view(".*+?^$()[]{}|\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  platform::json::AppendQuoted(out, text);
  return out;
}

}  // namespace

std::string MediaRulesJSON(const WebSettings& s) {
  // The "[^/]+\." part demands a subdomain, so the bare domain does not match. The closing "[:/]"
  // ends the host there, which keeps out a longer name that merely begins the same way.
  std::string media = "^https?://[^/]+\\." + RegexEscaped(s.mediaHostDomain) + "[:/]";
  std::string top = "^https://" + RegexEscaped(WebHost(s)) + "/messages";
  // Quoting adds a second layer of escapes: each backslash of the patterns is doubled in the JSON
  // and becomes single again when it is parsed.
  return "[{\"trigger\":{\"url-filter\":" + Quoted(media) +
         ",\"resource-type\":[\"image\",\"media\"],\"if-top-url\":[" + Quoted(top) +
         "]},\"action\":{\"type\":\"block\"}}]";
}

SessionCookie MakeSessionCookie(const WebSettings& s, std::string name, std::string value,
                                std::chrono::system_clock::time_point now) {
  SessionCookie c;
  // The name must be looked up before it is moved into the cookie below.
  bool readable = std::find(s.scriptReadableCookies.begin(), s.scriptReadableCookies.end(), name) !=
                  s.scriptReadableCookies.end();
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = "." + s.webDomain;
  c.httpOnly = !readable;
  c.expires = now + kCookieLifetime;
  return c;
}

std::optional<std::string> AcceptScriptMessage(std::string_view messageJSON, std::string_view token,
                                               std::string_view pageURL, const WebSettings& s) {
  // Without the check for an empty token, a message carrying "token":"" would match a controller
  // that has none.
  if (token.empty() || HostOfURL(pageURL) != WebHost(s)) return std::nullopt;
  auto doc = platform::json::Document::Parse(messageJSON);
  if (!doc) return std::nullopt;
  using platform::json::Kind;
  const auto* root = doc->Root();
  if (platform::json::KindOf(root) != Kind::kObject) return std::nullopt;
  std::optional<std::string> seenToken;
  const platform::json::Node* body = nullptr;
  // Walks the members by position, because a lookup by key could not show that a key occurs twice.
  // Other keys are ignored.
  for (size_t i = 0; i < platform::json::ObjectSize(root); ++i) {
    auto [key, node] = platform::json::ObjectAt(root, i);
    if (key == "token") {
      // A repeated key is refused rather than guessed at.
      if (seenToken || platform::json::KindOf(node) != Kind::kString) return std::nullopt;
      seenToken = platform::json::GetString(node);
    } else if (key == "body") {
      if (body) return std::nullopt;
      body = node;
    }
  }
  if (!seenToken || *seenToken != token || !body) return std::nullopt;
  return platform::json::Dump(body);
}

std::string MessagingScript(std::string_view handler, std::string_view token, std::string_view body,
                            ScriptFrames frames) {
  // The handler's post function is bound before any page script runs; the
  // token lives in this closure only. A frame asks its top page for the
  // opener (readable across origins); when it cannot, it stays silent.
  std::string only = frames == ScriptFrames::top
                         ? "  if (window.top !== window || window.opener) return;\n"
                         : "  try { if (window.top.opener) return; } catch (e) { return; }\n";
  // The frame check runs first and a missing handler ends the script quietly. The handler name and
  // token go in as JSON string literals, but `body` is inserted as it is, so it must be the app's
  // own script text. It gets a nested function: a `return` in it ends only that function, and its
  // declarations may reuse names such as `send` without a clash.
  return "(() => {\n" + only +
         "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  const handler = handlers && handlers[" + Quoted(handler) + "];\n"
         "  if (!handler) return;\n"
         "  const send = handler.postMessage.bind(handler);\n"
         "  const token = " + Quoted(token) + ";\n"
         "  const post = (body) => send({token, body});\n"
         "  (() => {\n" + std::string(body) + "\n  })();\n"
         "})();\n";
}

std::string NewMessageToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each call
    // asks only for what is still to be filled.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x2f becomes "2f", and 16 bytes become 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace app::web
