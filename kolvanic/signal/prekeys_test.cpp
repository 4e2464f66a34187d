/*
 * Exercises uploads, node conversion and fetches against a scripted server, a fake clock and
 * devices saved in the test store. PreKeys is handed a reference to the fixture's FakeServer, so a
 * test can change the script between calls and then read the recorded queries. Uploads are judged
 * by the key IDs they carry and by the store's count of marked keys, the recheck window by
 * advancing the clock. The fetch tests build answers from real devices' keys and finish by
 * starting a session with a fetched bundle.
 */
#include "kolvanic/signal/prekeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>

#include <deque>

#include "kolvanic/signal/store.h"
#include "kolvanic/store/sqlstore/fixture_test.h"

namespace kolvanic::signal {
namespace {

using binary::Bytes;
using binary::Node;
using store::sqlstore::testing::KeyStoreTest;
using store::sqlstore::testing::Zdr;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace std::string_literals;

const Context ctx = platform::Background();

Node BytesNode(std::string tag, std::string data) { return Node{std::move(tag), {}, Bytes{std::move(data)}}; }
Node Parent(std::string tag, std::vector<Node> children) { return Node{std::move(tag), {}, std::move(children)}; }

// The server side of the "encrypt" queries: scripted counts, a failing or
// accepting upload, a fixed fetch answer; every query is recorded.
struct FakeServer {
  std::vector<PreKeyQuery> queries;
  std::deque<int64_t> counts;  // the last one repeats
  bool failUpload = false;
  std::optional<Node> fetchAnswer;

  // Sorts queries by shape: a first child "count" is a count query, type "set" an upload, and what
  // remains a fetch. A test must fill counts before a count is asked and fetchAnswer before a
  // fetch, since both are read without a check.
  Result<Node> operator()(const Context&, const PreKeyQuery& q) {
    queries.push_back(q);
    const auto children = std::get<std::vector<Node>>(q.Content);
    if (children.front().Tag == "count") {
      const int64_t n = counts.front();
      // The last count is never removed, so a test with a single number gets it for each query:
      // {0, 812} answers 0 first and 812 from then on.
      if (counts.size() > 1) counts.pop_front();
      return Parent("iq", {Node{"count", {{"value", std::to_string(n)}}, {}}});
    }
    if (q.Type == "set") {
      if (failUpload) return platform::Fail("server error 500");
      return Node{"iq", {{"type", std::string("result")}}, {}};
    }
    return *fetchAnswer;
  }

  std::vector<PreKeyQuery> Uploads() const {
    std::vector<PreKeyQuery> out;
    for (const auto& q : queries) {
      if (q.Type == "set") out.push_back(q);
    }
    return out;
  }
  // Counts whatever is not an upload, fetches included, so it gives the number of count queries
  // only in tests that do not fetch.
  size_t CountQueries() const { return queries.size() - Uploads().size(); }
};

class PreKeysTest : public KeyStoreTest {
 protected:
  PreKeys Make(const std::shared_ptr<store::Device>& d) {
    // std::ref keeps the PreKeys tied to the fixture's server; a copy would record its queries out
    // of the test's sight. The object is built directly in the return statement because its mutex
    // makes it neither copyable nor movable.
    return PreKeys(d, std::ref(server_), util::log::Structured(platform::log::Logger(sink_)), clock_);
  }
  // A device whose store holds `uploaded` keys marked uploaded.
  std::shared_ptr<store::Device> DeviceWithUploaded(uint16_t n, int uploaded) {
    auto d = SavedDevice(Zdr("42", n));
    if (uploaded > 0) {
      EXPECT_TRUE(d->PreKeys()->GetOrGenPreKeys(ctx, uploaded).has_value());
      // Passes the number of keys as the highest ID to mark, which works because a new device's
      // IDs start at 1: three keys have the IDs 1 to 3.
      EXPECT_TRUE(d->PreKeys()->MarkPreKeysAsUploaded(ctx, uploaded).has_value());
    }
    return d;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : sink_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The IDs of the one-time keys of an upload.
  static std::vector<uint32_t> ListIDs(const PreKeyQuery& q) {
    std::vector<uint32_t> ids;
    // Wraps the query's content in a throwaway "iq" node so that the list can be found with the
    // ordinary child lookup.
    for (const auto& k : Node{"iq", {}, q.Content}.GetChildByTag("list").GetChildren()) {
      ids.push_back(nodeToPreKey(k)->KeyID);
    }
    return ids;
  }
  // Both ends are included: Range(51, 100) has 50 entries.
  static std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  }

