/*
 * Runs scripted servers on loopback for client tests. TCPServer accepts on one thread and gives
 * each connection a thread of its own; TLSServer sits on top, does the handshake there and then
 * calls the test's handler with the stream. During the handshake an OpenSSL callback parses the
 * ClientHello and stores it both in the server's list and in that connection's info. Stopping sets
 * a flag, shuts the sockets down to end blocking calls, and joins the threads. BlackholeListener
 * is separate: it fills its own accept queue so that further connects hang.
 */
#include "testkit/tls_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace testkit {

namespace asio = boost::asio;
using asio::ip::tcp;

bool ClientHello::HasExtension(uint16_t type) const {
  return std::find(extensions.begin(), extensions.end(), type) != extensions.end();
}

// ---- TCPServer ----

TCPServer::TCPServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Started last, when the port is known and the members it uses are ready.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TCPServer::~TCPServer() { Stop(); }

std::string TCPServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void TCPServer::AcceptLoop() {
  for (;;) {
    auto socket = std::make_shared<TCPSocket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*socket, ec);
    // Checked before ec, because the shutdown in Stop also shows up here as a failed accept.
    if (stopping_.IsSet()) return;
    if (ec) {
      // These two errors concern a single attempt, so accepting goes on; others end the loop.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      return;
    }
    socket->set_option(tcp::no_delay(true), ec);
    int id = ++accepted_;
    std::lock_guard lock(mu_);
    // Checked again so that a connection accepted just as Stop begins gets no handler.
    if (stopping_.IsSet()) return;  // the socket closes as it goes out of scope
    open_fds_.insert(socket->native_handle());
    // The lambda shares ownership of the socket, which keeps it alive after this iteration ends.
    threads_.emplace_back([this, socket, id] { Serve(socket, id); });
  }
}

void TCPServer::Serve(std::shared_ptr<TCPSocket> socket, int id) {
  try {
    handler_(*socket, id);
  } catch (const std::exception&) {
    // A handler that fails ends its connection only.
  }
  // Erasing and closing happen under one lock. Otherwise the number could be reused after the
  // close, and Stop would shut down an unrelated descriptor.
  std::lock_guard lock(mu_);
  open_fds_.erase(socket->native_handle());
  boost::system::error_code ec;
  socket->close(ec);
}

