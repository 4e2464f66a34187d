/*
 * Runs the handshake's key schedule and then the encrypted traffic that follows it. NoiseHandshake
 * keeps a running hash, a salt, a cipher and a counter; its mixing and cipher calls change them,
 * so both ends must make matching calls in the same order. Finish splits the last salt into one
 * key per direction and hands over to NoiseSocket. There, senders seal frames under writeLock_ and
 * queue them for a writer task, while a consumer task pops the frame socket's queue, decrypts and
 * calls the frame handler. Stop ends both tasks, and the destructor joins them.
 */
#include "kolvanic/socket/noise_socket.h"

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kolvanic::socket {

// A nonce must not repeat under one key, so callers advance their counter for each message.
// Counter 258 gives ten zero bytes, then 01 02.
std::string generateIV(uint32_t counter) {
  std::string iv(12, '\0');
  iv[8] = char(counter >> 24);
  iv[9] = char(counter >> 16);
  iv[10] = char(counter >> 8);
  iv[11] = char(counter);
  return iv;
}

platform::Result<std::pair<std::string, std::string>> extractAndExpand(std::string_view salt, std::string_view data) {
  auto out = platform::crypto::HkdfSha256(data, salt, "", 64);
  if (!out) return platform::Fail(platform::Wrapf(out.error(), "failed to read write key: %w"));
  return std::pair<std::string, std::string>(out->substr(0, 32), out->substr(32, 32));
}

// --- NoiseHandshake ---

NoiseHandshake::NoiseHandshake() = default;

void NoiseHandshake::Start(std::string_view pattern, std::string_view header) {
  // Either way hash_ ends up 32 bytes long, which also makes it a valid AES-256 key. The header
  // goes into the hash alone, so salt_ keeps the pattern's value.
  hash_ = pattern.size() == 32 ? std::string(pattern) : platform::crypto::Sha256(pattern);
  salt_ = hash_;
  key_ = util::gcmutil::AEAD(hash_);
  counter_ = 0;
  Authenticate(header);
}

// Chains data onto all that was hashed before. As the hash is the associated data of later
// messages, a difference between the two ends makes the next decryption fail.
void NoiseHandshake::Authenticate(std::string_view data) {
  std::string buf = hash_;
  buf += data;
  hash_ = platform::crypto::Sha256(buf);
}

std::string NoiseHandshake::Encrypt(std::string_view plaintext) {
  const uint32_t n = postIncrementCounter();
  // Sealed against the hash as it stood before this message; the ciphertext is mixed in
  // afterwards, and Decrypt follows the same order.
  auto sealed = key_.Seal(generateIV(n), plaintext, hash_);
  // The key is always 32 bytes and the nonce 12: sealing cannot fail.
  if (!sealed) throw std::logic_error("noise handshake encryption failed: " + sealed.error().Text());
  Authenticate(*sealed);
  return std::move(*sealed);
}

platform::Result<std::string> NoiseHandshake::Decrypt(std::string_view ciphertext) {
  const uint32_t n = postIncrementCounter();
  auto plain = key_.Open(generateIV(n), ciphertext, hash_);
  if (plain) Authenticate(ciphertext);
  return plain;
}

platform::Status NoiseHandshake::MixSharedSecretIntoKey(std::string_view priv, std::string_view pub) {
  auto shared = platform::crypto::X25519SharedSecret(priv, pub);
  if (!shared) return platform::Fail(platform::Wrapf(shared.error(), "failed to do x25519 scalar multiplication: %w"));
  return MixIntoKey(*shared);
}

platform::Status NoiseHandshake::MixIntoKey(std::string_view data) {
  // Nonces count per key, so a new key starts again at zero. The first derived half becomes the
  // salt of the next mix, which carries earlier secrets into later keys; the second half is the
  // new cipher key.
  counter_ = 0;
  auto keys = extractAndExpand(salt_, data);
  if (!keys) return platform::Fail(platform::Wrapf(keys.error(), "failed to extract keys for mixing: %w"));
  auto cipher = util::gcmutil::Prepare(keys->second);
  if (!cipher) return platform::Fail(platform::Wrapf(cipher.error(), "failed to create new cipher while mixing keys: %w"));
  salt_ = std::move(keys->first);
  key_ = std::move(*cipher);
  return platform::Ok();
}

platform::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs,
                                                                      FrameHandler frameHandler,
                                                                      DisconnectHandler disconnectHandler) {
  // No new secret goes in, just the chained salt. This side writes with the first half and reads
  // with the second, so the peer has to use them the other way round.
  auto keys = extractAndExpand(salt_, "");
  if (!keys) return platform::Fail(platform::Wrapf(keys.error(), "failed to extract final keys: %w"));
  auto write = util::gcmutil::Prepare(keys->first);
  if (!write) return platform::Fail(platform::Wrapf(write.error(), "failed to create final write cipher: %w"));
  auto read = util::gcmutil::Prepare(keys->second);
  if (!read) return platform::Fail(platform::Wrapf(read.error(), "failed to create final read cipher: %w"));
  auto ns = NoiseSocket::New(std::move(fs), std::move(*write), std::move(*read), std::move(frameHandler),
                             std::move(disconnectHandler));
  if (!ns) return platform::Fail(platform::Wrapf(ns.error(), "failed to create noise socket: %w"));
  return ns;
}

