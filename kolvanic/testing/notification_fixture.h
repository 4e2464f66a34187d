// Test fixture (tests only): a client on the test service whose device
// stores record what notification handlers write, with every event kept
// whole, a gate that holds the event handler at one kind of event, and ack
// look-ups; plus short node builders.
#pragma once

#include <condition_variable>
#include <string>
#include <vector>

#include "kolvanic/testing/recording_store.h"
#include "testkit/wait.h"

namespace kolvanic::testing::notification {

using binary::Node;
namespace events = types::events;

inline std::string S(const char* s) { return s; }
inline types::JID Group(const std::string& id) { return types::JID{id, 0, 0, 0, std::string(types::GroupServer)}; }
inline Node Kids(std::string tag, binary::AttrMap attrs, std::vector<Node> children) {
  return Node{std::move(tag), std::move(attrs), std::move(children)};
}
inline Node Leaf(std::string tag, binary::AttrMap attrs = {}) { return Node{std::move(tag), std::move(attrs), {}}; }
inline types::Time Seconds(int64_t s) { return types::Time(std::chrono::seconds(s)); }
// A notification from the server (unless attrs name a sender) with this ID and type (none when empty).
inline Node Notification(const std::string& id, const std::string& type, binary::AttrMap attrs,
                         std::vector<Node> children) {
  attrs["id"] = id;
  if (!type.empty()) attrs["type"] = type;
  if (!attrs.contains("from")) attrs["from"] = types::ServiceJID;
  return Node{"notification", std::move(attrs), std::move(children)};
}

class NotificationTest : public FakeServiceTest {
 public:
  void SetUp() override {
    FakeServiceTest::SetUp();
    device_->Bind(store_, store_, container_);
    client_->AddEventHandler([this](const events::Event& e) {
      std::unique_lock lock(gateMu_);
      full_.push_back(e);
      gateCv_.notify_all();
      // A closed gate holds the handler of the event type it names.
      if (blockType_ == events::TypeName(e)) {
        ++blocked_;
        gateCv_.notify_all();
        gateCv_.wait(lock, [&] { return blockType_.empty(); });
      }
    });
  }

  // Logs in and waits until this fixture's own handler saw the Connected
  // event too: the base waits on an earlier handler, so without this the
  // event could reach the recorded list after a test took it.
  void ConnectAndLogIn() {
    const size_t connected = Of<events::Connected>().size() + 1;
    FakeServiceTest::ConnectAndLogIn();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(testkit::WaitUntil([&] { return Of<events::Connected>().size() >= connected; },
                                   "the recorded Connected event"));
  }

  void TearDown() override {
    OpenGate();  // a failed test may leave a handler held
    FakeServiceTest::TearDown();
  }

  // Events of one kind that the handlers saw.
  template <class E>
  std::vector<E> Of() {
    std::lock_guard lock(gateMu_);
    std::vector<E> out;
    for (const auto& e : full_) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  std::vector<events::Event> Full() {
    std::lock_guard lock(gateMu_);
    return full_;
  }
  size_t AllEvents() {
    std::lock_guard lock(gateMu_);
    return full_.size();
  }
  void ClearEvents() {
    std::lock_guard lock(gateMu_);
    full_.clear();
  }
  ::testing::AssertionResult WaitForFull(size_t n) {
    return testkit::WaitUntil([&] { return AllEvents() >= n; }, std::to_string(n) + " events");
  }

  void CloseGate(std::string_view type) {
    std::lock_guard lock(gateMu_);
    blockType_ = type;
    blocked_ = 0;
  }
  ::testing::AssertionResult WaitBlocked() {
    std::unique_lock lock(gateMu_);
    if (gateCv_.wait_for(lock, testkit::kWaitDeadline, [&] { return blocked_ > 0; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no handler reached the gate";
  }
  void OpenGate() {
    std::lock_guard lock(gateMu_);
    blockType_.clear();
    gateCv_.notify_all();
  }

  bool Acked(const std::string& id, const std::string& cls = "notification") {
    for (const Node& n : service_.Stanzas()) {
      if (n.Tag == "ack" && Attr(n, "id") == id && Attr(n, "class") == cls) return true;
    }
    return false;
  }
  size_t AckCount(const std::string& id) {
    size_t count = 0;
    for (const Node& n : service_.Stanzas()) count += n.Tag == "ack" && Attr(n, "id") == id;
    return count;
  }
  ::testing::AssertionResult WaitForAck(const std::string& id, const std::string& cls = "notification") {
    return testkit::WaitUntil([&] { return Acked(id, cls); }, "the ack of " + id);
  }
  size_t PreKeyUploads() {
    size_t n = 0;
    for (const Node& q : Queries("encrypt")) n += Attr(q, "type") == "set";
    return n;
  }
  std::vector<Node> TokenIssues() {
    std::vector<Node> out;
    for (const Node& q : Queries("privacy")) {
      if (q.GetOptionalChildByTag("tokens").second) out.push_back(q);
    }
    return out;
  }

  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  std::vector<events::Event> full_;  // guarded by gateMu_
  std::string blockType_;            // guarded by gateMu_
  int blocked_ = 0;                  // guarded by gateMu_
};

}  // namespace kolvanic::testing::notification
