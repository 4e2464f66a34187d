/*
 * Turns links and search-result identifiers into plans without carrying them out. Links go through
 * Split, which leaves them encoded, and then QueryValue, which decodes item by item. In both
 * routers the main account gets direct actions, while another account with a recorded main one
 * gets a switch. Without a recorded main account they differ: RouteLinks still acts on the links,
 * RouteActivity drops the identifier.
 */
#include "app/shell/routing.h"

#include <glib.h>

#include <memory>

namespace app::shell {
namespace {

// GLib allocates these strings, so they have to be released with g_free rather than delete.
struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

struct LinkParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> query;  // still percent-encoded
};

std::optional<LinkParts> Split(std::string_view url) {
  std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  char* query = nullptr;
  // Everything stays encoded: the query is split into items before decoding.
  if (!g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, nullptr, nullptr, &query, nullptr,
                   nullptr)) {
    return std::nullopt;
  }
  // Takes ownership of all three. A component absent from the URL is null, which leaves the scheme
  // or host empty and the query unset.
  GString_ s(scheme), h(host), q(query);
  LinkParts parts;
  if (s) parts.scheme = s.get();
  if (h) parts.host = h.get();
  if (q) parts.query = std::string(q.get());
  return parts;
}

// Percent-decodes; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> Decode(std::string_view piece) {
  std::string text(piece);
  GString_ out(g_uri_unescape_string(text.c_str(), nullptr));
  if (!out) return std::nullopt;
  return std::string(out.get());
}

// The value of the first item named `name`: nothing when there is none or it
// has no "="; also nothing when the query holds a malformed escape anywhere,
// like a URL that does not split.
std::optional<std::optional<std::string>> QueryValue(const std::string& query, std::string_view name) {
  // In the result, the outer optional is empty for a malformed query; the inner one is empty when
  // the item is absent or has no "=".
  std::optional<std::string> found;
  bool seen = false;
  size_t start = 0;
  // With "<=", an empty query or a trailing "&" yields one last empty item; start then becomes
  // size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view item(query.data() + start, end - start);
    size_t eq = item.find('=');
    // Without "=", eq is npos and substr takes the whole item as the name.
    auto itemName = Decode(item.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      value = Decode(item.substr(eq + 1));
      if (!value) return std::nullopt;
    }
    if (!itemName) return std::nullopt;
    // The first match is final even without a value, but the loop goes on so that a bad escape in
    // a later item still rejects the query: "id=7&x=%zz" gives nothing.
    if (!seen && *itemName == name) {
      seen = true;
      found = value;
    }
    start = end + 1;
  }
  return found;
}

bool IsChatLink(const LinkParts& p) { return p.host == "chat"; }
bool IsShareLink(const LinkParts& p) { return p.scheme == "orvane" && p.host == "share"; }

std::optional<std::string> NonEmptyChatID(const LinkParts& p) {
  if (!IsChatLink(p) || !p.query) return std::nullopt;
  auto v = QueryValue(*p.query, "id");
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return **v;
}

// The chat link's non-empty "message" item, if any.
std::optional<std::string> MessageID(const LinkParts& p) {
  if (!p.query) return std::nullopt;
  auto v = QueryValue(*p.query, "message");
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return **v;
}

}  // namespace

std::optional<std::string> chatID(std::string_view url) {
  auto parts = Split(url);
  if (!parts || !parts->query) return std::nullopt;
  auto v = QueryValue(*parts->query, "id");
  if (!v) return std::nullopt;
  // Passes on the inner optional, so "id=" gives an empty string and a bare "id" gives nothing.
  return *v;
}

LinkPlan RouteLinks(const std::vector<std::string>& urls, const AccountContext& account) {
  LinkPlan plan;
  if (!account.isMainAccount && account.mainAccountKey) {
    // Starts without a chat, because the switch is planned even when no link names one, as with a
    // lone share link.
    SwitchAccount sw{*account.mainAccountKey, std::nullopt};
    for (const auto& url : urls) {
      auto parts = Split(url);
      if (!parts) continue;
      // Here an empty "id" value still counts as a value (it then opens nothing).
      if (!IsChatLink(*parts) || !parts->query) continue;
      auto v = QueryValue(*parts->query, "id");
      if (v && *v) {
        sw.chatToOpen = **v;
        // Joined in the thread|message form: "id=T1&message=M%201" becomes "T1|M 1".
        if (auto message = MessageID(*parts)) *sw.chatToOpen += "|" + *message;
        break;
      }
    }
    plan.switchTo = std::move(sw);
    return plan;
  }
  for (const auto& url : urls) {
    auto parts = Split(url);
    if (!parts) continue;
    if (auto id = NonEmptyChatID(*parts)) {
      plan.actions.push_back({LinkAction::Kind::OpenChat, *id, MessageID(*parts)});
    } else if (IsShareLink(*parts)) {
      plan.actions.push_back({LinkAction::Kind::Share, {}});
    }
  }
  return plan;
}

ActivityDecision RouteActivity(const std::optional<std::string>& identifier, const AccountContext& account,
                               bool listReady) {
  ActivityDecision d;
  if (!identifier) return d;
  std::string_view id = *identifier;
  // Strips the prefix before either branch, so "MessageEntity/T1|M1" is treated like "T1|M1".
  if (id.starts_with(kMessageEntityPrefix)) id.remove_prefix(kMessageEntityPrefix.size());
  if (account.isMainAccount) {
    auto target = SplitChatToOpen(id);
    if (!target) return d;  // nothing to open: not handled
    // Both outcomes carry the target; listReady only decides whether it is opened now or kept.
    d.kind = listReady ? ActivityDecision::Kind::Open : ActivityDecision::Kind::Park;
    d.target = std::move(*target);
    return d;
  }
  if (account.mainAccountKey) {
    d.kind = ActivityDecision::Kind::SwitchAccount;
    // Copied into a string because id is only a view into the caller's identifier. It stays
    // unsplit, in the same form RouteLinks produces.
    d.switchTo = SwitchAccount{*account.mainAccountKey, std::string(id)};
    return d;
  }
  d.kind = ActivityDecision::Kind::Dropped;
  return d;
}

}  // namespace app::shell
