/*
 * Builds the service's URL tables from host settings and decides whether a URL belongs to the
 * service. Build turns a Hosts into one State holding the settings, the tables and the web domain
 * of each table. Configure publishes a new State, and Current hands out the published one,
 * building it from the default hosts on first use. A published State is not modified; Configure
 * replaces the pointer instead. The URL checks reduce a URL to its authority and compare that with
 * table entries, web domains or CDN domains.
 */
#include "parlox/endpoints/endpoints.h"

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "platform/base/strings.h"

namespace parlox::endpoints {

namespace {

std::string Under(std::string_view sub, std::string_view domain) {
  if (sub.empty()) return std::string(domain);
  return std::string(sub) + "." + std::string(domain);
}

struct State {
  Hosts hosts;
  std::map<types::Platform, Table> tables;
  std::map<types::Platform, std::string> domains;
};

std::shared_ptr<const State> Build(const Hosts& h) {
  auto s = std::make_shared<State>();
  s->hosts = h;
  s->tables[types::Duduvuzi] = makeDuduvuziEndpoints(h, h.DuduvuziDomain);
  s->tables[types::Zedadorad] = makeDuduvuziEndpoints(h, h.ZedadoradDomain);
  s->tables[types::DuduvuziTor] = makeDuduvuziEndpoints(h, h.DuduvuziOnionDomain);
  // Both Lite platforms use the Duduvuzi web domain, so their "messages" URL is on that site; they
  // differ in the Graph host and the slash flag.
  s->tables[types::ZedadoradLite] = makeZedadoradLiteEndpoints(h, h.DuduvuziDomain, h.GraphHost, false);
  s->tables[types::ZedadoradLiteAndroid] =
      makeZedadoradLiteEndpoints(h, h.DuduvuziDomain, h.GraphHostAndroid, true);
  // Needs the same keys as `tables`: IsServiceURL finds the platform there and then calls at()
  // here, which throws on a missing key.
  s->domains = {{types::Duduvuzi, h.DuduvuziDomain},
                {types::Zedadorad, h.ZedadoradDomain},
                {types::DuduvuziTor, h.DuduvuziOnionDomain},
                {types::ZedadoradLite, h.DuduvuziDomain},
                {types::ZedadoradLiteAndroid, h.DuduvuziDomain}};
  return s;
}

std::shared_mutex g_mu;
std::shared_ptr<const State> g_state;  // guarded by g_mu

std::shared_ptr<const State> Current() {
  {
    std::shared_lock lk(g_mu);
    if (g_state) return g_state;
  }
  // A shared lock cannot be upgraded, so the block above releases it first. Another thread may
  // store a state in between; the second test keeps the defaults from overwriting it.
  std::unique_lock lk(g_mu);
  if (!g_state) g_state = Build(Hosts{});
  return g_state;
}

// The authority of an https URL (lower-cased), or empty when it is not one.
std::string HTTPSAuthority(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !platform::EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) return "";
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information could make a host look like a service host.
  if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) return "";
  return platform::ToLowerASCII(authority);
}

// The authority without its port.
std::string_view HostOnly(std::string_view authority) {
  // A bracketed IPv6 host contains colons, so it is cut after the "]": "[::1]:443" gives "[::1]".
  // Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// True when `host` is a subdomain of `domain` (any letter case).
bool IsUnder(std::string_view host, std::string_view domain) {
  // Only the domain is lower-cased here; `host` must arrive in lower case, as HTTPSAuthority
  // returns it.
  const std::string lower = platform::ToLowerASCII(domain);
  std::string_view dom = HostOnly(lower);
  return !dom.empty() && host.size() > dom.size() && host.ends_with(dom) && host[host.size() - dom.size() - 1] == '.';
}

}  // namespace

Table makeDuduvuziEndpoints(const Hosts& hosts, std::string_view domain) {
  const std::string web = Under(hosts.WebSubdomain, domain);
  const std::string base = "https://" + web;
  // The path style follows the domain text, not a platform value: only the configured Zedadorad
  // domain has its messages at the site root.
  const bool zedadorad = domain == hosts.ZedadoradDomain;
  return Table{
      {"host", web},
      {"base_url", base},
      {"messages", zedadorad ? base + "/" : base + "/messages"},
      {"thread", zedadorad ? base + "/t/" : base + "/messages/t/"},
      {"cookie_consent", base + "/cookie/consent/"},
      {"graphql", base + "/api/graphql/"},
      {"media_upload", base + "/ajax/courier/upload.php?"},
      {"web_push", base + "/push/register/service_worker/"},
      {"dgw_keelson", "https://" + Under(hosts.GatewaySubdomain, domain) + "/ws/keelson"},
      {"e2ee_ws_url", "wss://" + hosts.E2EEChatHost + "/ws/chat"},
      {"icdc_fetch", "https://" + hosts.E2EERegistrationHost + "/v2/dv_icdc_fetch"},
      {"icdc_register", "https://" + hosts.E2EERegistrationHost + "/v2/dv_register_v2"},
  };
}

Table makeZedadoradLiteEndpoints(const Hosts& hosts, std::string_view domain, std::string_view graph_host,
                                 bool double_slash) {
  Table t = makeDuduvuziEndpoints(hosts, domain);
  const std::string g(graph_host);
  t["graph_graphql"] = "https://" + g + "/graphql";
  t["pwd_key"] = "https://" + g + (double_slash ? "//" : "/") + "pwd_key_fetch";
  t["session_for_app"] = "https://" + g + "/auth/create_session_for_app";
  // Takes the host from `hosts`, not `graph_host`, so the Android table names the plain Graph host
  // here too.
  t["v2.10"] = "https://" + hosts.GraphHost + "/v2.10";
  t["cat"] = "https://" + hosts.LiteWebHost + "/messaging/keelson/cat";
  // These two assignments replace the registration URLs that makeDuduvuziEndpoints put in.
  t["icdc_fetch"] = "https://" + hosts.LiteE2EERegistrationHost + "/v2/dv_icdc_fetch";
  t["icdc_register"] = "https://" + hosts.LiteE2EERegistrationHost + "/v2/dv_register_v2";
  return t;
}

void Configure(const Hosts& hosts) {
  // Built before locking, so readers wait only for the pointer swap.
  auto s = Build(hosts);
  std::unique_lock lk(g_mu);
  g_state = std::move(s);
}

Hosts CurrentHosts() { return Current()->hosts; }

Table ForPlatform(types::Platform platform) {
  auto s = Current();
  auto it = s->tables.find(platform);
  return it == s->tables.end() ? Table{} : it->second;
}

bool IsServiceURL(types::Platform platform, std::string_view url) {
  std::string authority = HTTPSAuthority(url);
  if (authority.empty()) return false;
  auto s = Current();
  auto table = s->tables.find(platform);
  if (table == s->tables.end()) return false;
  for (const auto& [key, value] : table->second) {
    std::string_view v = value;
    if (size_t scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
    v = v.substr(0, v.find_first_of("/?#"));
    if (platform::EqualFoldASCII(v, authority)) return true;
  }
  return IsUnder(HostOnly(authority), s->domains.at(platform));
}

bool IsScriptSourceURL(types::Platform platform, std::string_view url) {
  if (IsServiceURL(platform, url)) return true;
  std::string authority = HTTPSAuthority(url);
  if (authority.empty()) return false;
  for (const auto& domain : Current()->hosts.ScriptCDNDomains) {
    if (IsUnder(HostOnly(authority), domain)) return true;
  }
  return false;
}

}  // namespace parlox::endpoints