// Concurrent callers wait until the first has finished. It must not be called from a handler,
// since it joins the handlers' threads.
void TCPServer::Stop() {
  std::call_once(stop_once_, [this] {
    stopping_.Set();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once the accept thread is gone, no connection can be added to the two collections read
    // below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out so that they are joined without mu_, which Serve needs in order
      // to finish.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
}

// ---- ClientHello parsing ----

namespace {

// A bounds-checked cursor over big-endian bytes it does not own. A read past the end returns 0,
// consumes nothing and clears ok, which then stays false.
struct Reader {
  const unsigned char* p;
  size_t n;
  bool ok = true;
  unsigned U8() {
    if (n < 1) return ok = false, 0u;
    unsigned v = p[0];
    p += 1, n -= 1;
    return v;
  }
  unsigned U16() {
    if (n < 2) return ok = false, 0u;
    unsigned v = (p[0] << 8) | p[1];
    p += 2, n -= 2;
    return v;
  }
  // Splits off the next len bytes as their own reader and moves past them. When too few are left,
  // the result is empty but its own ok is still true, so callers must check the parent's ok.
  Reader Sub(size_t len) {
    if (n < len) {
      ok = false;
      return Reader{p, 0};
    }
    Reader r{p, len};
    p += len, n -= len;
    return r;
  }
};

// The reader points into OpenSSL's memory, which is valid only during the ClientHello callback.
bool GetExt(SSL* s, unsigned type, Reader* r) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(s, type, &data, &len) != 1) return false;
  *r = Reader{data, len};
  return true;
}

// Reads a length in bytes, then that many bytes as 16-bit values: 00 04 00 1d 00 17 gives 29 and
// 23. An odd last byte is ignored, and a length beyond the data gives an empty list.
std::vector<uint16_t> U16List(Reader r, bool one_byte_len) {
  std::vector<uint16_t> out;
  size_t len = one_byte_len ? r.U8() : r.U16();
  Reader l = r.Sub(len);
  while (l.ok && l.n >= 2) out.push_back(static_cast<uint16_t>(l.U16()));
  return out;
}

std::vector<uint8_t> U8List(Reader r) {
  std::vector<uint8_t> out;
  Reader l = r.Sub(r.U8());
  while (l.ok && l.n >= 1) out.push_back(static_cast<uint8_t>(l.U8()));
  return out;
}

// Must run inside the ClientHello callback. An extension that was not sent leaves its field empty.
ClientHello ParseHello(SSL* s) {
  ClientHello h;
  h.legacy_version = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(s));
  const unsigned char* ciphers = nullptr;
  size_t clen = SSL_client_hello_get0_ciphers(s, &ciphers);
  // Each suite is two bytes, high byte first: 13 01 becomes 0x1301.
  for (size_t i = 0; i + 1 < clen; i += 2) h.cipher_suites.push_back(static_cast<uint16_t>((ciphers[i] << 8) | ciphers[i + 1]));
  int* present = nullptr;
  size_t npresent = 0;
  if (SSL_client_hello_get1_extensions_present(s, &present, &npresent) == 1) {
    for (size_t i = 0; i < npresent; ++i) h.extensions.push_back(static_cast<uint16_t>(present[i]));
    // The get1 call allocates this array for the caller, unlike the get0 calls, which lend their
    // data.
    OPENSSL_free(present);
  }
  Reader r{nullptr, 0};
  if (GetExt(s, ext::kSupportedGroups, &r)) h.supported_groups = U16List(r, false);
  if (GetExt(s, ext::kSignatureAlgorithms, &r)) h.signature_algorithms = U16List(r, false);
  if (GetExt(s, ext::kSupportedVersions, &r)) h.supported_versions = U16List(r, true);
  if (GetExt(s, ext::kECPointFormats, &r)) h.ec_point_formats = U8List(r);
  if (GetExt(s, ext::kPSKKeyExchangeModes, &r)) h.psk_key_exchange_modes = U8List(r);
  if (GetExt(s, ext::kKeyShare, &r)) {
    Reader l = r.Sub(r.U16());
    // An entry is a group, a key length and the key. Four bytes are the smallest entry, and the
    // key itself is skipped.
    while (l.ok && l.n >= 4) {
      h.key_share_groups.push_back(static_cast<uint16_t>(l.U16()));
      l.Sub(l.U16());
    }
  }
  if (GetExt(s, ext::kALPN, &r)) {
    Reader l = r.Sub(r.U16());
    while (l.ok && l.n >= 1) {
      Reader name = l.Sub(l.U8());
      // A name cut short clears l.ok, so it is not recorded as an empty protocol.
      if (l.ok) h.alpn.emplace_back(reinterpret_cast<const char*>(name.p), name.n);
    }
  }
  if (GetExt(s, ext::kServerName, &r)) {
    Reader l = r.Sub(r.U16());
    while (l.ok && l.n >= 3) {
      unsigned type = l.U8();
      Reader name = l.Sub(l.U16());
      // Type 0 is a host name; entries of other types are stepped over.
      if (l.ok && type == 0) h.server_name.assign(reinterpret_cast<const char*>(name.p), name.n);
    }
  }
  return h;
}