  FakeServer server_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
};

// With nothing in the store and 0 on the server, the check must send the large first batch, mark
// it, and ask for the count again. The test also pins the order and bytes of the upload's
// children.
TEST_F(PreKeysTest, FirstConnectUploadsTheFirstBatch) {
  auto d = DeviceWithUploaded(1, 0);
  server_.counts = {0, 812};
  auto keys = Make(d);
  keys.checkPreKeysAfterConnect(ctx);

  ASSERT_EQ(server_.queries.size(), 3u);  // count, upload, count
  const auto upload = server_.Uploads().at(0);
  EXPECT_EQ(upload.Namespace, "encrypt");
  EXPECT_EQ(upload.To, types::ServiceJID);
  const auto children = std::get<std::vector<Node>>(upload.Content);
  std::vector<std::string> tags;
  for (const auto& c : children) tags.push_back(c.Tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"registration", "type", "identity", "list", "skey"}));
  const uint32_t reg = d->RegistrationID;
  // Spells out the four bytes by shifts, independently of the helper under test.
  EXPECT_EQ(children[0], BytesNode("registration", std::string{char(reg >> 24), char(reg >> 16), char(reg >> 8),
                                                               char(reg)}));
  EXPECT_EQ(children[1], BytesNode("type", "\x05"));
  EXPECT_EQ(children[2], BytesNode("identity", d->IdentityKey->Pub));
  EXPECT_EQ(ListIDs(upload), Range(1, 812));
  const auto first = nodeToPreKey(children[3].GetChildren().front());
  // Compares the first listed key with the stored key of ID 1, so the upload is known to carry
  // keys that the store can find again.
  EXPECT_EQ(first->KeyPair.Pub, (*d->PreKeys()->GetPreKey(ctx, 1))->KeyPair.Pub);
  EXPECT_FALSE(first->Signature.has_value());
  EXPECT_EQ(children[4], preKeyToNode(*d->SignedPreKey));

  EXPECT_EQ(*d->PreKeys()->UploadedPreKeyCount(ctx), 812);
  EXPECT_TRUE(Logged("Uploading 812 new prekeys to server"));
  EXPECT_TRUE(Logged("Prekey count after upload: 812"));
}

// The pairs lie around the minimum of 5: {4, 4} uploads and {5, 5} does not, and a single low
// count is enough. {0, 10} shows that an empty store alone does not bring the first batch.
TEST_F(PreKeysTest, ConnectUploadsAnOrdinaryBatchOnlyWhenACountIsLow) {
  struct Case {
    int local;
    int64_t server;
    bool uploads;
  } cases[] = {
      {3, 60, true}, {60, 3, true}, {0, 10, true}, {4, 4, true}, {5, 5, false}, {10, 50, false}, {100, 100, false},
  };
  uint16_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "local " << c.local << " server " << c.server);
    // A new script and record for each case; without it the uploads of earlier rows would be
    // counted again.
    server_ = FakeServer{};
    server_.counts = {c.server};
    // Each row takes its own device number, so keys generated in one row do not shift the IDs
    // expected in the next.
    auto d = DeviceWithUploaded(n++, c.local);
    auto keys = Make(d);
    keys.checkPreKeysAfterConnect(ctx);
    const auto uploads = server_.Uploads();
    ASSERT_EQ(uploads.size(), c.uploads ? 1u : 0u);
    if (c.uploads) {
      // The batch continues after the keys already marked: with 3 of them it carries the IDs 4 to
      // 53.
      EXPECT_EQ(ListIDs(uploads[0]), Range(c.local + 1, c.local + 50));
      EXPECT_EQ(*d->PreKeys()->UploadedPreKeyCount(ctx), c.local + 50);
    } else {
      EXPECT_EQ(server_.queries.size(), 1u) << "only the count";
    }
  }
}

