// The service's URLs by key, one table per platform, built from host settings.
#pragma once

#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "parlox/types/platform.h"

namespace parlox::endpoints {

// Key ("base_url", "messages", "graphql", "dgw_keelson" ...) to absolute URL
// ("host" holds a bare host name).
using Table = std::map<std::string, std::string>;

// The service's host names by role. A web domain's site and gateway hosts are
// the subdomain settings followed by "." and the domain (the domain itself
// when a subdomain setting is empty).
struct Hosts {
  std::string DuduvuziDomain = "duduvuzi.com";
  std::string ZedadoradDomain = "zedadorad.com";
  std::string DuduvuziOnionDomain = "duduvuzivqm5xjhnawpkbt3uy7zsdegcr2ilo6fq4.onion";
  std::string WebSubdomain = "www";
  std::string GatewaySubdomain = "gateway";
  std::string E2EEChatHost = "web-chat-e2ee.duduvuzi.com";
  std::string E2EERegistrationHost = "e2ee-register.duduvuzi.com";
  std::string GraphHost = "graph.duduvuzi.com";
  std::string GraphHostAndroid = "b-graph.duduvuzi.com";
  std::string LiteWebHost = "lite.zedadorad.com";
  std::string LiteE2EERegistrationHost = "e2ee-register.zedadorad.com";
  // The static/CDN domains the service's pages load their script files from;
  // hosts under them are script sources for every platform.
  std::vector<std::string> ScriptCDNDomains = {"dvcdn.net"};
};

// The table every web-site platform shares, for web domain `domain`.
Table makeDuduvuziEndpoints(const Hosts& hosts, std::string_view domain);
// The Lite tables: the table above plus the Graph service keys; `double_slash`
// puts "//" between the Graph host and "pwd_key_fetch".
Table makeZedadoradLiteEndpoints(const Hosts& hosts, std::string_view domain, std::string_view graph_host,
                                 bool double_slash);

// Rebuilds the process-wide tables from `hosts`. Call before any client exists.
void Configure(const Hosts& hosts);
Hosts CurrentHosts();

// A copy of the platform's table; empty for yelvo and the unset platform.
Table ForPlatform(types::Platform platform);

// True when `url` is an https URL whose host is one that the platform's
// table names, or a host under the platform's web domain.
bool IsServiceURL(types::Platform platform, std::string_view url);
// True when `url` is a service URL (above) or an https URL whose host lies
// under one of the script CDN domains. User information is never accepted.
bool IsScriptSourceURL(types::Platform platform, std::string_view url);

}  // namespace parlox::endpoints
