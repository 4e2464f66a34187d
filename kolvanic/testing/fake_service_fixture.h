// Test fixture (tests only): a client of a registered device connected to the
// test service (FakeService). The client runs on a manual FakeClock; its
// events and log records are kept.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"
#include "kolvanic/testing/fake_service.h"
#include "platform/base/visit.h"
#include "platform/log/log.h"
#include "testkit/fake_clock.h"
#include "testkit/wait.h"

namespace kolvanic::testing {

using namespace std::chrono_literals;

// Addresses of users on the phone-number, LID and Zedadorad servers.
inline types::JID PN(const std::string& user, uint16_t device = 0) {
  return types::JID{user, 0, device, 0, std::string(types::DefaultUserServer)};
}
inline types::JID LID(const std::string& user, uint16_t device = 0) {
  return types::JID{user, 0, device, 0, std::string(types::HiddenUserServer)};
}
inline types::JID Zdr(const std::string& user) { return types::JID{user, 0, 0, 0, std::string(types::ZedadoradServer)}; }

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
    Client::Options options;
    options.Handshake.Clock = clock_;
    service_.Configure(options);
    auto log = util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug));
    client_ = Client::NewClient(device_, std::move(log), std::move(options));
    client_->SetClientPayload([] { return std::make_shared<OXWebProtobufsOx6::ClientPayload>(); });
    client_->AddEventHandler([this](const types::events::Event& e) { record(e); });
  }

  void TearDown() override {
    client_.reset();
    // A failing test shows what the client logged, to tell which wait went wrong.
    if (HasFailure()) {
      for (const auto& l : sink_->Lines()) std::cerr << "  log: " << l << "\n";
    }
  }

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
  // Every event handed to a task has been through the handlers, no node
  // handler's watchdog is about to drop its clock wait, every query
  // the client waits for reached the server, which left it unanswered, and
  // the keep-alive went back to waiting after its last answered ping, and no
  // history sync loop is busy.
  bool Quiet() {
    if (ClientTestPeer(*client_).UndeliveredEvents() != 0 || ClientTestPeer(*client_).NodesWindingDown() != 0) return false;
    if (HistoryLoopBusy()) return false;
    if (clock_->WaitsBegun() <= service_.WaitsAtPingAnswer()) return false;
    for (const auto& id : ClientTestPeer(*client_).AwaitedResponses()) {
      if (!service_.Unanswered(id)) return false;
    }
    return true;
  }

  // A history sync loop runs and is still on a download or a deletion, not
  // yet waiting (with its idle deadline on the clock) for its next notification.
  bool HistoryLoopBusy() {
    return ClientTestPeer(*client_).historySyncHandlerStarted().load() && ClientTestPeer(*client_).historySyncNotifications().Takers() == 0;
  }

  // Sends a node from the server on the latest connection.
  void Send(const Node& n) { service_.Deliver(n); }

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
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Client> client_;

 private:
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
  // Last, so it goes first: its threads answer with the clock above.
  FakeService service_{clock_};
  testkit::FakeE2EEServer& server_ = service_.Server();
};

}  // namespace kolvanic::testing