// Where the ClientHello callback leaves its result for the connection.
int HelloIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int OnClientHello(SSL* s, int*, void* arg) {
  ClientHello h = ParseHello(s);
  // The slot is null outside the handshake in Serve. A second hello on the same connection
  // overwrites the slot, while the server's list keeps both.
  if (auto* slot = static_cast<ClientHello*>(SSL_get_ex_data(s, HelloIndex()))) *slot = h;
  static_cast<TLSServer*>(arg)->RecordHello(h);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Both lists hold names that are each preceded by a length byte. With "\x02h2\x08http/1.1", i goes
// from 0 to 3 to reach the second name. The result points into the client's list, and without a
// match the handshake continues with no protocol selected.
int OnSelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                 void* arg) {
  const auto* server = static_cast<const std::string*>(arg);
  // The server's preference decides.
  for (size_t i = 0; i < server->size();) {
    unsigned char len = static_cast<unsigned char>((*server)[i]);
    std::string_view want(server->data() + i + 1, len);
    for (unsigned j = 0; j < inlen;) {
      unsigned char clen = in[j];
      // Stops at a name that would run past the end of the client's list.
      if (j + 1 + clen > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), clen) == want) {
        *out = in + j + 1;
        *outlen = clen;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + clen;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

using platform::crypto::OpenSSLErrors;

}  // namespace

// ---- TLSServer ----

TLSServer::TLSServer(TLSOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), ssl_ctx_(asio::ssl::context::tls_server) {
  SSL_CTX* ctx = ssl_ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  ssl_ctx_.use_certificate_chain(asio::buffer(options_.certs.cert_pem));
  ssl_ctx_.use_private_key(asio::buffer(options_.certs.key_pem), asio::ssl::context::pem);
  SSL_CTX_set_client_hello_cb(ctx, &OnClientHello, this);
  for (const auto& p : options_.alpn) {
    // The length takes one byte, so a name must fit in 255 bytes; "h2" becomes 02 68 32.
    alpn_wire_ += static_cast<char>(p.size());
    alpn_wire_ += p;
  }
  // OpenSSL keeps this pointer, so alpn_wire_ must not change or move from here on.
  if (!alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, &OnSelectALPN, &alpn_wire_);
  // Created last, because connections can arrive at once and Serve uses the context, options and
  // handler.
  tcp_ = std::make_unique<TCPServer>([this](TCPSocket& socket, int id) { Serve(socket, id); });
}

// Joins the connection threads while the members they use still exist.
TLSServer::~TLSServer() { tcp_->Stop(); }

void TLSServer::RecordHello(const ClientHello& hello) {
  std::lock_guard lock(mu_);
  hellos_.push_back(hello);
}

std::vector<ClientHello> TLSServer::Hellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

std::vector<std::string> TLSServer::HandshakeErrors() const {
  std::lock_guard lock(mu_);
  return handshake_errors_;
}

bool TLSServer::WaitForHandshakeError(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Errors are not cleared, so one recorded before the call makes this return true at once.
  return cv_.wait_for(lock, timeout, [&] { return !handshake_errors_.empty(); });
}

void TLSServer::Serve(TCPSocket& socket, int id) {
  TLSStream stream(socket, ssl_ctx_);
  TLSConnInfo info;
  info.connection = id;
  SSL_set_ex_data(stream.native_handle(), HelloIndex(), &info.hello);
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  // Cleared because info is destroyed before stream, which would otherwise be left with a dangling
  // pointer.
  SSL_set_ex_data(stream.native_handle(), HelloIndex(), nullptr);
  if (ec) {
    std::string why = ec.message();
    // OpenSSL's error queue is per thread, so the reason has to be fetched on the thread that did
    // the handshake.
    std::string queue = OpenSSLErrors();
    if (!queue.empty()) why += " (" + queue + ")";
    {
      std::lock_guard lock(mu_);
      handshake_errors_.push_back(why);
    }
    cv_.notify_all();
    return;
  }
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &p, &len);
  // The selected name is not null-terminated, and p is null when no protocol was chosen.
  if (p) info.alpn.assign(reinterpret_cast<const char*>(p), len);
  // No TLS shutdown is sent after this, so a handler that wants a close_notify must send it
  // itself.
  handler_(stream, info);
}

// ---- BlackholeListener ----

BlackholeListener::BlackholeListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A backlog of 0 keeps the queue as short as the kernel allows, so few fillers are needed.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 0) != 0) {
    throw std::runtime_error("testkit: cannot listen");
  }
  socklen_t alen = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue; once a connect does not complete, the queue is full
  // and the kernel drops further connection requests.
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Fillers stay open until the destructor, including those that connected, to keep their places
    // in the queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd pfd{fd, POLLOUT, 0};
    // poll returns 0 only when 200 ms pass without the connect completing or failing; otherwise
    // the loop tries another socket, up to 16 in all.
    if (::poll(&pfd, 1, 200) == 0) return;  // this one hangs: the queue is full
  }
  throw std::runtime_error("testkit: accept queue did not fill");
}

BlackholeListener::~BlackholeListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace testkit
