// A fake encrypted-transport server for tests: a WebSocket server over TLS on
// 127.0.0.1 (with the test CA's certificate) that speaks the frame format
// (connection header on the first message, 3-byte frame lengths, frames split
// or joined across messages) and runs the server side of the Noise XX
// handshake with keys generated when it starts. After the handshake it
// decrypts every frame it receives and encrypts what a test sends.
//
// Handshake messages, one frame each: the client's ephemeral key (32 bytes);
// the server's ephemeral key, its encrypted static key and its encrypted
// payload; the client's encrypted static key and its encrypted payload.
//
//   testkit::FakeE2EEServer server;
//   dial server.URL() trusting testkit::TestCerts().ca_pem, run the handshake;
//   server.WaitForFrames(1);  server.SendFrame("plain");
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

class FakeE2EEServer {
 public:
  struct Dial {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  FakeE2EEServer();
  ~FakeE2EEServer();
  FakeE2EEServer(const FakeE2EEServer&) = delete;
  FakeE2EEServer& operator=(const FakeE2EEServer&) = delete;

  uint16_t Port() const;
  // "wss://127.0.0.1:<port><path>".
  std::string URL(const std::string& path = "/ws/chat") const;
  // The server's static Noise key pair (made at construction).
  std::string StaticPublicKey() const;
  // The payload the server encrypts into its handshake message (default "server payload").
  void SetServerPayload(std::string payload);
  // Speak the handshake as HandshakeMessage records (clientHello, serverHello,
  // clientFinish) instead of bare concatenated keys.
  void UseHandshakeRecords(bool on);
  // Never answer the client's hello.
  void SetSilent(bool on);
  // Refuse the next handshakes with this HTTP status (0: accept).
  void RejectWith(int status);
  // Frames (plain text) sent on every connection right after its handshake.
  void SetGreeting(std::vector<std::string> frames);
  // Called on the server's thread with every decrypted frame; the frames it
  // gives are sent back at once, in order. Empty: nothing is answered.
  using Responder = std::function<std::vector<std::string>(const std::string& frame)>;
  void SetResponder(Responder responder);

  // --- Scripted actions on the latest connection ---
  // One frame encrypted with the next write nonce, as one message; `tamper`
  // flips a bit of the cipher text after sealing.
  void SendFrame(std::string plaintext, bool tamper = false);
  // A message of raw bytes, as is (frames and lengths already in it).
  void SendRaw(std::string message);
  void Close(int code);
  void Drop();

  // --- What was seen ---
  std::vector<Dial> Dials() const;
  // Binary messages as received, on every connection.
  std::vector<std::string> RawMessages() const;
  // Frames of the latest connection before decryption (handshake frames included).
  std::vector<std::string> RawFrames() const;
  // The client's static key and payload once the handshake has finished.
  std::optional<std::pair<std::string, std::string>> ClientIdentity() const;
  // Decrypted frames after the handshake, in order.
  std::vector<std::string> Frames() const;
  int DecryptFailures() const;
  // The handshake's failure text on the latest connection, empty while none.
  std::string HandshakeError() const;
  int ClientCloseCode() const;
  // Connections whose handshake finished, counted over the server's life.
  int Handshakes() const;

  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForHandshake(std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForHandshakes(int n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForDecryptFailures(int n, std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForClientClose(std::chrono::milliseconds timeout = kWaitDeadline) const;
  bool WaitForDisconnect(std::chrono::milliseconds timeout = kWaitDeadline) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