// Walks the recheck window from both sides, with server counts on either side of the batch size of
// 50.
TEST_F(PreKeysTest, UploadSoonAfterAnotherAsksTheServerFirst) {
  auto d = DeviceWithUploaded(1, 0);
  auto keys = Make(d);
  server_.counts = {50};
  keys.uploadPreKeys(ctx, false);  // no upload before: no count asked
  ASSERT_EQ(server_.Uploads().size(), 1u);
  EXPECT_EQ(server_.CountQueries(), 0u);

  // One second short of the window, the server is asked; its 50 reaches the batch size and cancels
  // the upload.
  clock_->Advance(preKeyRecheckWindow - 1s);
  keys.uploadPreKeys(ctx, false);
  EXPECT_EQ(server_.Uploads().size(), 1u);
  EXPECT_EQ(server_.CountQueries(), 1u);
  EXPECT_TRUE(Logged("Canceling prekey upload request due to likely race condition"));

  // A count of 49 lets the upload through although the window is still open. The first 50 keys are
  // marked by now, so this batch starts at 51.
  server_.counts = {49};
  keys.uploadPreKeys(ctx, false);
  ASSERT_EQ(server_.Uploads().size(), 2u);
  EXPECT_EQ(ListIDs(server_.Uploads()[1]), Range(51, 100));

  // The window runs from the second upload, so this lands exactly on its end, where the strict
  // comparison no longer asks. The two count queries are the ones answered 50 and 49.
  clock_->Advance(preKeyRecheckWindow);
  keys.uploadPreKeys(ctx, false);
  EXPECT_EQ(server_.Uploads().size(), 3u);
  EXPECT_EQ(server_.CountQueries(), 2u) << "past the window no count is asked";
}

TEST_F(PreKeysTest, FailedUploadLeavesKeysToBeSentAgain) {
  auto d = DeviceWithUploaded(1, 0);
  auto keys = Make(d);
  server_.failUpload = true;
  // High enough to cancel the second call if it asked for a count, so a failed upload that wrongly
  // set the time would be noticed.
  server_.counts = {100};
  keys.uploadPreKeys(ctx, false);
  EXPECT_TRUE(Logged("Failed to send request to upload prekeys: server error 500"));
  EXPECT_EQ(*d->PreKeys()->UploadedPreKeyCount(ctx), 0);

  // The last successful upload is still "never": no count is asked, and the same keys go again.
  server_.failUpload = false;
  keys.uploadPreKeys(ctx, false);
  EXPECT_EQ(server_.CountQueries(), 0u);
  ASSERT_EQ(server_.Uploads().size(), 2u);
  // The same IDs go out again because the failed attempt marked none of them.
  EXPECT_EQ(ListIDs(server_.Uploads()[1]), Range(1, 50));
  EXPECT_EQ(*d->PreKeys()->UploadedPreKeyCount(ctx), 50);
}

