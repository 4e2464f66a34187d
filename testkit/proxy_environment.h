// What tests of downloads through a proxy need besides the proxy itself
// (testkit::ForwardingProxy): the environment's proxy variables pointed at
// it, an address of this machine that those variables do carry, and an
// address policy that admits only the test's own server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// Points http_proxy, https_proxy (both cases: the HTTP library and our own
// proxy rules read either) at `proxy` and clears no_proxy for the scope; the
// old values come back afterwards. The environment is not thread-safe: make
// this before the threads that download, and let it go after they ended.
class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) Set(name, proxy.c_str());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) Set(name, nullptr);
  }
  ~ScopedProxyEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

 private:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "http://[::ffff:127.0.0.1]:<port><path>": 127.0.0.1 written as an
// IPv4-mapped IPv6 address. The proxy rules never proxy loopback hosts, and
// they know loopback by its plain forms only, so a request to this address
// is carried by the environment's proxy as one to a public host would be,
// while a direct connection still reaches the test's server.
inline std::string ProxiedLoopbackURL(uint16_t port, const std::string& path) {
  return "http://[::ffff:127.0.0.1]:" + std::to_string(port) + path;
}

// An address policy that admits 127.0.0.1 on `port` (also in its
// IPv4-mapped form) and nothing else.
inline std::function<bool(const sockaddr*, socklen_t)> LoopbackPortOnly(uint16_t port) {
  return [port](const sockaddr* a, socklen_t) {
    if (a->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a);
      return ntohs(in->sin_port) == port && ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (a->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
      in6_addr mapped{};
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
      return ntohs(in6->sin6_port) == port && IN6_ARE_ADDR_EQUAL(&in6->sin6_addr, &mapped);
    }
    return false;
  };
}

}  // namespace testkit