// --- NoiseSocket ---

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, util::gcmutil::AEAD writeKey, util::gcmutil::AEAD readKey,
                         FrameHandler frameHandler)
    : fs_(std::move(fs)), onFrame_(std::move(frameHandler)), writeKey_(std::move(writeKey)), readKey_(std::move(readKey)) {}

platform::Result<std::shared_ptr<NoiseSocket>> NoiseSocket::New(std::shared_ptr<FrameSocket> fs,
                                                                util::gcmutil::AEAD writeKey,
                                                                util::gcmutil::AEAD readKey, FrameHandler frameHandler,
                                                                DisconnectHandler disconnectHandler) {
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(writeKey), std::move(readKey), std::move(frameHandler)));
  // A plain pointer, because a shared one held by the socket's own tasks would keep it from being
  // destroyed while they run. The destructor unbinds the callback and joins the tasks before the
  // object goes.
  NoiseSocket* self = ns.get();
  fs->SetOnDisconnect([self, disconnectHandler](const platform::Context& ctx, bool remote) {
    if (disconnectHandler) disconnectHandler(ctx, *self, remote);
  });
  // Connect must have succeeded by now: before it, this context is already cancelled and the
  // consumer would end at once.
  const platform::Context connCtx = fs->Context();
  auto started = ns->tasks_.Go("noise consumer", [self, connCtx](const platform::Context&) {
    self->consumeFrames(connCtx, self->stopConsumer_);
  });
  if (started) started = ns->tasks_.Go("noise writer", [self](const platform::Context&) { self->writeFrames(); });
  if (!started) {
    fs->SetOnDisconnect(nullptr);
    return platform::Fail(started.error());
  }
  return ns;
}

NoiseSocket::~NoiseSocket() {
  // The consumer waits for the stop signal and the writer for a closed queue, so both must come
  // before the join.
  Stop(false);
  writes_.Close();
  tasks_.Close();
}

void NoiseSocket::consumeFrames(platform::Context ctx, platform::Context stop) {
  // Ends when either the connection's context or the stop signal ends; so
  // does the context handed with each frame, so that a frame handler held
  // up (by a full handler queue) lets go when the socket stops.
  platform::Context both = platform::WithCancel(ctx);
  platform::Context::Subscription onStop(stop, [both] { both.Cancel(); });
  for (;;) {
    auto frame = fs_->Frames().Pop(both);
    if (!frame) return;
    receiveEncryptedFrame(both, *frame);
  }
}

void NoiseSocket::receiveEncryptedFrame(const platform::Context& ctx, std::string_view ciphertext) {
  auto plain = readKey_.Open(generateIV(readCounter_), ciphertext);
  ++readCounter_;
  if (!plain) {
    // A frame that fails to decrypt is dropped; the next one uses the next nonce.
    fs_->Log().Warnf("Failed to decrypt frame: {}", plain.error().Text());
    return;
  }
  onFrame_(ctx, std::move(*plain));
}

platform::Status NoiseSocket::SendFrame(const platform::Context& ctx, std::string_view plaintext) {
  return SendFrames(ctx, {plaintext});
}

platform::Status NoiseSocket::SendFrames(const platform::Context& ctx,
                                         const std::vector<std::string_view>& plaintexts) {
  if (plaintexts.empty()) return platform::Ok();
  // Shared with the writer, which may report after the caller has given up waiting. One slot is
  // enough for one result, so the writer does not block on it.
  auto result = std::make_shared<platform::BoundedQueue<platform::Status>>(1);
  {
    // Sealing and queueing share one lock: if two callers sealed nonces 5 and 6 but queued 6
    // first, the receiver would open both with the wrong nonce.
    std::lock_guard lock(writeLock_);
    for (size_t i = 0; i < plaintexts.size(); ++i) {
      if (ctx.Done()) return platform::Fail(ctx.Err());
      auto sealed = writeKey_.Seal(generateIV(writeCounter_), plaintexts[i]);
      if (!sealed) return platform::Fail(sealed.error());
      ++writeCounter_;
      // The write itself is the writer's: a caller whose context ends first
      // does not wait for it, and the frame still goes out in its place.
      const bool last = i + 1 == plaintexts.size();
      if (auto queued = writes_.Push(ctx, pendingWrite{std::move(*sealed), last ? result : nullptr}); !queued) {
        return platform::Fail(writes_.Closed() ? ErrSocketClosed : queued.error());
      }
    }
  }
  auto got = result->Pop(ctx);
  if (!got) return platform::Fail(ctx.Err());
  return *got;
}

void NoiseSocket::writeFrames() {
  while (auto w = writes_.Pop()) {
    auto st = fs_->SendFrame(w->data);
    if (w->result) w->result->Push(std::move(st));
  }
}

void NoiseSocket::Stop(bool disconnect) {
  bool expected = false;
  // The first call decides: Stop(true) after Stop(false) no longer closes the connection.
  if (!destroyed_.compare_exchange_strong(expected, true)) return;
  stopConsumer_.Cancel();
  // Unbound before the close, so the socket's own disconnect is not reported.
  fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
  writes_.Close();  // what is queued is still written (and fails once the connection is gone)
}

}  // namespace kolvanic::socket
