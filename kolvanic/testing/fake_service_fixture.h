// Test fixture (tests only): a client of a registered device connected to the
// fake encrypted-transport server, which presents a certificate chain under
// a test root, greets every connection with a success node, answers pings and
// the passive query, and hands every other info query to the test. The
// client runs on a manual FakeClock; its events and log records are kept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolvanic/binary/codec.h"
#include "kolvanic/client.h"
#include "kolvanic/proto/oxCert/OXCert.pb.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "platform/base/visit.h"
#include "platform/log/log.h"
#include "testkit/fake_clock.h"
#include "testkit/fake_e2ee_server.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace kolvanic::testing {

using binary::Node;
using namespace std::chrono_literals;

// A certificate chain for `serverStatic` under a fresh test root.
inline std::pair<std::string, CertRoot> TestChain(const std::string& serverStatic) {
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
  const std::string id = details(2, 1, inter->Pub);
  const std::string ld = details(3, 2, serverStatic);
  chain.mutable_intermediate()->set_details(id);
  chain.mutable_intermediate()->set_signature(util::keys::CurveSign(root->Priv, id));
  chain.mutable_leaf()->set_details(ld);
  chain.mutable_leaf()->set_signature(util::keys::CurveSign(inter->Priv, ld));
  return {chain.SerializeAsString(), CertRoot{root->Pub, 1}};
}

