// Server plumbing for fake servers in tests: a TCP server on 127.0.0.1 with an
// ephemeral port and one thread per connection, and a TLS server on top of it
// that records every ClientHello and hands the finished TLS stream to a
// handler. Handlers use blocking Asio/Beast calls on the stream; Stop shuts
// every connection down, which ends those calls with an error.
//
//   testkit::TLSServer server({.alpn = {"http/1.1"}},
//       [](testkit::TLSStream& stream, const testkit::TLSConnInfo& info) { ... });
//   connect to server.Port(); trust testkit::TestCerts().ca_pem.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sync.h"
#include "testkit/deadline.h"
#include "testkit/test_ca.h"

namespace testkit {

// What the server read from a ClientHello. Lists keep the wire order.
struct ClientHello {
  uint16_t legacy_version = 0;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;  // extension types
  std::vector<uint16_t> supported_groups;
  std::vector<uint16_t> key_share_groups;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> supported_versions;
  std::vector<uint8_t> ec_point_formats;
  std::vector<uint8_t> psk_key_exchange_modes;
  std::vector<std::string> alpn;
  std::string server_name;  // empty when no SNI was sent

  bool HasExtension(uint16_t type) const;
};

// TLS extension numbers used in assertions.
namespace ext {
inline constexpr uint16_t kServerName = 0, kStatusRequest = 5, kSupportedGroups = 10, kECPointFormats = 11,
                          kSignatureAlgorithms = 13, kALPN = 16, kSCT = 18, kPadding = 21, kEncryptThenMac = 22,
                          kExtendedMasterSecret = 23, kSessionTicket = 35, kSupportedVersions = 43,
                          kPSKKeyExchangeModes = 45, kKeyShare = 51, kRenegotiationInfo = 0xff01;
}

using TCPSocket = boost::asio::ip::tcp::socket;
using TLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

class TCPServer {
 public:
  // Runs on its own thread per accepted connection; the socket is closed when it returns.
  using Handler = std::function<void(TCPSocket& socket, int connection)>;

  explicit TCPServer(Handler handler);
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  int Accepted() const { return accepted_.load(); }

  // Set once Stop begins. Handlers wait on it instead of sleeping, so that a
  // scripted delay ends early when the test ends.
  const platform::Event& Stopping() const { return stopping_; }
  // Waits `d` unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d) const { return !stopping_.WaitFor(d); }

  // Closes the listener and every connection and joins all threads. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<TCPSocket> socket, int id);

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  platform::Event stopping_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::set<int> open_fds_;           // guarded by mu_
  std::list<std::thread> threads_;   // guarded by mu_
  std::thread accept_thread_;
  std::once_flag stop_once_;
};

struct TLSOptions {
  Certs certs = TestCerts();
  // Protocols the server accepts, in its order of preference; empty: no ALPN.
  std::vector<std::string> alpn;
};

struct TLSConnInfo {
  int connection = 0;  // 1-based, in accept order
  ClientHello hello;
  std::string alpn;  // the protocol selected, "" when none
};

class TLSServer {
 public:
  // Called after a successful handshake on the connection's own thread.
  using Handler = std::function<void(TLSStream& stream, const TLSConnInfo& info)>;

  TLSServer(TLSOptions options, Handler handler);
  ~TLSServer();

  uint16_t Port() const { return tcp_->Port(); }
  std::string Address() const { return tcp_->Address(); }
  const platform::Event& Stopping() const { return tcp_->Stopping(); }
  bool Pause(std::chrono::milliseconds d) const { return tcp_->Pause(d); }

  // Every ClientHello seen, in order (a retried hello after a HelloRetryRequest counts again).
  std::vector<ClientHello> Hellos() const;
  // Handshakes that failed, with OpenSSL's reason (e.g. the client refused the certificate).
  std::vector<std::string> HandshakeErrors() const;
  bool WaitForHandshakeError(std::chrono::milliseconds timeout = kWaitDeadline) const;

  void Stop() { tcp_->Stop(); }

  // Internal: the ClientHello callback's entry point.
  void RecordHello(const ClientHello& hello);

 private:
  void Serve(TCPSocket& socket, int id);

  TLSOptions options_;
  Handler handler_;
  boost::asio::ssl::context ssl_ctx_;
  std::string alpn_wire_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ClientHello> hellos_;         // guarded by mu_
  std::vector<std::string> handshake_errors_;  // guarded by mu_
  std::unique_ptr<TCPServer> tcp_;  // last: stopped first on destruction
};

// A loopback port whose connection attempts never complete (its accept queue
// is full), for dial time-outs without leaving the machine.
class BlackholeListener {
 public:
  BlackholeListener();
  ~BlackholeListener();
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testkit
