// What the fake WebSocket servers share (the fake gateway, the fake
// encrypted-transport server): a listening socket over TLS on 127.0.0.1 with
// the test CA's certificate and an I/O thread, the register of connections
// (the latest one, whether it has ended), and per connection a session that
// takes the upgrade request, accepts or refuses it, reads messages one at a
// time and writes what is queued, one write at a time and in order.
//
// A fake derives its state from FakeWebSocketServer (its mutex and condition
// variable guard the fake's records too) and its connections from
// FakeWebSocketSession. The derived server calls Start() at the end of its
// constructor and Stop() at the start of its destructor, so that the I/O
// thread never sees it half made or half gone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/server_websocket.h"

namespace testkit {

class FakeWebSocketSession;

class FakeWebSocketServer {
 public:
  FakeWebSocketServer();
  virtual ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  uint16_t Port() const { return port_; }
  // "wss://127.0.0.1:<port><path>".
  std::string URL(const std::string& path) const;
  boost::asio::io_context& IO() { return io_; }
  boost::asio::ssl::context& SSL() { return ssl_; }
  // The latest connection, or null.
  std::shared_ptr<FakeWebSocketSession> Latest() const;
  // Waits until the latest connection has ended (or none was made).
  bool WaitForDisconnect(std::chrono::milliseconds timeout) const;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Connections accepted over the server's life; guarded by mu.
  int connections = 0;

 protected:
  // Starts accepting and the I/O thread.
  void Start();
  // Stops accepting, drops every live connection and joins the I/O thread.
  void Stop();
  // A session for an accepted connection, the `connection`-th (1-based); runs
  // on the I/O thread with mu held.
  virtual std::shared_ptr<FakeWebSocketSession> NewSession(boost::asio::ip::tcp::socket socket, int connection) = 0;

 private:
  friend class FakeWebSocketSession;
  void accept();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  // Guarded by mu.
  std::vector<std::weak_ptr<FakeWebSocketSession>> sessions_;
  std::shared_ptr<FakeWebSocketSession> current_;
  bool currentEnded_ = true;
};

// One client connection; everything runs on the server's I/O thread.
class FakeWebSocketSession : public std::enable_shared_from_this<FakeWebSocketSession> {
 public:
  FakeWebSocketSession(FakeWebSocketServer& server, boost::asio::ip::tcp::socket socket);
  virtual ~FakeWebSocketSession();

  void Start();
  // A message, a close frame (its data is the reason) or a drop of the TCP
  // connection. Nothing goes out before the upgrade is accepted, and nothing
  // after the connection has ended.
  struct out {
    enum Kind { kMessage, kClose, kDrop } kind = kMessage;
    bool binary = true;
    std::string data;
    int code = 0;
  };
  void Queue(out o);
  // Shuts the TCP connection down at once.
  void Drop();

 protected:
  // The upgrade request: the HTTP status that refuses it, or 0 to accept it.
  virtual int OnUpgrade(ServerWebSocket::Request request) = 0;
  // A message from the client; false when no more are to be read.
  virtual bool OnMessage(bool binary, std::string data) = 0;
  // The client's close frame.
  virtual void OnClientClose(uint16_t code, std::string reason) = 0;
  // Whether the connection has ended.
  bool Done() const { return done_; }

 private:
  void onRequest(bool ok, ServerWebSocket::Request request);
  void read();
  void onRead(ServerWebSocket::Received r);
  void writeNext();
  void ended();

  FakeWebSocketServer& server_;
  ServerWebSocket ws_;
  std::deque<out> outq_;
  bool open_ = false;
  bool writing_ = false;
  bool done_ = false;
};

}  // namespace testkit
