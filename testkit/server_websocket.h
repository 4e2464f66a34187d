// The server's end of one WebSocket-over-TLS connection, for fake servers in
// tests: TLS handshake and the HTTP upgrade request, then accept or refuse,
// messages and close. Every call is asynchronous and runs on the socket's I/O
// thread; one read and one write may be outstanding at a time. Beast's
// templates live in server_websocket.cpp only, instantiated once for every
// fake server (their handlers are std::function).
//
//   testkit::ServerWebSocket ws(std::move(socket), sslContext);
//   ws.Start([&](bool ok, testkit::ServerWebSocket::Request r) { ... ws.Accept(...); });
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class ServerWebSocket {
 public:
  struct Request {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // wire order
  };
  struct Received {
    bool ok = false;
    // When !ok: whether the client closed with a close frame, and its status.
    bool closed = false;
    uint16_t closeCode = 0;
    std::string closeReason;
    // When ok: the message.
    bool binary = false;
    std::string data;
  };

  ServerWebSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ssl);
  ~ServerWebSocket();
  ServerWebSocket(const ServerWebSocket&) = delete;
  ServerWebSocket& operator=(const ServerWebSocket&) = delete;

  // TLS handshake, then reads the upgrade request.
  void Start(std::function<void(bool ok, Request request)> done);
  // Answers the upgrade request with an HTTP/1.1 status and body instead.
  void Refuse(int status, std::string body, std::function<void()> done);
  // Accepts the upgrade; messages of any size are read afterwards.
  void Accept(std::function<void(bool ok)> done);
  void Read(std::function<void(Received)> done);
  void Write(bool binary, std::string data, std::function<void(bool ok)> done);
  // Sends a close frame (the reason cut to what a close frame holds).
  void Close(uint16_t code, const std::string& reason, std::function<void()> done);
  // Shuts the TCP connection down at once.
  void Drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
