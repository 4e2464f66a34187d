/*
 * Runs both socket layers against a fake server and checks the bytes on the wire, the errors and
 * the disconnect reports. The FrameSocket cases use newFrameSocket, which points a socket at the
 * server and accepts its test certificate; the NoiseSocket cases build on handshake(), which plays
 * the client's part and leaves a ready Client. The NoiseHandshake case needs no server. Frames and
 * callbacks arrive on other tasks, so results pass through bounded queues and are waited for with
 * deadlines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/socket/frame_socket.h"
#include "kolvanic/socket/noise_socket.h"
#include "kolvanic/util/keys/keys.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "testkit/fake_e2ee_server.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace kolvanic::socket {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<FrameSocket> newFrameSocket(const testkit::FakeE2EEServer& server,
                                            util::log::LoggerPtr log = util::log::Noop()) {
  auto fs = std::make_shared<FrameSocket>(std::move(log));
  fs->URL = server.URL();
  fs->HTTPHeaders = {{"Origin", "https://origin.test"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  // System roots are off, so the server's certificate is checked against the test certificate
  // authority alone.
  fs->HTTPClient.TLS.system_roots = false;
  fs->HTTPClient.TLS.ca_pem = testkit::TestCerts().ca_pem;
  return fs;
}

// A frame's 3-byte length prefix and bytes.
std::string framed(const std::string& data) {
  std::string out{char(data.size() >> 16), char(data.size() >> 8), char(data.size())};
  return out + data;
}

TEST(FrameSocket, HeaderOnFirstFrameOnly) {
  testkit::FakeE2EEServer server;
  auto fs = newFrameSocket(server);
  EXPECT_TRUE(platform::Is(fs->SendFrame("x").error(), ErrSocketClosed));
  ASSERT_TRUE(fs->Connect(platform::Background()));
  EXPECT_TRUE(fs->IsConnected());
  EXPECT_TRUE(platform::Is(fs->Connect(platform::Background()).error(), ErrSocketAlreadyOpen));

  ASSERT_TRUE(fs->SendFrame(std::string(32, 'e')));
  ASSERT_TRUE(server.WaitForMessages(1));
  const std::string first = server.RawMessages()[0];
  ASSERT_EQ(first.size(), 4u + 3u + 32u);
  // The explicit length 7 is needed because the literal contains a zero byte. Its last byte, 0x20,
  // is the payload's 32.
  EXPECT_EQ(first.substr(0, 7), std::string("\x4F\x58\x06\x03\x00\x00\x20", 7));

  auto dials = server.Dials();
  // The second Connect was refused before it dialled.
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].target, "/ws/chat");
  bool origin = false;
  for (const auto& [k, v] : dials[0].headers) origin |= (k == "Origin" && v == "https://origin.test");
  EXPECT_TRUE(origin);
}

TEST(FrameSocket, SizeLimit) {
  testkit::FakeE2EEServer server;
  auto fs = newFrameSocket(server);
  ASSERT_TRUE(fs->Connect(platform::Background()));
  auto tooBig = fs->SendFrame(std::string(FrameMaxSize, 'a'));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(platform::Is(tooBig.error(), ErrFrameTooLarge));
  EXPECT_EQ(tooBig.error().Text(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  // The size check runs before any write, so the connection stays open and the header is still
  // unsent.
  EXPECT_TRUE(fs->IsConnected());

  // The largest frame goes out whole (with the header, as it is the first).
  ASSERT_TRUE(fs->SendFrame(std::string(FrameMaxSize - 1, 'a')));
  ASSERT_TRUE(server.WaitForMessages(1, std::chrono::seconds(30)));
  // 16,777,215 payload bytes, 3 for the prefix and 4 for the header make 16,777,222.
  EXPECT_EQ(server.RawMessages()[0].size(), FrameMaxSize - 1 + 3 + 4);
}

// The connection reads messages of at most 16,777,216 bytes: the largest
// frame (3 + 16,777,215 bytes) alone in a message is 2 bytes too many and ends
// the connection as a remote end, with the read error logged.
TEST(FrameSocket, IncomingMessageLimit) {
  struct Case {
    const char* name;
    size_t frameSize;
    bool delivered;
  } cases[] = {
      {"16 MiB message", FrameMaxSize - 3, true},
      {"16 MiB + 2 message", FrameMaxSize - 1, false},
  };
  // The first case is 16,777,213 bytes plus the prefix, exactly the limit.
  for (const auto& c : cases) {
    testkit::FakeE2EEServer server;
    auto sink = std::make_shared<platform::log::MemorySink>();
    auto fs = newFrameSocket(server, util::log::Structured(platform::log::Logger(sink, platform::log::Level::kDebug)));
    platform::BoundedQueue<bool> remote(4);
    fs->SetOnDisconnect([&](const platform::Context&, bool r) { remote.Push(r); });
    ASSERT_TRUE(fs->Connect(platform::Background())) << c.name;
    server.SendRaw(framed(std::string(c.frameSize, 'f')));
    if (c.delivered) {
      auto f = fs->Frames().Pop(platform::WithTimeout(platform::Background(), testkit::kWaitDeadline));
      ASSERT_TRUE(f.has_value()) << c.name;
      EXPECT_EQ(f->size(), c.frameSize) << c.name;
      EXPECT_TRUE(fs->IsConnected()) << c.name;
      fs->Close(1000);
      EXPECT_EQ(remote.PopFor(testkit::kWaitDeadline), false) << c.name;
      continue;
    }
    EXPECT_EQ(remote.PopFor(testkit::kWaitDeadline), true) << c.name;
    // Close empties conn_ before it queues the callback, so this already holds once the value
    // above has arrived.
    EXPECT_FALSE(fs->IsConnected()) << c.name;
    // The connection rejects the message as a whole; no part of it reaches the reassembly.
    EXPECT_FALSE(fs->Frames().TryPop().has_value()) << c.name;
    size_t logged = 0;
    for (const auto& line : sink->Lines()) {
      // Adds one for each matching line; the pump leaves its loop after a failed read, so exactly
      // one is expected.
      logged += line.find("Error reading from websocket: websocket: read: websocket: message too big") != std::string::npos;
    }
    EXPECT_EQ(logged, 1u) << c.name;
    EXPECT_TRUE(server.WaitForDisconnect()) << c.name;
  }
}

TEST(FrameSocket, RefusedUpgradeKeepsStatusInChain) {
  testkit::FakeE2EEServer server;
  server.RejectWith(403);
  auto fs = newFrameSocket(server);
  auto st = fs->Connect(platform::Background());
  ASSERT_FALSE(st);
  // Is and As both search the wrapped chain, so one error answers to ErrDialFailed and also yields
  // the HTTP status.
  EXPECT_TRUE(platform::Is(st.error(), ErrDialFailed));
  EXPECT_THAT(st.error().Text(), HasSubstr("failed to dial ombrix web websocket: "));
  auto* status = platform::As<ErrWithStatusCode>(st.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusCode, 403);
  EXPECT_FALSE(fs->IsConnected());
  fs->Close(0);  // nothing held: does nothing
}

TEST(FrameSocket, ReassemblesFramesAcrossMessages) {
  testkit::FakeE2EEServer server;
  auto fs = newFrameSocket(server);
  ASSERT_TRUE(fs->Connect(platform::Background()));

  const std::string big(1000, 'b');
  const std::string wire = framed("one") + framed("two") + framed("") + framed(big) + framed("tail");
  // Two frames in one message, a zero-length frame, one frame over three
  // messages, and a length prefix split between messages.
  const size_t cut1 = 6 + 6 + 3 + 2;        // inside the big frame's prefix
  // The wire string is 1025 bytes with cuts at 17, 417 and 1020. Message two starts with the
  // missing prefix byte and 399 bytes of the big frame; message three holds the other 601 and two
  // bytes of the last prefix; message four brings the third prefix byte and the word tail.
  const size_t cut2 = cut1 + 400;            // inside the big frame
  const size_t cut3 = wire.size() - 4 - 1;   // inside the last prefix
  server.SendRaw(wire.substr(0, cut1));
  server.SendRaw(wire.substr(cut1, cut2 - cut1));
  server.SendRaw(wire.substr(cut2, cut3 - cut2));
  server.SendRaw(wire.substr(cut3));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto f = fs->Frames().Pop(platform::WithTimeout(platform::Background(), testkit::kWaitDeadline));
    ASSERT_TRUE(f.has_value()) << i;
    got.push_back(*f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", big, "tail"}));
}

TEST(FrameSocket, CloseCallsDisconnectOnce) {
  testkit::FakeE2EEServer server;
  auto fs = newFrameSocket(server);
  platform::BoundedQueue<bool> remote(4);
  fs->SetOnDisconnect([&](const platform::Context&, bool r) { remote.Push(r); });
  ASSERT_TRUE(fs->Connect(platform::Background()));
  fs->Close(1000);
  fs->Close(1000);
  EXPECT_EQ(remote.PopFor(testkit::kWaitDeadline), false);
  ASSERT_TRUE(server.WaitForClientClose());
  EXPECT_EQ(server.ClientCloseCode(), 1000);
  EXPECT_TRUE(platform::Is(fs->SendFrame("x").error(), ErrSocketClosed));
  EXPECT_TRUE(fs->Context().Done());

  auto fs2 = newFrameSocket(server);
  platform::BoundedQueue<bool> remote2(4);
  fs2->SetOnDisconnect([&](const platform::Context&, bool r) { remote2.Push(r); });
  ASSERT_TRUE(fs2->Connect(platform::Background()));
  ASSERT_TRUE(fs2->SendFrame("x"));
  // Waiting for the frame makes sure the server holds the connection it is about to drop.
  ASSERT_TRUE(server.WaitForMessages(1));
  server.Drop();  // the read pump ends: a remote disconnect
  EXPECT_EQ(remote2.PopFor(testkit::kWaitDeadline), true);
  fs2.reset();  // joins every task: no further callback can come
  EXPECT_EQ(remote2.Size(), 0u);
}

// The client's side of the handshake, driven through NoiseHandshake.
struct Client {
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<NoiseSocket> ns;
  // The handlers given to Finish hold their own references to the two queues, so they do not
  // depend on the Client object's lifetime.
  std::shared_ptr<platform::BoundedQueue<std::string>> received = std::make_shared<platform::BoundedQueue<std::string>>(16);
  std::shared_ptr<platform::BoundedQueue<bool>> disconnects = std::make_shared<platform::BoundedQueue<bool>>(4);
  std::string serverPayload;
};

// Reads frames directly, which works until Finish hands the queue to a NoiseSocket consumer; the
// deadline turns a silent server into an error.
platform::Result<std::string> nextFrame(FrameSocket& fs) {
  auto f = fs.Frames().Pop(platform::WithTimeout(platform::Background(), testkit::kWaitDeadline));
  if (!f) return platform::Fail("no frame from the server");
  return *f;
}

// Plays the client in the XX exchange: ephemeral key out; server's ephemeral key, sealed static
// key and sealed payload back; own sealed static key and payload out. Each hash and key step has
// to mirror the server's, as one missed or swapped step makes the next decryption fail.
platform::Status handshake(testkit::FakeE2EEServer& server, Client& c, const util::keys::KeyPair& noiseKey) {
  c.fs = newFrameSocket(server);
  if (auto st = c.fs->Connect(platform::Background()); !st) return st;
  NoiseHandshake hs;
  // The connection header is hashed here although the frame socket sends it, so both ends also
  // agree on those four bytes.
  hs.Start(NoiseStartPattern, ConnHeader);
  auto ephemeral = util::keys::NewKeyPair();
  hs.Authenticate(ephemeral->Pub);
  if (auto st = c.fs->SendFrame(ephemeral->Pub); !st) return st;
  auto hello = nextFrame(*c.fs);
  if (!hello) return platform::Fail(hello.error());
  // Smallest valid hello: 32 bytes of ephemeral key, 48 of sealed static key (32 plus a 16-byte
  // tag) and a 16-byte tag for an empty payload, 96 in all.
  if (hello->size() < 32 + 48 + 16) return platform::Fail("short server hello");
  const std::string serverEphemeral = hello->substr(0, 32);
  hs.Authenticate(serverEphemeral);
  if (auto st = hs.MixSharedSecretIntoKey(ephemeral->Priv, serverEphemeral); !st) return st;
  auto serverStatic = hs.Decrypt(hello->substr(32, 48));
  if (!serverStatic) return platform::Fail(serverStatic.error());
  if (*serverStatic != server.StaticPublicKey()) return platform::Fail("unexpected server key");
  if (auto st = hs.MixSharedSecretIntoKey(ephemeral->Priv, *serverStatic); !st) return st;
  auto payload = hs.Decrypt(hello->substr(80));
  if (!payload) return platform::Fail(payload.error());
  c.serverPayload = *payload;
  // Sealed under the key of the second mix, with nonce 1, since decrypting the payload took nonce
  // 0. The third mix must wait until this is done: the server needs the static key it contains to
  // compute that secret.
  std::string finish = hs.Encrypt(noiseKey.Pub);
  if (auto st = hs.MixSharedSecretIntoKey(noiseKey.Priv, serverEphemeral); !st) return st;
  finish += hs.Encrypt("client payload");
  if (auto st = c.fs->SendFrame(finish); !st) return st;
  auto received = c.received;
  auto disconnects = c.disconnects;
  auto ns = hs.Finish(
      c.fs, [received](const platform::Context&, std::string plain) { received->Push(std::move(plain)); },
      [disconnects](const platform::Context&, NoiseSocket&, bool remote) { disconnects->Push(remote); });
  if (!ns) return platform::Fail(ns.error());
  c.ns = *ns;
  return platform::Ok();
}

TEST(NoiseHandshake, StartAndCounters) {
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, "");
  // Even an empty header is hashed in, so the result is the pattern's SHA-256 and not the pattern
  // itself.
  EXPECT_EQ(platform::crypto::Sha256(std::string(NoiseStartPattern)), hs.Hash());
  hs.Start(NoiseStartPattern, ConnHeader);
  EXPECT_EQ(hs.Hash(), platform::crypto::Sha256(std::string(NoiseStartPattern) + std::string(ConnHeader)));
  EXPECT_EQ(hs.Salt(), std::string(NoiseStartPattern));
  NoiseHandshake other;
  other.Start("short pattern", "");
  EXPECT_EQ(other.Salt(), platform::crypto::Sha256("short pattern"));

  ASSERT_TRUE(hs.MixIntoKey("secret"));
  const std::string hashBefore = hs.Hash();
  auto keys = extractAndExpand(std::string(NoiseStartPattern), "secret");
  ASSERT_TRUE(keys);
  EXPECT_EQ(hs.Salt(), keys->first);
  // The first encryption after mixing uses nonce zero with the hash as associated data.
  const std::string c0 = hs.Encrypt("a");
  // Computes the expected ciphertext without NoiseHandshake: second derived half as key, nonce
  // zero, and the hash from before the call.
  EXPECT_EQ(c0, *platform::crypto::GcmSeal(keys->second, std::string(12, '\0'), "a", hashBefore));
  const std::string hashAfter = hs.Hash();
  EXPECT_EQ(hs.Counter(), 1u);
  EXPECT_EQ(generateIV(1), std::string("\0\0\0\0\0\0\0\0\0\0\0\x01", 12));
  // A failed decryption keeps the hash but advances the counter.
  EXPECT_FALSE(hs.Decrypt(std::string(20, 'x')));
  EXPECT_EQ(hs.Hash(), hashAfter);
  EXPECT_EQ(hs.Counter(), 2u);
}

TEST(NoiseSocket, RoundTripAgainstFakeServer) {
  testkit::FakeE2EEServer server;
  server.SetServerPayload("certificate chain");
  auto noiseKey = util::keys::NewKeyPair();
  Client c;
  ASSERT_TRUE(handshake(server, c, *noiseKey));
  EXPECT_EQ(c.serverPayload, "certificate chain");
  ASSERT_TRUE(server.WaitForHandshake());
  EXPECT_EQ(server.ClientIdentity()->first, noiseKey->Pub);
  EXPECT_EQ(server.ClientIdentity()->second, "client payload");

  ASSERT_TRUE(c.ns->SendFrame(platform::Background(), "first"));
  ASSERT_TRUE(c.ns->SendFrame(platform::Background(), "second"));
  // A finished send means the local write is done, not that the server has decrypted the frame.
  ASSERT_TRUE(server.WaitForFrames(2));
  EXPECT_EQ(server.Frames(), (std::vector<std::string>{"first", "second"}));

  server.SendFrame("down one");
  server.SendFrame("down two");
  EXPECT_EQ(c.received->PopFor(testkit::kWaitDeadline), "down one");
  EXPECT_EQ(c.received->PopFor(testkit::kWaitDeadline), "down two");

  // An ended context refuses the send before anything is encrypted.
  auto ended = platform::WithCancel(platform::Background());
  ended.Cancel();
  EXPECT_TRUE(platform::Is(c.ns->SendFrame(ended, "never").error(), platform::ErrCanceled));
  // Opens on the server only if the refused send spent no nonce: the first two frames took 0 and
  // 1, this one takes 2.
  ASSERT_TRUE(c.ns->SendFrame(platform::Background(), "third"));
  ASSERT_TRUE(server.WaitForFrames(3));
  EXPECT_EQ(server.Frames()[2], "third");

  // Frames handed over together go out in order, each under its own nonce,
  // between the single frames around them.
  ASSERT_TRUE(c.ns->SendFrames(platform::Background(), {"batch one", "batch two", "batch three"}));
  ASSERT_TRUE(c.ns->SendFrame(platform::Background(), "after"));
  // Three single frames, three from the batch and one after it: nonces 0 to 6.
  ASSERT_TRUE(server.WaitForFrames(7));
  EXPECT_EQ(server.Frames(), (std::vector<std::string>{"first", "second", "third", "batch one", "batch two",
                                                       "batch three", "after"}));
  EXPECT_TRUE(c.ns->SendFrames(platform::Background(), {}));
  EXPECT_TRUE(platform::Is(c.ns->SendFrames(ended, {"never"}).error(), platform::ErrCanceled));
  EXPECT_EQ(server.DecryptFailures(), 0);
}

TEST(NoiseSocket, TamperedFrameIsRefused) {
  testkit::FakeE2EEServer server;
  auto noiseKey = util::keys::NewKeyPair();
  Client c;
  ASSERT_TRUE(handshake(server, c, *noiseKey));
  ASSERT_TRUE(server.WaitForHandshake());

  // A frame changed on the way is dropped; its nonce is spent, so the next
  // frame opens with the next nonce and the connection stays.
  server.SendFrame("changed", /*tamper=*/true);
  server.SendFrame("kept");
  // The first value to arrive is the second frame, so the changed one did not reach the handler.
  EXPECT_EQ(c.received->PopFor(testkit::kWaitDeadline), "kept");
  EXPECT_TRUE(c.ns->IsConnected());

  // The server refuses bytes that were not sealed with the client's key.
  ASSERT_TRUE(c.fs->SendFrame(std::string(30, 'q')));
  // Sent past the NoiseSocket: framed correctly, but unsealed, so the server counts a failure.
  ASSERT_TRUE(server.WaitForDecryptFailures(1));
  EXPECT_TRUE(server.Frames().empty());
}

TEST(NoiseSocket, StopAndRemoteDisconnect) {
  testkit::FakeE2EEServer server;
  auto noiseKey = util::keys::NewKeyPair();
  {
    Client c;
    ASSERT_TRUE(handshake(server, c, *noiseKey));
    c.ns->Stop(true);
    c.ns->Stop(true);
    ASSERT_TRUE(server.WaitForClientClose());
    EXPECT_EQ(server.ClientCloseCode(), 1000);
    // The NoiseSocket shares ownership of the frame socket, so it goes first; otherwise the reset
    // below would not destroy it.
    c.ns.reset();
    c.fs.reset();  // joins the frame socket's tasks
    EXPECT_EQ(c.disconnects->Size(), 0u);  // a stopped socket does not report
  }
  {
    Client c;
    ASSERT_TRUE(handshake(server, c, *noiseKey));
    ASSERT_TRUE(server.WaitForHandshake());
    server.Drop();
    // The dropped connection fails the pump's read, which leads to Close(0) and a remote report.
    EXPECT_EQ(c.disconnects->PopFor(testkit::kWaitDeadline), true);
    EXPECT_FALSE(c.ns->IsConnected());
  }
}

}  // namespace
}  // namespace kolvanic::socket
