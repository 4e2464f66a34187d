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
  platform::Status DeleteDevice(const platform::Context&, store::Device&) override;
  platform::Status PutDevice(const platform::Context&, store::Device&) override;
  std::atomic<int> deletes{0};
  std::atomic<int> puts{0};
};

// Keeps nothing but the pre-keys: how many count as uploaded, and fresh keys
// numbered on from the last one handed out.
class PreKeyStore : public store::NoopStore {
 public:
  platform::Result<std::vector<store::PreKeyPtr>> GetOrGenPreKeys(const platform::Context&, uint32_t count) override;
  platform::Status MarkPreKeysAsUploaded(const platform::Context&, uint32_t upTo) override;
  platform::Result<int> UploadedPreKeyCount(const platform::Context&) override;

  std::atomic<int> uploaded{50};
  std::atomic<bool> countFails{false};
  uint32_t markedUpTo = 0;  // guarded by mu_

 private:
  std::mutex mu_;
  uint32_t lastID_ = 0;  // guarded by mu_
};

// Its functions are compiled once, in fake_service_fixture.cpp: every test
// batch of the transport includes this fixture, and the event handling (a
// visit over every kind of event) is large.
class FakeServiceTest : public ::testing::Test {
 public:
  FakeServiceTest();
  ~FakeServiceTest() override;

  void SetUp() override;
  // A new client for device_, set up for the fake server.
  void MakeClient();
  void TearDown() override;

  // Connects and waits until logged in.
  // (A client logged in before counts as ready again as soon as it is
  // connected, so the Connected event of this login is what is waited for.)
  void ConnectAndLogIn();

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
  bool Quiet();

  // A history sync loop runs and is still on a download or a deletion, not
  // yet waiting (with its idle deadline on the clock) for its next notification.
  bool HistoryLoopBusy();

  // Sends a node from the server on the latest connection.
  void Send(const Node& n);

  // Events as "<type>[ <detail>]", in the order the handlers saw them.
  std::vector<std::string> Events();
  size_t CountEvents(const std::string& name);
  bool WaitForEvent(const std::string& name, size_t n = 1);
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout = testkit::kWaitDeadline);
  // Waits until a log record contains `text`.
  bool WaitForLog(const std::string& text, size_t n = 1);
  size_t LogCount(const std::string& text);
  // The info queries of the latest connection with this namespace.
  std::vector<Node> Queries(const std::string& xmlns);

  std::shared_ptr<platform::FakeClock> clock_ =
      std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(1'700'000'000s), false);
  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<CountingContainer> container_ = std::make_shared<CountingContainer>();
  std::shared_ptr<PreKeyStore> preKeyStore_ = std::make_shared<PreKeyStore>();
  std::shared_ptr<store::Device> device_;
  std::unique_ptr<Client> client_;

 private:
  void record(const events::Event& e);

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
