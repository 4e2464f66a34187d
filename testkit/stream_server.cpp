/*
 * Accepts one loopback connection on a background thread, answers its HTTP request and, for status
 * 200 with read_body set, decodes the chunked request body. That thread fills head_, received_ and
 * closed_ under mu_, and the Wait calls for them sleep on cv_. Response bytes go out under
 * write_mu_ instead, so a write that blocks does not hold up those waiters. The destructor shuts
 * the sockets down, joins the thread and only then closes the descriptors, so their numbers cannot
 * be reused while the thread still holds them.
 */
#include "testkit/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testkit {

namespace {
// send may take only part of the data, so the loop drops what went out and repeats. MSG_NOSIGNAL
// makes a write to a closed peer return an error instead of raising SIGPIPE, which would end the
// test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
}  // namespace

StreamServer::StreamServer(StreamServerOptions opts) : opts_(opts) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname writes it back
  // into addr.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("stream server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

StreamServer::~StreamServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Hangup also sets drain_, which frees a Serve thread waiting for it; without that the join
  // would not return.
  Hangup();
  thread_.join();
  ::close(listen_fd_);
  if (int fd = client_fd_.exchange(-1); fd >= 0) ::close(fd);
}

std::string StreamServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void StreamServer::Serve() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  client_fd_.store(fd);
  std::string raw;
  char buf[16384];
  size_t end;
  while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  if (end != std::string::npos) {
    // The response head goes out before the request head is published, so a
    // test's Send after WaitHead always follows it.
    {
      std::lock_guard w(write_mu_);
      if (opts_.status == 200) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
      } else {
        SendAll(fd, "HTTP/1.1 " + std::to_string(opts_.status) + " Status\r\nContent-Length: 0\r\n\r\n");
      }
    }
    {
      std::lock_guard lock(mu_);
      head_ = raw.substr(0, end);
    }
    cv_.notify_all();
    // Skips the four bytes of the blank line; what stays is the start of the body that came along
    // with the head.
    raw.erase(0, end + 4);
  }
  if (end != std::string::npos && opts_.status == 200 && opts_.read_body) {
    // Decodes those leftovers before the next recv, which could block although whole chunks are
    // already here.
    DecodeBody(raw);
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      DecodeBody(raw);
    }
  } else {
    // Reads nothing until told to, then drops the body until the client ends it.
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return drain_; });
    }
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Moves every whole chunk of `raw` into the received body.
void StreamServer::DecodeBody(std::string& raw) {
  for (;;) {
    size_t line = raw.find("\r\n");
    if (line == std::string::npos) return;
    size_t size = std::stoul(raw.substr(0, line), nullptr, 16);
    // For "5\r\nhello\r\n", line is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes are needed. A
    // shorter buffer is left untouched until more arrives.
    if (raw.size() < line + 2 + size + 2) return;
    {
      std::lock_guard lock(mu_);
      received_ += raw.substr(line + 2, size);
    }
    cv_.notify_all();
    raw.erase(0, line + 2 + size + 2);
  }
}

std::string StreamServer::WaitHead(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !head_.empty(); });
  return head_;
}

void StreamServer::Send(std::string_view bytes) {
  char size[20];
  // The size is in hex: 26 bytes give "1a". Empty input gives "0\r\n\r\n", which ends a chunked
  // body.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::lock_guard w(write_mu_);
  // Before a client is accepted this is -1 and the bytes are dropped.
  int fd = client_fd_.load();
  if (fd >= 0) SendAll(fd, std::string(size) + std::string(bytes) + "\r\n");
}

void StreamServer::Hangup() {
  // Shuts down without closing: recv in Serve wakes up, and the descriptor stays valid until the
  // destructor.
  if (int fd = client_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  Drain();
}

void StreamServer::Drain() {
  {
    std::lock_guard lock(mu_);
    drain_ = true;
  }
  cv_.notify_all();
}

std::string StreamServer::WaitReceived(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

bool StreamServer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

}  // namespace testkit

namespace testkit {

bool StreamServer::WaitUnread(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Bytes waiting in the kernel do not signal cv_, so this polls every millisecond; FIONREAD
  // counts them without consuming them.
  while (std::chrono::steady_clock::now() < until) {
    int fd = client_fd_.load();
    int unread = 0;
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace testkit
