/*
 * Decrypts real Signal messages with a client whose keys live in an SQL store, against peers that
 * hold keys of their own. The usual path is that a peer starts a session from a bundle of the
 * client's device, encrypts a node, and the client decrypts it through ClientTestPeer; the tests
 * then look at the plaintext, the error chain and what is left in the store. A peer sends pre-key
 * messages until it has read an answer, so tests that need normal messages first make one round
 * trip.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kolvanic/internals.h"
#include "kolvanic/signal/errors.h"
#include "kolvanic/testing/key_store_client.h"
#include "kolvanic/testing/signal_peer.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using binary::Node;
using store::sqlstore::testing::Zdr;
using testing::SignalPeer;

const platform::Context bg = platform::Background();
// One fixed server timestamp for all decryptions here, so that no result depends on the real
// clock.
const types::Time ts = types::Time(std::chrono::seconds(1'700'000'100));

class DecryptTest : public testing::KeyStoreClientTest {
 protected:
  // Two calls with the same user and device give the same address with different keys, which is
  // how the tests play a reinstalled device or a forger. EXPECT is used since ASSERT cannot return
  // from a function with a result; a failure gives null.
  std::unique_ptr<SignalPeer> Peer(const std::string& user, uint16_t device = 1) {
    auto p = SignalPeer::New(Zdr(user, device));
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // `peer` starts a session from a fresh bundle of the client's device.
  void StartSessionWithClient(SignalPeer& peer, uint32_t* preKeyID = nullptr) {
    auto bundle = testing::BundleOf(*device_, preKeyID);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().Text();
    auto st = peer.StartSession(Self(), bundle->get());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // With pad set to false the text goes in as it is, which lets a test send broken padding or a
  // version 3 message.
  Node Encrypt(SignalPeer& peer, const std::string& text, int version = 2, bool pad = true) {
    auto n = peer.EncryptDM(Self(), text, version, pad);
    EXPECT_TRUE(n.has_value()) << n.error().Text();
    return n.value_or(Node{});
  }

  // Takes the pre-key flag from the child's type and gives only the plaintext. Tests that need
  // IdentityChanged call decryptDM directly.
  platform::Result<std::string> DM(const Node& child, const types::JID& from) {
    auto r = ClientTestPeer(*client_).decryptDM(bg, child, from, child.AttrGetter().OptionalString("type") == "pkmsg", ts);
    if (!r) return platform::Fail(r.error());
    return r->Plaintext;
  }

  platform::Result<std::string> Group(const Node& child, const types::JID& from, const types::JID& chat) {
    auto r = ClientTestPeer(*client_).decryptGroupMsg(bg, child, from, chat, ts);
    if (!r) return platform::Fail(r.error());
    return r->Plaintext;
  }

  bool HasSession(const types::JID& peer) {
    auto has = device_->Sessions()->HasSession(bg, peer.SignalAddress().String());
    EXPECT_TRUE(has.has_value());
    return has.value_or(false);
  }

  // Adds the comparison as 0 or 1, so only implicit changes for this very JID count.
  size_t ImplicitIdentityChanges(const types::JID& jid) {
    size_t n = 0;
    for (const auto& e : Events()) {
      if (const auto* c = std::get_if<events::IdentityChange>(&e)) n += c->JID == jid && c->Implicit;
    }
    return n;
  }
};

TEST_F(DecryptTest, PreKeyMessageThenNormalMessagesBothWays) {
  auto peer = Peer("200");
  StartSessionWithClient(*peer);
  auto first = Encrypt(*peer, "hello");
  // The peer has no answer from the client yet, so its first message must still carry the pre-key
  // part.
  ASSERT_EQ(first.AttrGetter().OptionalString("type"), "pkmsg");
  auto got = DM(first, peer->JID());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "hello");
  EXPECT_TRUE(HasSession(peer->JID()));

  // The client's device answers through its own store; the peer reads it and
  // from then on sends normal messages.
  auto reply = SignalPeer::Over(device_)->EncryptDM(peer->JID(), "hi back");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  auto back = peer->DecryptDM(Self(), *reply);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, "hi back");

  for (const std::string text : {"one", "two", "three"}) {
    auto child = Encrypt(*peer, text);
    // Having read the client's reply, the peer no longer sends the pre-key part; this exercises
    // the normal branch of DecryptDM.
    ASSERT_EQ(child.AttrGetter().OptionalString("type"), "msg");
    auto plain = DM(child, peer->JID());
    ASSERT_TRUE(plain.has_value()) << plain.error().Text();
    EXPECT_EQ(*plain, text);
  }
}

TEST_F(DecryptTest, StatelessPreKeyMessageKeepsNoSessionButUsesThePreKey) {
  auto peer = Peer("200");
  uint32_t preKeyID = 0;
  StartSessionWithClient(*peer, &preKeyID);
  auto child = Encrypt(*peer, "no state");
  child.Attrs["state"] = std::string("false");
  // Makes sure that the pre-key exists beforehand; without this its absence below would prove
  // nothing.
  ASSERT_TRUE(device_->PreKeys()->GetPreKey(bg, preKeyID).value_or(nullptr));

  auto got = DM(child, peer->JID());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "no state");
  EXPECT_FALSE(HasSession(peer->JID()));
  // Counts the whole table, so a session saved under some other address would show as well.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kolvanic_sessions"), 0);
  // The one-time pre-key is used up and the peer's identity is stored.
  auto pre = device_->PreKeys()->GetPreKey(bg, preKeyID);
  // The lookup must succeed and yield null: a store error would otherwise pass for a used-up key.
  ASSERT_TRUE(pre.has_value());
  EXPECT_FALSE(*pre);
  auto trusted = device_->Identities()->IsTrustedIdentity(bg, peer->JID().SignalAddress().String(),
                                                          peer->Device()->IdentityKey->Pub);
  EXPECT_TRUE(trusted.value_or(false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kolvanic_identity_keys"), 1);

  // The same message without the flag does keep its session.
  auto again = Peer("300");
  StartSessionWithClient(*again);
  auto stateful = Encrypt(*again, "state");
  ASSERT_TRUE(DM(stateful, again->JID()).has_value());
  EXPECT_TRUE(HasSession(again->JID()));
}

// Sends a first message, then one from new keys at the same address, with automatic trust on and
// off. Calls decryptDM directly because the DM helper drops the IdentityChanged flag.
TEST_F(DecryptTest, ChangedIdentity) {
  for (bool autoTrust : {true, false}) {
    SCOPED_TRACE(autoTrust ? "auto trust" : "no auto trust");
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.AutoTrustIdentity = autoTrust; });
    // Separate users keep the second round from meeting the identity that the first one stored.
    const std::string user = autoTrust ? "400" : "500";
    auto before = Peer(user);
    StartSessionWithClient(*before);
    auto first = ClientTestPeer(*client_).decryptDM(bg, Encrypt(*before, "first"), before->JID(), true, ts);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_FALSE(first->IdentityChanged);  // a first contact

    // The same address with new keys: a reinstalled device.
    auto after = Peer(user);
    // The new keys need their own session from a fresh bundle, so the second message is again a
    // pre-key message, the only kind that can bring a new identity.
    StartSessionWithClient(*after);
    auto got = ClientTestPeer(*client_).decryptDM(bg, Encrypt(*after, "second"), after->JID(), true, ts);
    if (autoTrust) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Plaintext, "second");
      EXPECT_TRUE(got->IdentityChanged);
      auto trusted = device_->Identities()->IsTrustedIdentity(bg, after->JID().SignalAddress().String(),
                                                              after->Device()->IdentityKey->Pub);
      EXPECT_TRUE(trusted.value_or(false));
    } else {
      ASSERT_FALSE(got.has_value());
      // The sentinel has to be found through the wrapping prefix, as callers recognise this
      // failure by it and not by its text.
      EXPECT_TRUE(platform::Is(got.error(), signal::ErrUntrustedIdentity)) << got.error().Text();
      EXPECT_EQ(got.error().Text(), "failed to decrypt prekey message: untrusted identity");
    }
    // The decryption reports the change; the intake dispatches it (ReceiveTest).
    client_.reset();  // joins its tasks: no event can still be on its way
    EXPECT_EQ(ImplicitIdentityChanges(after->JID()), 0u);
  }
}

// A pre-key message under a new identity whose MAC is broken: its decryption
// fails after the stored identity was set aside for the retry, and neither
// the identity nor the working session may change for it.
TEST_F(DecryptTest, AForgedPreKeyMessageChangesNeitherIdentityNorSession) {
  // Both settings are tried because the rollback must hold whether or not the event buffer is in
  // use.
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    MakeClient();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = buffered; });
    const std::string user = buffered ? "610" : "600";
    auto real = Peer(user);
    StartSessionWithClient(*real);
    ASSERT_TRUE(DM(Encrypt(*real, "hello"), real->JID()).has_value());
    const std::string address = real->JID().SignalAddress().String();
    // A copy of the stored session from before the forgery, compared as a whole afterwards; even a
    // partly advanced session would differ.
    const auto sessionBefore = device_->Sessions()->GetSession(bg, address);
    // The outer value says that the lookup worked, the inner one that a session is there; the
    // comparison below needs both.
    ASSERT_TRUE(sessionBefore.has_value() && sessionBefore->has_value());

    auto forger = Peer(user);
    StartSessionWithClient(*forger);
    // The forger shares the real peer's address, so its message is tried against the identity and
    // session stored for that peer.
    auto forged = DM(testing::WithBrokenMAC(Encrypt(*forger, "take over")), real->JID());
    ASSERT_FALSE(forged.has_value());

    auto trusted = device_->Identities()->IsTrustedIdentity(bg, address, real->Device()->IdentityKey->Pub);
    EXPECT_TRUE(trusted.value_or(false));
    EXPECT_EQ(device_->Sessions()->GetSession(bg, address).value_or(std::nullopt), *sessionBefore);
    // The real peer's next message still decrypts.
    auto next = DM(Encrypt(*real, "still me"), real->JID());
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(*next, "still me");
  }
}

// Buffered decryptions of a peer's messages beside encryptions to the same
// peer on another thread: both take the key store before the library, so
// neither waits for the other for ever, and each keeps the session whole:
// the peer reads every encryption in order afterwards.
TEST_F(DecryptTest, BufferedDecryptionsBesideEncryptionsKeepTheSession) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = true; });
  auto peer = Peer("700");
  StartSessionWithClient(*peer);
  ASSERT_TRUE(DM(Encrypt(*peer, "hello"), peer->JID()).has_value());
  // The round trip lets the peer go over to normal messages, so the incoming ones below all work
  // on the one session that the encryptions use too.
  auto reply = SignalPeer::Over(device_)->EncryptDM(peer->JID(), "ack");
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(peer->DecryptDM(Self(), *reply).has_value());
  constexpr int kEach = 100;
  std::vector<Node> incoming;
  // All incoming messages are made here, before the threads start, so that the peer itself is used
  // by one thread at a time and only the client is shared.
  for (int i = 0; i < kEach; ++i) incoming.push_back(Encrypt(*peer, "in " + std::to_string(i)));

  // Each list is filled by one thread and read only after both joins, so neither needs a lock.
  std::vector<platform::Result<std::pair<std::string, bool>>> sent;
  std::vector<platform::Result<std::string>> got;
  // Counts finished threads, so that the wait below can give up on a deadlock, which a join could
  // not.
  std::atomic<int> finished = 0;
  std::thread encrypting([&] {
    for (int i = 0; i < kEach; ++i) {
      sent.push_back(ClientTestPeer(*client_).signalEncrypt(bg, peer->JID(), nullptr, "out " + std::to_string(i), nullptr));
    }
    ++finished;
  });
  std::thread decrypting([&] {
    // Decrypts in the order of encryption, and the checks below expect each text at its own index.
    for (int i = 0; i < kEach; ++i) got.push_back(DM(incoming[i], peer->JID()));
    ++finished;
  });
  if (!testkit::WaitUntil([&] { return finished == 2; }, "the decryptions and the encryptions all returned")) {
    // Threads that wait for each other's locks cannot be joined.
    std::fprintf(stderr, "the decryptions and the encryptions wait for each other\n");
    std::abort();
  }
  encrypting.join();
  decrypting.join();
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(got[i].has_value()) << i << ": " << got[i].error().Text();
    EXPECT_EQ(*got[i], "in " + std::to_string(i));
  }
  // Guards the indexing in the loop that follows.
  ASSERT_EQ(sent.size(), size_t(kEach));
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(sent[i].has_value()) << i << ": " << sent[i].error().Text();
    // The second member of the pair tells whether a pre-key message came out and so picks the
    // type. The texts were encrypted without padding, hence version 3, whose plaintext is not
    // unpadded.
    const Node enc{"enc", {{"type", std::string(sent[i]->second ? "pkmsg" : "msg")}, {"v", std::string("3")}},
                   binary::Bytes{sent[i]->first}};
    // A session state overwritten by the other thread would make two encryptions share a counter,
    // and one of these reads would then fail.
    auto read = peer->DecryptDM(Self(), enc);
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().Text();
    EXPECT_EQ(*read, "out " + std::to_string(i));
  }
}

// The round trip at the start is needed to get a normal message, as the error prefix checked at
// the end belongs to that branch.
TEST_F(DecryptTest, ReplayedNormalMessageIsAnOldCounter) {
  auto peer = Peer("200");
  StartSessionWithClient(*peer);
  ASSERT_TRUE(DM(Encrypt(*peer, "hello"), peer->JID()).has_value());
  auto reply = SignalPeer::Over(device_)->EncryptDM(peer->JID(), "ack");
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(peer->DecryptDM(Self(), *reply).has_value());

  auto child = Encrypt(*peer, "once");
  ASSERT_EQ(child.AttrGetter().OptionalString("type"), "msg");
  ASSERT_TRUE(DM(child, peer->JID()).has_value());
  // The first decryption used up the key for this message, so the same bytes now meet a counter
  // that the session has already passed.
  auto replay = DM(child, peer->JID());
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(platform::Is(replay.error(), signal::ErrOldCounter)) << replay.error().Text();
  EXPECT_EQ(replay.error().Text(), "failed to decrypt normal message: received message with old counter");
}

TEST_F(DecryptTest, GroupMessageNeedsTheDistributionFirst) {
  auto peer = Peer("200");
  const types::JID group{"12345", 0, 0, 0, std::string(types::GroupServer)};
  // Both the distribution and the message exist before the client processes either, so the early
  // failure can only come from the missing sender key.
  auto dist = peer->DistributionMessage(group);
  ASSERT_TRUE(dist.has_value()) << dist.error().Text();
  auto child = peer->EncryptGroup(group, "to all");
  ASSERT_TRUE(child.has_value()) << child.error().Text();

  // The same child is used again after the distribution is processed, which also shows that a
  // failed attempt does not spoil a later one.
  auto early = Group(*child, peer->JID(), group);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(platform::Is(early.error(), signal::ErrNoSenderKey)) << early.error().Text();
  EXPECT_EQ(early.error().Text(), "failed to decrypt group message: no sender key");

  ASSERT_TRUE(testing::ProcessDistribution(*device_, group, peer->JID(), *dist).has_value());
  auto got = Group(*child, peer->JID(), group);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "to all");

  // The sender key is kept under (group, sender): another chat does not find it.
  const types::JID other{"999", 0, 0, 0, std::string(types::GroupServer)};
  auto elsewhere = Group(*child, peer->JID(), other);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(platform::Is(elsewhere.error(), signal::ErrNoSenderKey));

  // Sender keys count messages as well: the successful decryption above used this one up, so its
  // second run fails although the key is there.
  auto replay = Group(*child, peer->JID(), group);
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(platform::Is(replay.error(), signal::ErrOldCounter)) << replay.error().Text();
}

TEST_F(DecryptTest, ContentAndPaddingFailures) {
  auto peer = Peer("200");
  StartSessionWithClient(*peer);
  const types::JID group{"12345", 0, 0, 0, std::string(types::GroupServer)};
  auto dist = peer->DistributionMessage(group);
  ASSERT_TRUE(dist.has_value());
  ASSERT_TRUE(testing::ProcessDistribution(*device_, group, peer->JID(), *dist).has_value());

  struct Case {
    std::string name;
    // A function and not a ready node, so that each message is encrypted only when its row runs;
    // building the table leaves the sessions alone.
    std::function<Node()> child;
    bool group;
    std::string text;  // of the error; empty: success with `plain`
    const platform::Error* sentinel;
    std::string plain;
  };
  // The last two bytes differ, so version 2 rejects them as padding, while version 3 must hand all
  // five bytes back unchanged.
  const std::string badPad = "abc\x02\x03";
  // The two bad-padding rows expect different texts on purpose: the one-to-one path puts "failed
  // to unpad message: " in front, the group path returns the error bare.
  const std::vector<Case> cases = {
      {"one-to-one text content", [] { return Node{"enc", {{"type", std::string("msg")}}, std::string("x")}; },
       false, "message content is not a byte slice", nullptr, ""},
      {"group without content", [] { return Node{"enc", {{"type", std::string("skmsg")}}, {}}; }, true,
       "message content is not a byte slice", nullptr, ""},
      {"one-to-one bad padding", [&] { return Encrypt(*peer, badPad, 2, false); }, false,
       "failed to unpad message: plaintext doesn't have expected padding", &ErrInvalidPadding, ""},
      {"group bad padding", [&] { return peer->EncryptGroup(group, badPad, 2, false).value_or(Node{}); }, true,
       "plaintext doesn't have expected padding", &ErrInvalidPadding, ""},
      {"one-to-one version 3 is not unpadded", [&] { return Encrypt(*peer, badPad, 3, false); }, false, "", nullptr,
       badPad},
      {"group version 3 is not unpadded", [&] { return peer->EncryptGroup(group, badPad, 3, false).value_or(Node{}); },
       true, "", nullptr, badPad},
      {"one-to-one garbage bytes", [] { return Node{"enc", {{"type", std::string("msg")}}, binary::Bytes{"\x33zz"}}; },
       false, "failed to parse normal message: ", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node child = c.child();
    auto got = c.group ? Group(child, peer->JID(), group) : DM(child, peer->JID());
    // An empty expected text marks a row that must succeed; such rows compare the plaintext and
    // skip the error checks.
    if (c.text.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.plain);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, because the garbage row's text goes on with whatever the
    // library's code turns into.
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.text));
    if (c.sentinel) {
      EXPECT_TRUE(platform::Is(got.error(), *c.sentinel));
    }
  }
}

// Covers the two upkeep calls beside decryption: clearing an identity, which removes the session
// and emits an event, and moving a session from a phone-number address to a LID.
TEST_F(DecryptTest, ClearUntrustedIdentityAndSessionMigration) {
  auto peer = Peer("200");
  StartSessionWithClient(*peer);
  ASSERT_TRUE(DM(Encrypt(*peer, "hello"), peer->JID()).has_value());
  ASSERT_TRUE(HasSession(peer->JID()));
  ASSERT_TRUE(ClientTestPeer(*client_).clearUntrustedIdentity(bg, peer->JID()).has_value());
  EXPECT_FALSE(HasSession(peer->JID()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kolvanic_identity_keys"), 0);
  // The event is dispatched on a task of its own, so it has to be waited for; the deletions above
  // are done when the call returns.
  EXPECT_TRUE(testkit::WaitUntil([&] { return ImplicitIdentityChanges(peer->JID()) == 1; },
                                 "an implicit identity change was dispatched"));

  // A session kept under a phone-number address moves to the LID.
  const types::JID pn{"5551234", 0, 0, 0, std::string(types::DefaultUserServer)};
  const types::JID lid{"777", 0, 0, 0, std::string(types::HiddenUserServer)};
  // A plain word serves as the session, since the migration moves the record and this test never
  // decrypts with it.
  ASSERT_TRUE(device_->Sessions()->PutSession(bg, pn.SignalAddress().String(), "session").has_value());
  ClientTestPeer(*client_).migrateSessionStore(bg, pn, lid);
  EXPECT_TRUE(HasSession(lid));
  EXPECT_FALSE(HasSession(pn));

  // A failing store is only logged.
  const types::JID pn2{"5559999", 0, 0, 0, std::string(types::DefaultUserServer)};
  // Dropping the table makes the next migration fail in the store itself.
  db_->Exec("DROP TABLE kolvanic_sessions").value();
  ClientTestPeer(*client_).migrateSessionStore(bg, pn2, lid);
  // The call returns nothing, so the log line is the only sign of the failure.
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& l : sink_->Lines()) {
          // Matches up to the colon and leaves the database's own error text open.
          if (l.find("Failed to migrate signal store from " + pn2.String() + " to " + lid.String() + ": ") !=
              std::string::npos) {
            return true;
          }
        }
        return false;
      },
      "the failed migration was logged"));
}

}  // namespace
}  // namespace kolvanic
