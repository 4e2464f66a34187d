// An address policy for clients under test (PlainSettings::allow_address):
// admits 127.0.0.1 on one port only (also in its IPv4-mapped IPv6 form), so
// a test reaches its fake server and nothing else, while the code under test
// keeps its policy hook in use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>

namespace testkit {

inline std::function<bool(const sockaddr*, socklen_t)> OnlyLoopbackPort(uint16_t port) {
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
