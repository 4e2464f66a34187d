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

// Its functions other than templates are compiled once, in
// notification_fixture.cpp: keeping whole events copies them, which takes
// code for every kind of event.
class NotificationTest : public FakeServiceTest {
 public:
  NotificationTest();
  ~NotificationTest() override;

  void SetUp() override;

  // Logs in and waits until this fixture's own handler saw the Connected
  // event too: the base waits on an earlier handler, so without this the
  // event could reach the recorded list after a test took it.
  void ConnectAndLogIn();

  void TearDown() override;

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
  std::vector<events::Event> Full();
  size_t AllEvents();
  void ClearEvents();
  ::testing::AssertionResult WaitForFull(size_t n);

  void CloseGate(std::string_view type);
  ::testing::AssertionResult WaitBlocked();
  void OpenGate();

  bool Acked(const std::string& id, const std::string& cls = "notification");
  size_t AckCount(const std::string& id);
  ::testing::AssertionResult WaitForAck(const std::string& id, const std::string& cls = "notification");
  size_t PreKeyUploads();
  std::vector<Node> TokenIssues();

  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  std::vector<events::Event> full_;  // guarded by gateMu_
  std::string blockType_;            // guarded by gateMu_
  int blocked_ = 0;                  // guarded by gateMu_
};

}  // namespace kolvanic::testing::notification
