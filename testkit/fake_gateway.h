// A fake gateway for tests: a WebSocket server over TLS on 127.0.0.1 (with the
// test CA's certificate) that records each dial's target and headers and every
// message it receives, answers pings, establish frames and acknowledgements on
// its own, and sends scripted messages or closes with a chosen status.
//
//   testkit::FakeGateway gw;
//   dial gw.URL("/path") trusting testkit::TestCerts().ca_pem;
//   gw.WaitForFrame([](const auto& f) { return f.type == 15; });
//   gw.Send(bytes);  gw.Close(4003, "bye");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/deadline.h"

namespace testkit {

class FakeGateway {
 public:
  // A frame received from the client, as the gateway reads it.
  struct Frame {
    uint8_t type = 0;
    uint16_t stream = 0;
    uint16_t ackID = 0;      // ack frames: all 16 bits; data frames: the low 15 bits
    bool requiresAck = false;
    std::string payload;     // data payload, establish parameters, or the bytes of an unknown frame
    int connection = 0;      // 1-based, in accept order
  };
  struct Dial {
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Message {
    bool binary = true;
    std::string data;
    int connection = 0;
  };
  // Answers a data frame on a stream with a response payload, or none.
  using Responder = std::function<std::optional<std::string>(uint16_t stream, const std::string& payload)>;

  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  uint16_t Port() const;
  // "wss://127.0.0.1:<port><path>".
  std::string URL(const std::string& path = "/") const;

  // --- Behaviour (may change at any time) ---
  // Answer the client's pings with pongs (on by default).
  void AnswerPings(bool on);
  // Answer establish frames with these parameters (default {"code":200}); none: no answer.
  void EstablishAnswer(std::optional<std::string> params);
  // Acknowledge data frames that ask for it (on by default).
  void AnswerAcks(bool on);
  // Respond to data frames; the response asks for an ack.
  void SetResponder(Responder r);
  // Refuse the next handshakes with this HTTP status (0: accept).
  void RejectWith(int status);

  // --- Scripted actions on the latest connection ---
  void Send(std::string message, bool binary = true);
  // Sends a close frame with this status and reason.
  void Close(int code, const std::string& reason);
  // Drops the TCP connection without a close frame.
  void Drop();

  // --- What was seen ---
  std::vector<Dial> Dials() const;
  std::vector<Frame> Frames() const;
  std::vector<Message> Messages() const;
  // The close status received from the client on the latest connection (0 while none).
  std::pair<int, std::string> ClientClose() const;
  bool WaitForDials(size_t n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  // Waits until a received frame satisfies `pred` and gives it.
  std::optional<Frame> WaitForFrame(const std::function<bool(const Frame&)>& pred,
                                    std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForClientClose(std::chrono::milliseconds timeout = kWaitDeadline) const;
  // Waits until the latest connection has ended (or none was made).
  bool WaitForDisconnect(std::chrono::milliseconds timeout = kWaitDeadline) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
