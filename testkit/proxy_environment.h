// What tests of downloads through a proxy need besides the proxy itself
// (testkit::ForwardingProxy): the environment's proxy variables pointed at
// it and an address of this machine that those variables do carry (the
// address policy that admits only the test's own server is
// testkit::OnlyLoopbackPort).
#pragma once

#include <cstdint>
#include <cstdlib>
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

}  // namespace testkit
