// Test service (tests only): the encrypted-transport service on 127.0.0.1
// for clients under test, over testkit::FakeE2EEServer. It presents a
// certificate chain under a fresh test root, greets every connection with a
// login success, answers pings, the passive query and the pre-key queries,
// and hands every other info query to the test. It keeps every stanza other
// than a query that a client sends (acks, receipts, messages, presence, chat
// state) in order, and the keys of the latest pre-key upload, so that a
// SignalPeer can open a session with the uploading device. Tests deliver
// nodes with Deliver, and build "message" nodes with Message and EncChild.
//
//   FakeService service(clock);
//   service.Configure(*client);  client->Connect();
//   peer->StartSession(self, service.Bundle(self)->get());
//   service.Deliver(FakeService::Message(peer->JID(), "id", {*peer->EncryptDM(self, text)}));
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/client.h"
#include "kolvanic/handshake.h"
#include "kolvanic/signal/prekeys.h"
#include "platform/base/clock.h"
#include "testkit/fake_e2ee_server.h"

namespace kolvanic::testing {

using binary::Node;

// A certificate chain for `serverStatic` under a fresh test root.
std::pair<std::string, CertRoot> TestChain(const std::string& serverStatic);
// A node as a frame, and back (nullopt for a frame that is not a node).
std::string Encode(const Node& n);
std::optional<Node> Decode(const std::string& frame);
// An attribute's text; empty when absent.
std::string Attr(const Node& n, const std::string& name);
// The empty result of an info query.
Node EmptyResult(const Node& query);

class FakeService {
 public:
  // Answers for queries of other namespaces; nothing leaves a query unanswered.
  using QueryHook = std::function<std::vector<Node>(const Node& query)>;

  // `clock`, when given, is the fake clock of the clients: the service notes
  // how many waits had begun on it when it answered a ping.
  explicit FakeService(std::shared_ptr<platform::FakeClock> clock = nullptr);
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  testkit::FakeE2EEServer& Server() { return server_; }
  const CertRoot& Root() const { return root_; }
  // Points a client, or the options of one, at this service: its address,
  // the test CA and the root.
  void Configure(Client& client) const;
  void Configure(Client::Options& options) const;

  // Sends a node to the client on the latest connection.
  void Deliver(const Node& n);
  // Every stanza but info queries that clients sent, in order, over all connections.
  std::vector<Node> Stanzas() const;
  // Called on the server's thread with each such stanza as it arrives (after it is kept).
  void OnStanza(std::function<void(const Node& stanza)> hook);
  bool WaitForStanzas(size_t n) const;

  void OnQuery(QueryHook hook);

  // How the service answers one "message" stanza: an "ack" with these
  // attributes ("server_id", "phash" and "error" only when set), nothing,
  // or a dropped connection.
  struct MessageAck {
    std::string T = "1700000500";
    std::optional<int64_t> ServerID;
    std::string Phash;
    std::optional<int64_t> ErrorCode;
    bool Silent = false;
    bool Drop = false;
  };
  using MessageHook = std::function<MessageAck(const Node& message)>;
  // Without a hook every message gets a plain ack.
  void OnMessage(MessageHook hook);
  // A pre-key fetch for `device` gets the bundle of `keys` (a fresh one-time
  // key each time); devices not served are left out of the answer.
  void ServeBundle(const types::JID& device, std::shared_ptr<store::Device> keys);
  size_t KeyFetches() const;
  // The count of one-time pre-keys the service reports.
  std::atomic<int64_t> PreKeyCount{50};
  // The pre-key count is answered with an error.
  std::atomic<bool> PreKeyCountFails{false};
  std::atomic<bool> AnswerPings{true};
  // Whether the query with this ID was left unanswered.
  bool Unanswered(const std::string& id) const;
  // How many waits had begun on the clock when the latest ping was answered
  // (0: none answered).
  uint64_t WaitsAtPingAnswer() const { return waitsAtPingAnswer_; }

  // Whether a client uploaded pre-keys.
  bool HasUpload() const;
  // The uploading device's bundle for `device` (its device number is used)
  // with the next one-time key of the latest upload not handed out yet.
  platform::Result<signal::Ref<session_pre_key_bundle>> Bundle(const types::JID& device);

  // A "message" node from `from`; `participant` for group messages.
  static Node Message(const types::JID& from, const std::string& id, std::vector<Node> children,
                      std::optional<types::JID> participant = std::nullopt, const std::string& t = "1700000100");
  // An "enc" child (a SignalPeer's) with the retry "count" and "decrypt-fail" attributes set when given.
  static Node EncChild(Node child, std::optional<int> count = std::nullopt, const std::string& decryptFail = "");

 private:
  std::vector<std::string> respond(const std::string& frame);
  std::vector<std::string> answerFor(const Node& q);
  std::vector<Node> bundleNodes(const Node& key);

  const std::shared_ptr<platform::FakeClock> clock_;
  CertRoot root_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a stanza arrived
  QueryHook onQuery_;                // guarded by mu_
  MessageHook onMessage_;            // guarded by mu_
  std::function<void(const Node&)> onStanza_;  // guarded by mu_
  std::map<types::JID, std::shared_ptr<store::Device>> bundles_;  // guarded by mu_
  size_t keyFetches_ = 0;            // guarded by mu_
  std::set<std::string> unanswered_;  // guarded by mu_; IDs of queries left unanswered
  std::vector<Node> stanzas_;         // guarded by mu_
  std::vector<Node> upload_;          // guarded by mu_; the children of the latest pre-key upload
  size_t nextPreKey_ = 0;             // guarded by mu_; into the upload's "list"
  std::atomic<uint64_t> waitsAtPingAnswer_{0};

  // Last, so it goes first: its threads answer with the members above.
  testkit::FakeE2EEServer server_;
};

}  // namespace kolvanic::testing