inline std::string Encode(const Node& n) {
  auto data = binary::Marshal(n);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

inline std::optional<Node> Decode(const std::string& frame) {
  auto body = binary::Unpack(frame);
  if (!body) return std::nullopt;
  auto node = binary::Unmarshal(*body);
  if (!node) return std::nullopt;
  return *node;
}

inline std::string Attr(const Node& n, const std::string& name) {
  auto it = n.Attrs.find(name);
  return it == n.Attrs.end() ? "" : binary::ValueText(it->second);
}

inline Node Result(const Node& query) { return Node{"iq", {{"id", Attr(query, "id")}, {"type", std::string("result")}}, {}}; }

// Saves and deletes nothing but counts.
class CountingContainer : public store::DeviceContainer {
 public:
  platform::Status DeleteDevice(const platform::Context&, store::Device&) override {
    ++deletes;
    return platform::Ok();
  }
  platform::Status PutDevice(const platform::Context&, store::Device&) override {
    ++puts;
    return platform::Ok();
  }
  std::atomic<int> deletes{0};
  std::atomic<int> puts{0};
};

// Keeps nothing but the pre-keys: how many count as uploaded, and fresh keys
// numbered on from the last one handed out.
class PreKeyStore : public store::NoopStore {
 public:
  platform::Result<std::vector<store::PreKeyPtr>> GetOrGenPreKeys(const platform::Context&, uint32_t count) override {
    std::vector<store::PreKeyPtr> keys;
    std::lock_guard lock(mu_);
    for (uint32_t i = 0; i < count; ++i) keys.push_back(util::keys::NewPreKey(++lastID_));
    return keys;
  }
  platform::Status MarkPreKeysAsUploaded(const platform::Context&, uint32_t upTo) override {
    std::lock_guard lock(mu_);
    markedUpTo = upTo;
    return platform::Ok();
  }
  platform::Result<int> UploadedPreKeyCount(const platform::Context&) override {
    if (countFails) return platform::Fail("store is locked");
    return uploaded.load();
  }

  std::atomic<int> uploaded{50};
  std::atomic<bool> countFails{false};
  uint32_t markedUpTo = 0;  // guarded by mu_

 private:
  std::mutex mu_;
  uint32_t lastID_ = 0;  // guarded by mu_
};

class FakeServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    server_.UseHandshakeRecords(true);
    auto [chain, root] = TestChain(server_.StaticPublicKey());
    root_ = root;
    server_.SetServerPayload(chain);
    server_.SetGreeting({Encode(Node{"success", {{"t", std::string("1700000000")}}, {}})});
    server_.SetResponder([this](const std::string& frame) { return respond(frame); });

    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    device_ = std::make_shared<store::Device>();
    device_->Bind(preKeyStore_, std::make_shared<store::NoopStore>(), container_);
    device_->NoiseKey = util::keys::NewKeyPair();
    device_->IdentityKey = util::keys::NewKeyPair();
    device_->SignedPreKey = device_->IdentityKey->CreateSignedPreKey(1);
    device_->RegistrationID = 4242;
    device_->SetID(types::JID{"1", 0, 2, 0, std::string(types::ZedadoradServer)});
    MakeClient();
  }

  // A new client for device_, set up for the fake server.
  void MakeClient() {
    client_ = Client::NewClient(device_, util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug)));
    client_->Handshake.Root = root_;
    client_->Handshake.Clock = clock_;
    client_->GetClientPayload = [] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); };
    client_->ZedadoradConfig = kolvanic::ZedadoradConfig{"test agent", "https://origin.test", server_.URL()};
    for (auto* http : {&client_->websocketHTTP, &client_->preLoginHTTP}) {
      http->TLS.system_roots = false;
      http->TLS.ca_pem = testkit::TestCerts().ca_pem;
    }
    client_->AddEventHandler([this](const types::events::Event& e) { record(e); });
  }

  void TearDown() override { client_.reset(); }

  // Connects and waits until logged in.
  // (A client logged in before counts as ready again as soon as it is
  // connected, so the Connected event of this login is what is waited for.)
  void ConnectAndLogIn() {
    const size_t logins = CountEvents("events.Connected") + 1;
    auto st = client_->Connect();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_TRUE(client_->WaitForConnection(testkit::kWaitDeadline));
    ASSERT_TRUE(WaitForEvent("events.Connected", logins));
  }

  // Moves the fake clock in steps until `done` holds; gives how far it moved.
  // Each step waits until what the last one set off (a ping, a reconnect, an
  // event) is done and the client waits on nothing but the clock.
  template <class Pred>
  std::chrono::milliseconds AdvanceUntil(Pred done, std::chrono::milliseconds step = 1s,
                                         std::chrono::milliseconds limit = 600s) {
    return testkit::AdvanceUntil(*clock_, done, step, limit, [this] { return Quiet(); });
  }
  // Every event handed to a task has been through the handlers, every query
  // the client waits for reached the server, which left it unanswered, and
  // the keep-alive went back to waiting after its last answered ping.
  bool Quiet() {
    if (client_->UndeliveredEvents() != 0) return false;
    if (clock_->WaitsBegun() <= waitsAtPingAnswer_) return false;
    const auto awaited = client_->AwaitedResponses();
    std::lock_guard lock(unansweredMu_);
    for (const auto& id : awaited) {
      if (!unanswered_.count(id)) return false;
    }
    return true;
  }

  // Sends a node from the server on the latest connection.
  void Send(const Node& n) { server_.SendFrame(Encode(n)); }

  // Events as "<type>[ <detail>]", in the order the handlers saw them.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t CountEvents(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::count(events_.begin(), events_.end(), name);
  }
  bool WaitForEvent(const std::string& name, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testkit::kWaitDeadline, [&] { return size_t(std::count(events_.begin(), events_.end(), name)) >= n; });
  }
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout = testkit::kWaitDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Waits until a log record contains `text`.
  bool WaitForLog(const std::string& text, size_t n = 1) {
    return testkit::WaitUntil([&] { return LogCount(text) >= n; }, "the client logged " + text);
  }
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // The info queries of the latest connection with this namespace.
  std::vector<Node> Queries(const std::string& xmlns) {
    std::vector<Node> out;
    for (const auto& f : server_.Frames()) {
      auto n = Decode(f);
      if (n && n->Tag == "iq" && Attr(*n, "xmlns") == xmlns) out.push_back(*n);
    }
    return out;
  }

  std::shared_ptr<platform::FakeClock> clock_ =
      std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(1'700'000'000s), false);
  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<CountingContainer> container_ = std::make_shared<CountingContainer>();
  std::shared_ptr<PreKeyStore> preKeyStore_ = std::make_shared<PreKeyStore>();
  // The count of this device's pre-keys that the server reports.
  std::atomic<int64_t> serverPreKeys_{50};
  // The server answers the pre-key count with an error.
  std::atomic<bool> preKeyCountFails_{false};
  CertRoot root_;
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Client> client_;
  std::atomic<bool> answerPings_{true};
  // Answers for queries of other namespaces; none when unset or when it gives nothing.
  std::function<std::vector<Node>(const Node& query)> onQuery_;
  std::mutex queryMu_;
  std::mutex unansweredMu_;
  std::set<std::string> unanswered_;  // guarded by unansweredMu_; IDs of queries the server left unanswered
  // How many waits had begun on the clock when the server answered the
  // latest ping (0: none answered; the ping's own answer time is one).
  std::atomic<uint64_t> waitsAtPingAnswer_{0};

 private:
  std::vector<std::string> respond(const std::string& frame) {
    auto n = Decode(frame);
    if (!n || n->Tag != "iq") return {};
    auto out = answerFor(*n);
    if (out.empty()) {
      std::lock_guard lock(unansweredMu_);
      unanswered_.insert(Attr(*n, "id"));
    }
    return out;
  }
  // What the server sends back for a query; nothing leaves it unanswered.
  std::vector<std::string> answerFor(const Node& q) {
    const std::string xmlns = Attr(q, "xmlns");
    if (xmlns == "w:p" && answerPings_) waitsAtPingAnswer_ = clock_->WaitsBegun();
    if (xmlns == "passive" || (xmlns == "w:p" && answerPings_)) return {Encode(Result(q))};
    if (xmlns == "w:p") return {};
    if (xmlns == "encrypt") {  // the pre-key count and uploads
      Node answer = Result(q);
      if (Attr(q, "type") == "get" && preKeyCountFails_) {
        answer.Attrs["type"] = std::string("error");
        answer.Content = std::vector<Node>{Node{"error", {{"code", std::string("500")}, {"text", std::string("internal-server-error")}}, {}}};
      } else if (Attr(q, "type") == "get") {
        answer.Content = std::vector<Node>{Node{"count", {{"value", std::to_string(serverPreKeys_.load())}}, {}}};
      }
      return {Encode(answer)};
    }
    std::function<std::vector<Node>(const Node&)> hook;
    {
      std::lock_guard lock(queryMu_);
      hook = onQuery_;
    }
    std::vector<std::string> out;
    if (hook) {
      for (const auto& a : hook(q)) out.push_back(Encode(a));
    }
    return out;
  }

  void record(const types::events::Event& e) {
    namespace events = types::events;
    std::string text(events::TypeName(e));
    std::optional<std::chrono::system_clock::time_point> lastSuccess;
    std::visit(platform::Overloaded{
                   [&](const events::ConnectFailure& f) {
                     text += " " + std::to_string(f.Reason.value) + " " + f.Message;
                   },
                   [&](const events::LoggedOut& l) {
                     text += std::string(l.OnConnect ? " on connect " : " on stream ") + std::to_string(l.Reason.value);
                   },
                   [&](const events::StreamError& s) { text += " " + s.Code; },
                   [&](const events::OfflineSyncCompleted& o) { text += " " + std::to_string(o.Count); },
                   [&](const events::OfflineSyncPreview& p) {
                     text += " " + std::to_string(p.Total) + "/" + std::to_string(p.Messages);
                   },
                   [&](const events::KeepAliveTimeout& k) {
                     text += " " + std::to_string(k.ErrorCount);
                     lastSuccess = k.LastSuccess;
                   },
                   [&](const events::TemporaryBan& b) { text += " " + b.String(); },
                   [](const auto&) {},  // the type name alone
               },
               e);
    {
      std::lock_guard lock(mu_);
      events_.push_back(text);
      if (lastSuccess) lastSuccess_.push_back(*lastSuccess);
    }
    cv_.notify_all();
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
  std::vector<std::chrono::system_clock::time_point> lastSuccess_;  // guarded by mu_

 public:
  // Last, so it goes first: its threads answer with the members above.
  testkit::FakeE2EEServer server_;
};

}  // namespace kolvanic::testing
