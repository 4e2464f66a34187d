/*
 * Plays the server side of a connection for clients under test. Each frame reaches respond:
 * stanzas other than info queries are kept, shown to the hooks and, if messages, acknowledged,
 * while info queries go to answerFor, which settles a few namespaces itself and leaves the rest to
 * the query hook. Bundle builds on the latest upload a client sent, whereas bundleNodes answers
 * from devices the test registered. The test and the server's threads share this state under mu_.
 * The hooks are copied under the lock and called after its release, so they may call back into the
 * service.
 */
#include "kolvanic/testing/fake_service.h"

#include <gtest/gtest.h>

#include "kolvanic/binary/codec.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxCert/OXCert.pb.h"
#include "kolvanic/util/keys/keys.h"
#include "testkit/deadline.h"
#include "testkit/test_ca.h"

namespace kolvanic::testing {

// Builds a two-step chain: the root (serial 1) signs the intermediate (serial 2, issuer 1), whose
// key signs the leaf (serial 3, issuer 2) holding the server's static key. The root itself is not
// in the chain; it is returned for the client to check against.
std::pair<std::string, CertRoot> TestChain(const std::string& serverStatic) {
  auto root = util::keys::NewKeyPair();
  auto inter = util::keys::NewKeyPair();
  auto details = [](uint32_t serial, uint32_t issuer, const std::string& key) {
    OXCert::CertChain::NoiseCertificate::Details d;
    d.set_serial(serial);
    d.set_issuerserial(issuer);
    d.set_key(key);
    d.set_notbefore(0);
    d.set_notafter(4'000'000'000);
    return d.SerializeAsString();
  };
  OXCert::CertChain chain;
  // Each details text is serialised once, and the same bytes are both signed and embedded.
  // Serialising again for the signature could yield different bytes and break verification.
  const std::string id = details(2, 1, inter->Pub);
  const std::string ld = details(3, 2, serverStatic);
  chain.mutable_intermediate()->set_details(id);
  chain.mutable_intermediate()->set_signature(util::keys::CurveSign(root->Priv, id));
  chain.mutable_leaf()->set_details(ld);
  chain.mutable_leaf()->set_signature(util::keys::CurveSign(inter->Priv, ld));
  return {chain.SerializeAsString(), CertRoot{root->Pub, 1}};
}

// A node that can't be encoded marks the test as failed but doesn't stop it; the caller goes on
// with an empty string.
std::string Encode(const Node& n) {
  auto data = binary::Marshal(n);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

std::optional<Node> Decode(const std::string& frame) {
  auto body = binary::Unpack(frame);
  if (!body) return std::nullopt;
  auto node = binary::Unmarshal(*body);
  if (!node) return std::nullopt;
  return *node;
}

std::string Attr(const Node& n, const std::string& name) {
  auto it = n.Attrs.find(name);
  return it == n.Attrs.end() ? "" : binary::ValueText(it->second);
}

// Copies the query's ID, by which the client matches the answer to its request.
Node EmptyResult(const Node& query) {
  return Node{"iq", {{"id", Attr(query, "id")}, {"type", std::string("result")}}, {}};
}

FakeService::FakeService(std::shared_ptr<platform::FakeClock> clock) : clock_(std::move(clock)) {
  server_.UseHandshakeRecords(true);
  auto [chain, root] = TestChain(server_.StaticPublicKey());
  root_ = root;
  server_.SetServerPayload(chain);
  server_.SetGreeting({Encode(Node{"success", {{"t", std::string("1700000000")}}, {}})});
  // The responder captures this object's address, so the service must stay where it was built; its
  // copy operations are deleted.
  server_.SetResponder([this](const std::string& frame) { return respond(frame); });
}

void FakeService::Configure(Client& client) const {
  ClientTestPeer(client).changeOptions([this](Client::Options& o) { Configure(o); });
}

void FakeService::Configure(Client::Options& options) const {
  options.Handshake.Root = root_;
  options.ZedadoradConfig = kolvanic::ZedadoradConfig{"test agent", "https://origin.test", server_.URL()};
  for (auto* http : {&options.WebsocketHTTP, &options.PreLoginHTTP}) {
    // With the system roots off, the test CA is the only authority these connections accept.
    http->TLS.system_roots = false;
    http->TLS.ca_pem = testkit::TestCerts().ca_pem;
  }
}

void FakeService::Deliver(const Node& n) { server_.SendFrame(Encode(n)); }

std::vector<Node> FakeService::Stanzas() const {
  std::lock_guard lock(mu_);
  return stanzas_;
}

bool FakeService::WaitForStanzas(size_t n) const {
  std::unique_lock lock(mu_);
  // The condition is checked before waiting, so stanzas that came earlier count too. Returns false
  // if the deadline passes first.
  return cv_.wait_for(lock, testkit::kWaitDeadline, [&] { return stanzas_.size() >= n; });
}

void FakeService::OnStanza(std::function<void(const Node&)> hook) {
  std::lock_guard lock(mu_);
  onStanza_ = std::move(hook);
}

void FakeService::OnQuery(QueryHook hook) {
  std::lock_guard lock(mu_);
  onQuery_ = std::move(hook);
}

void FakeService::OnMessage(MessageHook hook) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(hook);
}

void FakeService::ServeBundle(const types::JID& device, std::shared_ptr<store::Device> keys) {
  std::lock_guard lock(mu_);
  bundles_[device] = std::move(keys);
}

size_t FakeService::KeyFetches() const {
  std::lock_guard lock(mu_);
  return keyFetches_;
}

bool FakeService::Unanswered(const std::string& id) const {
  std::lock_guard lock(mu_);
  return unanswered_.contains(id);
}

bool FakeService::HasUpload() const {
  std::lock_guard lock(mu_);
  return !upload_.empty();
}

// Uses up one key of the upload per call: with three keys in the list the fourth call fails, until
// a new upload resets the position. The lock covers only the gathering of nodes, not the
// conversion.
platform::Result<signal::Ref<session_pre_key_bundle>> FakeService::Bundle(const types::JID& device) {
  Node user{"user", {}, {}};
  {
    std::lock_guard lock(mu_);
    if (upload_.empty()) return platform::Fail("no pre-keys were uploaded");
    std::vector<Node> children;
    for (const Node& c : upload_) {
      if (c.Tag == "registration" || c.Tag == "identity" || c.Tag == "skey") children.push_back(c);
      if (c.Tag != "list") continue;
      const auto keys = c.GetChildren();
      if (nextPreKey_ >= keys.size()) return platform::Fail("every uploaded pre-key was handed out");
      children.push_back(keys[nextPreKey_++]);
    }
    user.Content = std::move(children);
  }
  return signal::nodeToPreKeyBundle(device.Device, user);
}

Node FakeService::Message(const types::JID& from, const std::string& id, std::vector<Node> children,
                          std::optional<types::JID> participant, const std::string& t) {
  Node n{"message", {{"from", from}, {"id", id}, {"t", t}}, {}};
  if (participant) n.Attrs["participant"] = *participant;
  n.Content = std::move(children);
  return n;
}

Node FakeService::EncChild(Node child, std::optional<int> count, const std::string& decryptFail) {
  if (count) child.Attrs["count"] = std::to_string(*count);
  if (!decryptFail.empty()) child.Attrs["decrypt-fail"] = decryptFail;
  return child;
}

// Counts one fetch per query, however many users it names. Takes mu_ itself, so callers must not
// hold it.
std::vector<Node> FakeService::bundleNodes(const Node& key) {
  std::lock_guard lock(mu_);
  ++keyFetches_;
  std::vector<Node> users;
  for (const auto& u : key.GetChildren()) {
    const types::JID jid = u.AttrGetter().OptionalJIDOrEmpty("jid");
    auto it = bundles_.find(jid);
    if (it == bundles_.end()) continue;
    store::Device& d = *it->second;
    auto pre = d.PreKeys()->GenOnePreKey(platform::Background());
    if (!pre) continue;
    const uint32_t reg = d.RegistrationID;
    // The registration ID as four bytes, highest first: 300 becomes 00 00 01 2C.
    const std::string regBytes{char(reg >> 24), char(reg >> 16), char(reg >> 8), char(reg)};
    users.push_back(Node{"user", {{"jid", jid}},
                         std::vector<Node>{Node{"registration", {}, binary::Bytes{regBytes}},
                                           Node{"identity", {}, binary::Bytes{d.IdentityKey->Pub}},
                                           signal::preKeyToNode(**pre), signal::preKeyToNode(*d.SignedPreKey)}});
  }
  return users;
}

std::vector<std::string> FakeService::respond(const std::string& frame) {
  auto n = Decode(frame);
  if (!n) return {};
  if (n->Tag != "iq") {
    MessageHook onMessage;
    std::function<void(const Node&)> onStanza;
    {
      // The stanza is stored before waiters are woken and hooks run, so a hook that calls Stanzas
      // already finds it there.
      std::lock_guard lock(mu_);
      stanzas_.push_back(*n);
      onMessage = onMessage_;
      onStanza = onStanza_;
    }
    cv_.notify_all();
    if (onStanza) onStanza(*n);
    if (n->Tag != "message") return {};
    const MessageAck a = onMessage ? onMessage(*n) : MessageAck{};
    // Drop is tested first and so wins over Silent when both are set.
    if (a.Drop) {
      server_.Drop();
      return {};
    }
    if (a.Silent) return {};
    Node ack{"ack", {{"class", std::string("message")}, {"id", Attr(*n, "id")}, {"t", a.T}}, {}};
    if (a.ServerID) ack.Attrs["server_id"] = std::to_string(*a.ServerID);
    if (!a.Phash.empty()) ack.Attrs["phash"] = a.Phash;
    if (a.ErrorCode) ack.Attrs["error"] = std::to_string(*a.ErrorCode);
    return {Encode(ack)};
  }
  auto out = answerFor(*n);
  // An empty answer counts as unanswered, whether pings are switched off or the hook is missing or
  // returned nothing.
  if (out.empty()) {
    std::lock_guard lock(mu_);
    unanswered_.insert(Attr(*n, "id"));
  }
  return out;
}

std::vector<std::string> FakeService::answerFor(const Node& q) {
  const std::string xmlns = Attr(q, "xmlns");
  if (xmlns == "w:p") {
    if (!AnswerPings) return {};
    // Read before the answer leaves, so waits that the client begins in reaction to it are not
    // counted.
    if (clock_) waitsAtPingAnswer_ = clock_->WaitsBegun();
    return {Encode(EmptyResult(q))};
  }
  if (xmlns == "passive") return {Encode(EmptyResult(q))};
  if (xmlns == "encrypt") {  // the pre-key count and uploads
    Node answer = EmptyResult(q);
    // Tested ahead of the other "get" branches, so while PreKeyCountFails is set key fetches
    // receive the error as well.
    if (Attr(q, "type") == "get" && PreKeyCountFails) {
      answer.Attrs["type"] = std::string("error");
      answer.Content = std::vector<Node>{
          Node{"error", {{"code", std::string("500")}, {"text", std::string("internal-server-error")}}, {}}};
    } else if (Attr(q, "type") == "get" && q.GetOptionalChildByTag("key").second) {
      answer.Content = std::vector<Node>{Node{"list", {}, bundleNodes(q.GetChildByTag("key"))}};
    } else if (Attr(q, "type") == "get") {
      answer.Content = std::vector<Node>{Node{"count", {{"value", std::to_string(PreKeyCount.load())}}, {}}};
    } else if (Attr(q, "type") == "set") {
      std::lock_guard lock(mu_);
      // Replaces the former upload and starts again at its first key, so Bundle never mixes keys
      // of two uploads.
      upload_ = q.GetChildren();
      nextPreKey_ = 0;
    }
    return {Encode(answer)};
  }
  QueryHook hook;
  {
    std::lock_guard lock(mu_);
    hook = onQuery_;
  }
  std::vector<std::string> out;
  if (hook) {
    for (const auto& a : hook(q)) out.push_back(Encode(a));
  }
  return out;
}

}  // namespace kolvanic::testing
