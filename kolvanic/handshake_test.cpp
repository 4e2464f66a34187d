/*
 * Tests the certificate check on its own and then the whole handshake against a fake server.
 * TestChain signs chains under a root made for the test, with hooks to alter fields before signing
 * or the finished message after it, while ForgedChain builds chains for small-order keys without
 * signing. The HandshakeTest fixture gives the server such a chain, dials it and runs doHandshake
 * with the matching root and a fake clock. The failure tests look at both ends: the error text on
 * the client and what the server received.
 */
#include "kolvanic/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "kolvanic/proto/oxCert/OXCert.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_e2ee_server.h"
#include "testkit/forged_signature.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using namespace std::chrono_literals;
using OXWebProtobufsOx6::ClientPayload;
using Details = OXCert::CertChain::NoiseCertificate::Details;
using Clock = std::chrono::system_clock;

// Lies between the default bounds of CertFields, 1'600'000'000 and 1'800'000'000, so a chain is
// valid in time unless a case moves a bound.
const Clock::time_point kNow = Clock::time_point(1'700'000'000s);

// The contents of one certificate before encoding. An empty optional leaves the field out of the
// message altogether, which is not the same as writing a 0.
struct CertFields {
  uint32_t serial = 0;
  uint32_t issuerSerial = 0;
  std::string key;
  std::optional<uint64_t> notBefore = 1'600'000'000;
  std::optional<uint64_t> notAfter = 1'800'000'000;
};

std::string Encode(const CertFields& s) {
  Details d;
  d.set_serial(s.serial);
  d.set_issuerserial(s.issuerSerial);
  d.set_key(s.key);
  if (s.notBefore) d.set_notbefore(*s.notBefore);
  if (s.notAfter) d.set_notafter(*s.notAfter);
  return d.SerializeAsString();
}

// A test root, and a chain for a server static key that it signs.
class TestChain {
 public:
  // Both pairs are new for each TestChain, so a chain built by one doesn't verify under the root
  // of another.
  TestChain() : root_(util::keys::NewKeyPair()), inter_(util::keys::NewKeyPair()) {}

  // Serial 7 is what Build gives the intermediate as its issuer; the two must stay equal.
  CertRoot Root() const { return CertRoot{root_->Pub, 7}; }

  // Builds an encoded chain for `serverStatic`. `change` edits the fields before they are signed,
  // so the signatures still match and a later check has to catch the fault. `after` edits the
  // finished message, for missing or replaced signatures.
  std::string Build(const std::string& serverStatic, std::function<void(CertFields&, CertFields&)> change = {},
                    std::function<void(OXCert::CertChain&)> after = {}) const {
    // The serials link up as 7, 8, 9: the root's 7 issues the intermediate 8, which issues the
    // leaf 9.
    CertFields inter{8, 7, inter_->Pub};
    CertFields leaf{9, 8, serverStatic};
    if (change) change(inter, leaf);
    OXCert::CertChain chain;
    // The encoded bytes are kept and used both as details and as the signed text, because the
    // signature covers exactly these bytes.
    const std::string id = Encode(inter);
    const std::string ld = Encode(leaf);
    chain.mutable_intermediate()->set_details(id);
    chain.mutable_intermediate()->set_signature(util::keys::CurveSign(root_->Priv, id));
    chain.mutable_leaf()->set_details(ld);
    // Signed with inter_ even when `change` gave the intermediate another key; such a case has to
    // replace this signature in `after`.
    chain.mutable_leaf()->set_signature(util::keys::CurveSign(inter_->Priv, ld));
    if (after) after(chain);
    return chain.SerializeAsString();
  }

 private:
  std::shared_ptr<util::keys::KeyPair> root_;
  std::shared_ptr<util::keys::KeyPair> inter_;
};

// A chain made without any private key: the intermediate's signature is forged
// for `rootKey` and, when `interKey` is of small order too, the leaf's for it.
std::string ForgedChain(const std::string& rootKey, const std::string& interKey, const std::string& serverStatic) {
  // Issuer serial 0 matches the roots with serial 0 that these chains are tried under, so the
  // serials give no reason to refuse them.
  const std::string id = Encode(CertFields{8, 0, interKey});
  const std::string ld = Encode(CertFields{9, 8, serverStatic});
  OXCert::CertChain chain;
  chain.mutable_intermediate()->set_details(id);
  chain.mutable_intermediate()->set_signature(testkit::ForgeSmallOrderSignature(rootKey, id));
  chain.mutable_leaf()->set_details(ld);
  chain.mutable_leaf()->set_signature(testkit::ForgeSmallOrderSignature(interKey, ld));
  return chain.SerializeAsString();
}

// Breaks one link at a time in a chain that is otherwise valid, so each error text can come only
// from the check it names. The "valid" case shows that the unbroken chain passes.
TEST(VerifyServerCert, ChecksEveryLinkOfTheChain) {
  TestChain t;
  const std::string serverStatic = util::keys::NewKeyPair()->Pub;
  // The root is part of the case because some faults lie there: another key under the same serial,
  // or the same key with serial 6 where the chain says 7.
  struct Case {
    std::string name;
    std::string chain;
    std::string want;  // empty: success; else the error text's beginning
    CertRoot root;
  } cases[] = {
      {"valid", t.Build(serverStatic), "", t.Root()},
      {"garbage", "\xff\xff", "failed to unmarshal noise certificate: ", t.Root()},
      {"no leaf signature", t.Build(serverStatic, {}, [](auto& c) { c.mutable_leaf()->clear_signature(); }),
       "missing parts of noise certificate", t.Root()},
      {"short intermediate signature",
       t.Build(serverStatic, {}, [](auto& c) { c.mutable_intermediate()->set_signature(std::string(63, 's')); }),
       "unexpected length of intermediate cert signature 63 (expected 64)", t.Root()},
      {"another root", t.Build(serverStatic), "failed to verify intermediate cert signature",
       CertRoot{util::keys::NewKeyPair()->Pub, 7}},
      {"issuer serial", t.Build(serverStatic), "unexpected intermediate issuer serial 7 (expected 6)",
       CertRoot{t.Root().Key, 6}},
      {"leaf issuer", t.Build(serverStatic, [](CertFields&, CertFields& l) { l.issuerSerial = 3; }),
       "unexpected leaf issuer serial 3 (expected 8)", t.Root()},
      {"leaf key", t.Build(util::keys::NewKeyPair()->Pub), "cert key doesn't match decrypted static", t.Root()},
      {"expired leaf", t.Build(serverStatic, [](CertFields&, CertFields& l) { l.notAfter = 1'650'000'000; }),
       "leaf cert cert certificate expired (current time ", t.Root()},
      {"leaf without end", t.Build(serverStatic, [](CertFields&, CertFields& l) { l.notAfter.reset(); }),
       "leaf cert cert certificate expired", t.Root()},
      {"intermediate not yet valid",
       t.Build(serverStatic, [](CertFields& i, CertFields&) { i.notBefore = 1'750'000'000; }),
       "intermediate cert certificate not valid yet (current time ", t.Root()},
  };
  for (const auto& c : cases) {
    auto st = verifyServerCert(c.chain, serverStatic, c.root, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      // Only the beginning is compared, since the validity errors go on with times printed in the
      // local zone.
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << c.name << ": " << st.error().Text();
    }
  }
}

// 2286-01-01 and 2290-01-01 in Unix seconds: past the nanosecond range of a time point.
constexpr uint64_t k2286 = 9'972'028'800;
// As nanoseconds the two would be about 9.97e18 and 1.01e19, while a signed 64-bit count ends near
// 9.22e18. A comparison in nanoseconds would overflow and could take a far end for a past one.
constexpr uint64_t k2290 = 10'098'259'200;

// Covers both directions: a far end must not look expired, and a far start must not look as if it
// had passed. The largest uint64_t as an end also checks that the comparison stays unsigned.
TEST(VerifyServerCert, ValidityTimesFarInTheFuture) {
  TestChain t;
  const std::string key = util::keys::NewKeyPair()->Pub;
  struct Case {
    std::string name;
    std::function<void(CertFields&, CertFields&)> change;
    std::string want;  // empty: success; else the error text's beginning
  } cases[] = {
      {"leaf valid until 2286", [](CertFields&, CertFields& l) { l.notAfter = k2286; }, ""},
      {"intermediate valid until 2286", [](CertFields& i, CertFields&) { i.notAfter = k2286; }, ""},
      {"leaf valid from 2286",
       [](CertFields&, CertFields& l) {
         // The end moves along with the start, so the window keeps its order and only the start is
         // at fault.
         l.notBefore = k2286;
         l.notAfter = k2290;
       },
       "leaf cert cert certificate not valid yet (current time "},
      {"intermediate valid from 2286",
       [](CertFields& i, CertFields&) {
         i.notBefore = k2286;
         i.notAfter = k2290;
       },
       "intermediate cert certificate not valid yet (current time "},
      {"leaf valid until the last second",
       [](CertFields&, CertFields& l) { l.notAfter = std::numeric_limits<uint64_t>::max(); }, ""},
  };
  for (const auto& c : cases) {
    auto st = verifyServerCert(t.Build(key, c.change), key, t.Root(), kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << c.name << ": " << st.error().Text();
    }
  }
}

// Puts small-order keys at each level of the chain: the root, the intermediate and the leaf. For
// the first two the signature check must refuse, and for the leaf the separate test of its key.
TEST(VerifyServerCert, RefusesChainsMadeForSmallOrderKeys) {
  TestChain t;
  const auto& small = testkit::SmallOrderCurveKeys();
  const std::string zero(32, '\0');
  const std::string key = util::keys::NewKeyPair()->Pub;
  struct Case {
    std::string name;
    // serverStatic is given per case because the leaf case needs it equal to the leaf's key;
    // otherwise the comparison of the two would refuse the chain before the small-order test is
    // reached.
    std::string chain;
    std::string serverStatic;
    CertRoot root;
    std::string want;
  } cases[] = {
      {"all-zero root", ForgedChain(zero, zero, key), key, CertRoot{zero, 0},
       "failed to verify intermediate cert signature"},
      {"order-8 root", ForgedChain(small[2], small[2], key), key, CertRoot{small[2], 0},
       "failed to verify intermediate cert signature"},
      {"all-zero intermediate key",
       t.Build(key, [&](CertFields& i, CertFields&) { i.key = zero; },
               [&](OXCert::CertChain& c) {
                 // The intermediate now names a key that inter_ doesn't match, so the leaf gets a
                 // signature made for that key. The intermediate is still properly signed by the
                 // test root, so the refusal comes from the leaf's signature.
                 c.mutable_leaf()->set_signature(testkit::ForgeSmallOrderSignature(zero, c.leaf().details()));
               }),
       key, t.Root(), "failed to verify intermediate cert signature"},
      {"small-order leaf key", t.Build(zero), zero, t.Root(), "leaf cert key is of small order"},
  };
  for (const auto& c : cases) {
    auto st = verifyServerCert(c.chain, c.serverStatic, c.root, kNow);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

// Length and order are tested apart: 31 bytes fail by length alone, while the order-8 key has the
// full length and fails by its order.
TEST(CertRootCheck, RefusesMissingAndSmallOrderRoots) {
  struct Case {
    std::string name;
    std::string key;
    bool usable;
  } cases[] = {
      {"empty", "", false},
      {"short", std::string(31, 'k'), false},
      {"all zero", std::string(32, '\0'), false},
      {"order 8", testkit::SmallOrderCurveKeys()[2], false},
      {"a real key", util::keys::NewKeyPair()->Pub, true},
  };
  for (const auto& c : cases) {
    auto st = checkCertRoot(CertRoot{c.key, 1});
    EXPECT_EQ(st.has_value(), c.usable) << c.name;
    if (!st) {
      // Compared by identity with the sentinel and not by text, since callers tell this error
      // apart from others that way.
      EXPECT_TRUE(platform::Is(st.error(), ErrNoCertRoot)) << c.name;
    }
  }
}

TEST(VerifyServerCert, DefaultRootRefusesEveryChain) {
  TestChain t;
  const std::string key = util::keys::NewKeyPair()->Pub;
  // The chain is signed by a root key made in this run, so the configured root can't have signed
  // it. The signature is checked before the issuer serial, so the error is the same whatever
  // serial the build was given.
  auto st = verifyServerCert(t.Build(key), key, DefaultCertRoot(), kNow);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "failed to verify intermediate cert signature");
}

// Sets up a server with a valid chain and a client that trusts its root; a test then changes one
// side before it calls Dial and Run. Run uses settings_ as it stands at that moment, so changes to
// the root must come first.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.UseHandshakeRecords(true);
    // The chain must name the server's own static key, or the handshake ends at the comparison
    // with the decrypted one.
    server_.SetServerPayload(chain_.Build(server_.StaticPublicKey()));
    settings_.Root = chain_.Root();
    // Drives both the wait for the answer and the certificate dates, so neither depends on the
    // real time.
    settings_.Clock = clock_;
  }

  std::shared_ptr<socket::FrameSocket> Dial() {
    auto fs = std::make_shared<socket::FrameSocket>(util::log::Noop());
    fs->URL = server_.URL();
    // The fake server's certificate comes from the test CA, so that CA is given in place of the
    // system's roots.
    fs->HTTPClient.TLS.system_roots = false;
    fs->HTTPClient.TLS.ca_pem = testkit::TestCerts().ca_pem;
    auto st = fs->Connect(platform::Background());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // the socket.
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return fs;
  }

  platform::Result<std::shared_ptr<socket::NoiseSocket>> Run(const std::shared_ptr<socket::FrameSocket>& fs,
                                                             PayloadSource payload,
                                                             const platform::Context& ctx = platform::Background()) {
    // The ephemeral pair is new for each attempt, while noiseKey_ stays the same so that a test
    // can compare it with the identity the server saw.
    return doHandshake(
        ctx, fs, *util::keys::NewKeyPair(), *noiseKey_, payload,
        [this](const platform::Context&, std::string plain) { received_.Push(std::move(plain)); },
        [](const platform::Context&, socket::NoiseSocket&, bool) {}, settings_);
  }

  static PayloadSource Login() {
    return [] {
      auto p = std::make_shared<ClientPayload>();
      p->set_username(123);
      p->set_device(4);
      return p;
    };
  }

  testkit::FakeE2EEServer server_;
  TestChain chain_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>(kNow, false);
  HandshakeSettings settings_;
  std::shared_ptr<util::keys::KeyPair> noiseKey_ = util::keys::NewKeyPair();
  platform::BoundedQueue<std::string> received_{16};
};

TEST_F(HandshakeTest, FullHandshakeCarriesTheLoginPayload) {
  auto fs = Dial();
  auto ns = Run(fs, Login());
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  // doHandshake returns once the finish message is sent and doesn't wait for a reply, so the
  // server may still be working on it.
  ASSERT_TRUE(server_.WaitForHandshake());
  EXPECT_EQ(server_.HandshakeError(), "");
  const auto identity = server_.ClientIdentity();
  ASSERT_TRUE(identity.has_value());
  // The first half is the client's static key and the second the payload bytes. Both were sent
  // encrypted, so a match shows that the two sides reached the same keys.
  EXPECT_EQ(identity->first, noiseKey_->Pub);
  ClientPayload seen;
  ASSERT_TRUE(seen.ParseFromString(identity->second));
  EXPECT_EQ(seen.username(), 123u);
  EXPECT_EQ(seen.device(), 4u);

  // Only the first message carries the connection header.
  const auto raw = server_.RawMessages();
  ASSERT_GE(raw.size(), 2u);
  EXPECT_TRUE(raw[0].starts_with(socket::ConnHeader));
  EXPECT_FALSE(raw[1].starts_with(socket::ConnHeader));

  // The Noise socket carries frames both ways.
  ASSERT_TRUE((*ns)->SendFrame(platform::Background(), "up").has_value());
  ASSERT_TRUE(server_.WaitForFrames(1));
  EXPECT_EQ(server_.Frames()[0], "up");
  server_.SendFrame("down");
  // The handler runs when the frame arrives, so the test waits on the queue and doesn't expect the
  // frame at once.
  EXPECT_EQ(received_.PopFor(testkit::kWaitDeadline), "down");
  (*ns)->Stop(true);
}

// The same faults as in the tests of verifyServerCert, now through the whole handshake: the error
// gains its outer prefix and the login payload must stay unsent.
TEST_F(HandshakeTest, CertificateFaultsEndTheAttempt) {
  struct Case {
    std::string name;
    std::string chain;
    std::string want;
  } cases[] = {
      {"expired leaf", chain_.Build(server_.StaticPublicKey(), [](CertFields&, CertFields& l) { l.notAfter = 1; }),
       "failed to verify server cert: leaf cert cert certificate expired (current time "},
      {"other static key", chain_.Build(util::keys::NewKeyPair()->Pub),
       "failed to verify server cert: cert key doesn't match decrypted static"},
  };
  for (const auto& c : cases) {
    server_.SetServerPayload(c.chain);
    // Each case dials anew, since a failed handshake leaves its socket halfway through the
    // exchange.
    auto fs = Dial();
    auto ns = Run(fs, Login());
    ASSERT_FALSE(ns.has_value()) << c.name;
    EXPECT_TRUE(ns.error().Text().starts_with(c.want)) << c.name << ": " << ns.error().Text();
    // Nothing after the hello: the client finish was never sent.
    fs->Close(0);
    // After the disconnect no more frames can arrive on this connection, so the count below is
    // final and the single frame is the hello.
    ASSERT_TRUE(server_.WaitForDisconnect());
    EXPECT_EQ(server_.RawFrames().size(), 1u) << c.name;
    EXPECT_FALSE(server_.ClientIdentity().has_value()) << c.name;
  }
}

// A server that presents a chain forged for an all-zero root never gets the
// login payload from a handshake run under that root.
TEST_F(HandshakeTest, ForgedChainUnderAnAllZeroRootIsRefused) {
  const std::string zero(32, '\0');
  // doHandshake itself doesn't call checkCertRoot, so the root gets as far as the chain check, and
  // that check has to refuse it.
  settings_.Root = CertRoot{zero, 0};
  server_.SetServerPayload(ForgedChain(zero, zero, server_.StaticPublicKey()));
  auto fs = Dial();
  auto ns = Run(fs, Login());
  ASSERT_FALSE(ns.has_value());
  EXPECT_EQ(ns.error().Text(), "failed to verify server cert: failed to verify intermediate cert signature");
  fs->Close(0);
  ASSERT_TRUE(server_.WaitForDisconnect());
  EXPECT_EQ(server_.RawFrames().size(), 1u);
  EXPECT_FALSE(server_.ClientIdentity().has_value());
  EXPECT_EQ(server_.Handshakes(), 0);
}

TEST_F(HandshakeTest, NoPayloadStopsAfterTheHellos) {
  auto fs = Dial();
  // The server's certificate is good here, so the handshake reaches the payload source; the null
  // it returns ends the attempt before the finish message is built.
  auto ns = Run(fs, [] { return std::shared_ptr<ClientPayload>(); });
  ASSERT_FALSE(ns.has_value());
  EXPECT_EQ(ns.error().Text(), "got nil client payload");
  fs->Close(0);
  ASSERT_TRUE(server_.WaitForDisconnect());
  EXPECT_EQ(server_.RawFrames().size(), 1u);
}

TEST_F(HandshakeTest, SilentServerTimesOutAfterTwentySeconds) {
  server_.SetSilent(true);
  auto fs = Dial();
  std::atomic<bool> done{false};
  // Empty until the attempt has stored its outcome, which lets the test tell an attempt without a
  // result from a failed one.
  std::optional<platform::Result<std::shared_ptr<socket::NoiseSocket>>> result;
  auto ctx = platform::WithCancel(platform::Background());
  std::thread attempt([&] {
    result = Run(fs, Login(), ctx);
    // Set after result is written: a thread that reads true from this atomic also sees the
    // finished result.
    done = true;
  });
  // On every way out the attempt ends: a failing test cancels it.
  struct Join {
    std::thread& t;
    platform::Context& ctx;
    ~Join() {
      // The cancel must come before the join. The attempt may be waiting on the fake clock, which
      // nobody advances any more, and would never end by itself.
      ctx.Cancel();
      t.join();
    }
  } join{attempt, ctx};
  ASSERT_TRUE(server_.WaitForMessages(1));
  // The clock may move only once the attempt waits on it. Time advanced before that wouldn't count
  // towards the time-out, and the total below would exceed twenty seconds.
  ASSERT_TRUE(testkit::WaitForClockWaiters(*clock_));
  // Time moves a second at a time until the attempt gives up.
  const auto advanced = testkit::AdvanceUntil(*clock_, [&] { return done.load(); }, 1s, 120s);
  ASSERT_TRUE(testkit::WaitUntil([&] { return done.load(); }, "the attempt ended"));
  // One-second steps make the total exact: giving up a step early would show as 19 seconds, a step
  // late as 21.
  EXPECT_EQ(advanced, HandshakeResponseTimeout);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // ctx hasn't been cancelled yet, so doHandshake reports the time-out and not the context's
  // error.
  EXPECT_EQ(result->error().Text(), "timed out waiting for handshake response");
  fs->Close(0);
}

}  // namespace
}  // namespace kolvanic
