// The Noise layer: the handshake's symmetric state (pattern XX over X25519,
// AES-256-GCM and SHA-256, with the connection header as prologue) and the
// socket that from then on encrypts every outgoing frame and decrypts every
// incoming one with its own key and counter per direction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/socket/frame_socket.h"
#include "kolvanic/util/gcmutil/gcmutil.h"

namespace kolvanic::socket {

// "Noise_XX_25519_AESGCM_SHA256" and four zero bytes: 32 bytes, taken as the first hash.
inline constexpr std::string_view NoiseStartPattern = std::string_view("Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32);

// 12 bytes: eight zero bytes, then the counter big-endian.
std::string generateIV(uint32_t counter);

class NoiseSocket;

// Called with each decrypted frame, on the socket's consumer task, with a
// context that ends when the connection closes or the socket stops.
using FrameHandler = std::function<void(const platform::Context& ctx, std::string plaintext)>;
// Called once when the connection ends without Stop; remote when the far side or a read failure ended it.
using DisconnectHandler = std::function<void(const platform::Context& ctx, NoiseSocket& socket, bool remote)>;

class NoiseHandshake {
 public:
  NoiseHandshake();

  void Start(std::string_view pattern, std::string_view header);
  // Mixes data into the handshake hash.
  void Authenticate(std::string_view data);
  platform::Status MixSharedSecretIntoKey(std::string_view priv, std::string_view pub);
  platform::Status MixIntoKey(std::string_view data);
  std::string Encrypt(std::string_view plaintext);
  platform::Result<std::string> Decrypt(std::string_view ciphertext);
  platform::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, FrameHandler frameHandler,
                                                        DisconnectHandler disconnectHandler);

  const std::string& Hash() const { return hash_; }
  const std::string& Salt() const { return salt_; }
  uint32_t Counter() const { return counter_; }

 private:
  uint32_t postIncrementCounter() { return counter_++; }

  std::string hash_;
  std::string salt_;
  util::gcmutil::AEAD key_{std::string(32, '\0')};
  uint32_t counter_ = 0;
};

// HKDF-SHA256 of `data` with `salt` and no info: the first and the next 32 bytes.
platform::Result<std::pair<std::string, std::string>> extractAndExpand(std::string_view salt, std::string_view data);

class NoiseSocket {
 public:
  // Binds the frame socket's disconnect callback and starts the consumer task.
  static platform::Result<std::shared_ptr<NoiseSocket>> New(std::shared_ptr<FrameSocket> fs,
                                                            util::gcmutil::AEAD writeKey,
                                                            util::gcmutil::AEAD readKey, FrameHandler frameHandler,
                                                            DisconnectHandler disconnectHandler);
  // Stops without closing the connection and joins the tasks. Must not run on them.
  ~NoiseSocket();
  NoiseSocket(const NoiseSocket&) = delete;
  NoiseSocket& operator=(const NoiseSocket&) = delete;

  // Encrypts with the next write nonce and sends; the context's error when it ends first.
  platform::Status SendFrame(const platform::Context& ctx, std::string_view plaintext);
  // Sends `plaintexts` in order, handed to the writer together, and waits
  // only for the last one's write: its result stands for them all (a write
  // that fails ends the connection, so the ones after it fail too).
  platform::Status SendFrames(const platform::Context& ctx, const std::vector<std::string_view>& plaintexts);
  // Acts once: ends the consumer, unbinds the disconnect callback and, when
  // `disconnect`, closes the connection with 1000.
  void Stop(bool disconnect);
  bool IsConnected() const { return fs_->IsConnected(); }
  FrameSocket& frameSocket() { return *fs_; }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, util::gcmutil::AEAD writeKey, util::gcmutil::AEAD readKey,
              FrameHandler frameHandler);
  void consumeFrames(platform::Context ctx, platform::Context stop);
  void receiveEncryptedFrame(const platform::Context& ctx, std::string_view ciphertext);
  // The writer task: writes the sealed frames in the order they were sealed.
  void writeFrames();

  // A sealed frame waiting for the writer, and where its write's result goes.
  struct pendingWrite {
    std::string data;
    std::shared_ptr<platform::BoundedQueue<platform::Status>> result;  // none: nobody waits for it
  };

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  util::gcmutil::AEAD writeKey_;
  util::gcmutil::AEAD readKey_;
  uint32_t writeCounter_ = 0;  // guarded by writeLock_
  uint32_t readCounter_ = 0;   // consumer task only
  std::mutex writeLock_;
  // Frames go in under writeLock_, so in nonce order; closed when the socket stops.
  platform::BoundedQueue<pendingWrite> writes_{1024};
  std::atomic<bool> destroyed_{false};
  platform::Context stopConsumer_ = platform::WithCancel(platform::Background());
  platform::TaskGroup tasks_{"noise socket"};  // last: joined first on destruction
};

}  // namespace kolvanic::socket
