// A plain-HTTP server on 127.0.0.1 for one streaming POST: it answers with a
// fixed status; for 200 the response body is chunked and sent on demand, and
// the chunked request body is recorded as it arrives.
//
//   testkit::StreamServer server;            // 200
//   ... POST to server.URL("/stream") ...
//   server.Send(bytes);                      // one chunk of the response
//   server.WaitReceived(n, 5s);              // the request body so far
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

struct StreamServerOptions {
  int status = 200;
  // False: the request body is never read (so that the client's writes back up).
  bool read_body = true;
};

class StreamServer {
 public:
  explicit StreamServer(StreamServerOptions opts = {});
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  std::string URL(std::string_view path = "/") const;
  // Waits for the request head (status line and headers); "" on time-out.
  std::string WaitHead(std::chrono::milliseconds timeout);
  // Sends `bytes` as one chunk of the response body, after the head.
  void Send(std::string_view bytes);
  // Closes the connection at once.
  void Hangup();
  // The decoded request body once at least `n` bytes arrived (or what arrived by the time-out).
  std::string WaitReceived(size_t n, std::chrono::milliseconds timeout);
  // Waits until request bytes sit unread on the connection (read_body = false):
  // a client write is then under way. False on time-out.
  bool WaitUnread(std::chrono::milliseconds timeout);
  // Starts reading (and dropping) the request body of a read_body = false server.
  void Drain();
  // True once the client's side of the connection has ended (within the time-out).
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  void Serve();
  void DecodeBody(std::string& raw);

  StreamServerOptions opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_fd_{-1};
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;      // guarded by mu_
  std::string received_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  bool drain_ = false;    // guarded by mu_
  std::thread thread_;
};

}  // namespace testkit
