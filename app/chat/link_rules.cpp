/*
 * Finds the web links a message menu offers, using GLib's URI parser and case-insensitive host
 * matching. messageLinks filters a message's link attachments with isWebURL, passes each through
 * unwrapRedirect and drops repeats. The target taken out of a redirector link goes through
 * isWebURL as well, so results are http or https URLs on either path.
 */
#include "app/chat/link_rules.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "platform/base/strings.h"

namespace app::chat {
namespace {

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using Uri = std::unique_ptr<GUri, UriFree>;

// The flag keeps the path and query percent-encoded, so an escaped "&" inside a value cannot split
// the query early. The result is null when the text does not parse.
Uri Parse(const std::string& url) { return Uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr)); }

// The value of the first query item named exactly `name`, decoded.
std::optional<std::string> QueryItem(const char* query, std::string_view name) {
  if (!query) return std::nullopt;
  for (const auto& item : platform::Split(query, "&")) {
    const size_t eq = item.find('=');
    if (std::string_view(item).substr(0, eq) != name) continue;
    if (eq == std::string::npos) return std::nullopt;  // the first such item has no value
    std::string value = item.substr(eq + 1);
    // Runs before the unescaping, so a literal plus sent as "%2B" stays a plus while a bare "+"
    // becomes a space.
    std::replace(value.begin(), value.end(), '+', ' ');
    char* decoded = g_uri_unescape_string(value.c_str(), nullptr);
    if (!decoded) return std::nullopt;
    std::string out = decoded;
    g_free(decoded);
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool hostIsUnder(std::string_view host, std::string_view domain) {
  const std::string h = platform::ToLowerASCII(host), d = platform::ToLowerASCII(domain);
  if (d.empty()) return false;
  // The size test keeps the index from wrapping below zero. For "l.duduvuzi.com" (14) and
  // "duduvuzi.com" (12) the character looked at is index 1, the dot.
  return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

bool isWebURL(const std::string& url) {
  Uri u = Parse(url);
  if (!u) return false;
  const std::string scheme = platform::ToLowerASCII(g_uri_get_scheme(u.get()));
  return scheme == "http" || scheme == "https";
}

std::string unwrapRedirect(const std::string& url, const std::vector<std::string>& domains) {
  Uri u = Parse(url);
  // URLs such as "mailto:" ones have no host, and the null must not reach std::string below.
  if (!u || !g_uri_get_host(u.get())) return url;
  const std::string host = g_uri_get_host(u.get());
  if (std::none_of(domains.begin(), domains.end(), [&](const std::string& d) { return hostIsUnder(host, d); })) {
    return url;
  }
  if (std::string_view(g_uri_get_path(u.get())) != "/l.php") return url;
  auto target = QueryItem(g_uri_get_query(u.get()), "u");
  if (!target || !isWebURL(*target)) return url;
  // Only one layer is removed: a target that is itself a redirector link is returned as it stands.
  return *target;
}

std::vector<std::string> messageLinks(const model::ChatMessage& message, const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& a : message.attachments) {
    if (a.kind != model::Attachment::Kind::link || !a.url || !isWebURL(*a.url)) continue;
    std::string link = unwrapRedirect(*a.url, domains);
    // Compared after unwrapping, so a wrapped link and its plain target count as one.
    if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
  }
  return out;
}

}  // namespace app::chat