TEST(PreKeyNodes, KeysAndTheirErrors) {
  util::keys::PreKey key{*util::keys::NewKeyPair(), 0x010203, std::nullopt};
  EXPECT_EQ(preKeyToNode(key).GetChildByTag("id"), BytesNode("id", "\x01\x02\x03"));
  // Four bytes of ID go into three: the leading 0x12 is lost, while the 0x010203 above fits whole.
  key.KeyID = 0x12345678;
  EXPECT_EQ(preKeyToNode(key).GetChildByTag("id"), BytesNode("id", "\x34\x56\x78"));
  auto signedKey = util::keys::NewKeyPair()->CreateSignedPreKey(7);
  auto back = nodeToPreKey(preKeyToNode(*signedKey));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->KeyID, 7u);
  EXPECT_EQ(back->KeyPair.Pub, signedKey->KeyPair.Pub);
  // Only the public half travels in a node, so a key read back has no private part.
  EXPECT_TRUE(back->KeyPair.Priv.empty());
  EXPECT_EQ(back->Signature, signedKey->Signature);

  // The s suffix keeps the zero bytes; a plain literal would end at the first one and give an
  // empty ID.
  const Node id = BytesNode("id", "\x00\x00\x01"s);
  const Node value = BytesNode("value", std::string(32, 'v'));
  // The cases take the ID, the value and the signature in turn, each missing or malformed. The
  // text "abc" has the right length of three but is a string and not bytes, so it must fail on its
  // kind.
  struct Case {
    Node node;
    std::string error;
  } cases[] = {
      {Parent("key", {value}), "prekey node doesn't contain ID tag"},
      {Parent("key", {Node{"id", {}, std::string("abc")}, value}), "prekey ID has unexpected content (string)"},
      {Parent("key", {BytesNode("id", "ab"), value}), "prekey ID has unexpected number of bytes (2, expected 3)"},
      {Parent("key", {id}), "prekey node doesn't contain value tag"},
      {Parent("key", {id, Node{"value", {}, {}}}), "prekey value has unexpected content (<nil>)"},
      {Parent("key", {id, BytesNode("value", std::string(31, 'v'))}),
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {Parent("skey", {id, value}), "prekey node doesn't contain signature tag"},
      {Parent("skey", {id, value, BytesNode("signature", std::string(63, 's'))}),
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const auto& c : cases) {
    auto k = nodeToPreKey(c.node);
    ASSERT_FALSE(k.has_value()) << c.error;
    EXPECT_EQ(k.error().Text(), c.error);
  }
}

class FetchTest : public PreKeysTest {
 protected:
  // The "user" node the server gives for `d`, its keys inside "keys" or not.
  Node UserNode(const std::shared_ptr<store::Device>& d, bool withOneTime, bool inKeys) {
    const uint32_t reg = d->RegistrationID;
    std::vector<Node> keys{BytesNode("identity", d->IdentityKey->Pub)};
    // Takes the key from the device's own store, so its private half is there when the device
    // later has to read a session. On a new device it has ID 1.
    if (withOneTime) keys.push_back(preKeyToNode(*d->PreKeys()->GetOrGenPreKeys(ctx, 1)->front()));
    keys.push_back(preKeyToNode(*d->SignedPreKey));
    std::vector<Node> children{
        BytesNode("registration", std::string{char(reg >> 24), char(reg >> 16), char(reg >> 8), char(reg)})};
    if (inKeys) {
      children.push_back(Parent("keys", keys));
    } else {
      children.insert(children.end(), keys.begin(), keys.end());
    }
    return Node{"user", {{"jid", *d->ID()}}, std::move(children)};
  }
};

// Four devices cover the possible answers: keys inside "keys" with a one-time key, keys directly
// in the user node without one, an error, and no mention at all. The "other" node in the list must
// be passed over.
TEST_F(FetchTest, FetchAsksForEveryDeviceAndReadsEachAnswer) {
  auto bob = SavedDevice(Zdr("200", 3));
  auto carol = SavedDevice(Zdr("300", 4));
  const JID broken = Zdr("400", 5);
  const JID silent = Zdr("500", 6);
  server_.fetchAnswer = Parent(
      "iq", {Parent("list", {UserNode(bob, true, true), UserNode(carol, false, false),
                             Node{"user", {{"jid", broken}},
                                  std::vector<Node>{Node{"error", {{"code", std::string("404")}}, {}}}},
                             Node{"other", {}, {}}})});
  auto alice = SavedDevice(Zdr("100", 1));
  auto keys = Make(alice);
  const std::vector<JID> devices{*bob->ID(), *carol->ID(), broken, silent};

  auto got = keys.fetchPreKeys(ctx, devices);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(server_.queries.size(), 1u);
  const auto& q = server_.queries[0];
  EXPECT_EQ(q.Type, "get");
  std::vector<Node> users;
  for (const auto& d : devices) users.push_back(Node{"user", {{"jid", d}, {"reason", std::string("identity")}}, {}});
  EXPECT_EQ(Node("iq", {}, q.Content), Parent("iq", {Parent("key", users)}));

  // Bob, Carol and the broken device have entries; the silent one has none.
  ASSERT_EQ(got->size(), 3u);
  const auto& b = got->at(*bob->ID()).bundle;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(session_pre_key_bundle_get_registration_id(b.get()), bob->RegistrationID);
  // The device ID comes from the answer's JID, Zdr("200", 3), as the bundle's nodes do not hold
  // it.
  EXPECT_EQ(session_pre_key_bundle_get_device_id(b.get()), 3);
  EXPECT_EQ(session_pre_key_bundle_get_pre_key_id(b.get()), 1u);
  EXPECT_EQ(session_pre_key_bundle_get_signed_pre_key_id(b.get()), bob->SignedPreKey->KeyID);
  const auto& c = got->at(*carol->ID()).bundle;
  ASSERT_NE(c, nullptr);
  // A null key is how the bundle shows that Carol's answer had no one-time key.
  EXPECT_EQ(session_pre_key_bundle_get_pre_key(c.get()), nullptr);
  ASSERT_TRUE(got->at(broken).err.has_value());
  EXPECT_EQ(got->at(broken).err->Text(), R"(got error getting prekeys: <error code="404"/>)");

  // The fetched bundle starts a session that Bob can read.
  Store aliceStore(alice), bobStore(bob);
  {
    auto bound = aliceStore.Bind(ctx);
    // The fields are the name, its length and the device ID, so the first 3 counts the characters
    // of "200". The builder keeps a pointer to this address, which must live until the builder is
    // freed.
    signal_protocol_address addr{"200", 3, 3};
    session_builder* builder = nullptr;
    ASSERT_EQ(session_builder_create(&builder, bound.get(), &addr, GlobalContext()), 0);
    EXPECT_EQ(session_builder_process_pre_key_bundle(builder, b.get()), 0);
    session_builder_free(builder);
  }
  EXPECT_TRUE(*aliceStore.ContainsSession(ctx, {"200", 3}));

  server_.queries.clear();
  auto noError = keys.fetchPreKeysNoError(ctx, devices);
  ASSERT_TRUE(noError.has_value());
  // Again three entries, but not the same three: the broken device is dropped and the silent one
  // appears with a null bundle.
  EXPECT_EQ(noError->size(), 3u);
  EXPECT_FALSE(noError->contains(broken));
  EXPECT_EQ(noError->at(silent), nullptr);
  EXPECT_TRUE(Logged("Failed to fetch prekey for 400:5@zdr: got error getting prekeys"));
}

TEST_F(FetchTest, FetchFailures) {
  auto keys = Make(SavedDevice(Zdr("100", 1)));
  const std::vector<JID> devices{Zdr("200", 3)};
  EXPECT_FALSE(keys.fetchPreKeysNoError(ctx, {}).has_value());
  // An empty device list must return before anything is sent.
  EXPECT_TRUE(server_.queries.empty());

  server_.fetchAnswer = Node{"iq", {}, {}};
  auto empty = keys.fetchPreKeys(ctx, devices);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "got empty response to prekey request");
  EXPECT_FALSE(keys.fetchPreKeysNoError(ctx, devices).has_value());
  EXPECT_TRUE(Logged("Failed to fetch prekeys for [200:3@zdr] with no existing session: got empty response"));

  // The answer has a child but no "list", which passes the check for emptiness and gives an empty
  // map.
  server_.fetchAnswer = Parent("iq", {Node{"other", {}, {}}});
  auto noList = keys.fetchPreKeys(ctx, devices);
  ASSERT_TRUE(noList.has_value());
  EXPECT_TRUE(noList->empty());

  const Node reg = BytesNode("registration", "\0\0\0\1"s);
  const Node identity = BytesNode("identity", std::string(32, 'i'));
  const Node skeyNoSig = Parent("skey", {BytesNode("id", "\0\0\1"s), BytesNode("value", std::string(32, 'v'))});
  // Each row gets one step further through nodeToPreKeyBundle: registration, identity, one-time
  // key, signed key. The third needs no "skey", since the empty "key" node fails before it is
  // looked for.
  struct Case {
    Node user;
    std::string error;
  } cases[] = {
      {Parent("user", {identity}), "invalid registration ID in prekey response"},
      {Parent("user", {reg, BytesNode("identity", "short")}), "invalid identity key in prekey response"},
      {Parent("user", {reg, identity, Parent("key", {})}),
       "invalid prekey in prekey response: prekey node doesn't contain ID tag"},
      {Parent("user", {reg, identity, skeyNoSig}),
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
  };
  for (const auto& c : cases) {
    auto b = nodeToPreKeyBundle(1, c.user);
    ASSERT_FALSE(b.has_value()) << c.error;
    EXPECT_EQ(b.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace kolvanic::signal
