/*
 * Adds a second event handler to the base fixture, one that keeps whole events and can be held at
 * a chosen type. A test closes the gate, triggers the event, calls WaitBlocked to know the handler
 * is held, checks what it wants and opens the gate. The gate and the event list share gateMu_,
 * while the ack and query look-ups read what the service received.
 */
#include "kolvanic/testing/notification_fixture.h"

namespace kolvanic::testing::notification {

NotificationTest::NotificationTest() = default;
NotificationTest::~NotificationTest() = default;

void NotificationTest::SetUp() {
  FakeServiceTest::SetUp();
  // The base has already built the client, which shares this device, so the recording stores are
  // put in place before any test connects.
  device_->Bind(store_, store_, container_);
  client_->AddEventHandler([this](const events::Event& e) {
    std::unique_lock lock(gateMu_);
    full_.push_back(e);
    gateCv_.notify_all();
    // A closed gate holds the handler of the event type it names.
    if (blockType_ == events::TypeName(e)) {
      ++blocked_;
      gateCv_.notify_all();
      // Waiting releases gateMu_, so tests can still read events while the handler is held. Only
      // an empty type lets it go on; closing the gate for another type does not.
      gateCv_.wait(lock, [&] { return blockType_.empty(); });
    }
  });
}

void NotificationTest::ConnectAndLogIn() {
  const size_t connected = Of<events::Connected>().size() + 1;
  FakeServiceTest::ConnectAndLogIn();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(testkit::WaitUntil([&] { return Of<events::Connected>().size() >= connected; },
                                 "the recorded Connected event"));
}

void NotificationTest::TearDown() {
  OpenGate();  // a failed test may leave a handler held
  FakeServiceTest::TearDown();
}

std::vector<events::Event> NotificationTest::Full() {
  std::lock_guard lock(gateMu_);
  return full_;
}

size_t NotificationTest::AllEvents() {
  std::lock_guard lock(gateMu_);
  return full_.size();
}

void NotificationTest::ClearEvents() {
  std::lock_guard lock(gateMu_);
  full_.clear();
}

::testing::AssertionResult NotificationTest::WaitForFull(size_t n) {
  return testkit::WaitUntil([&] { return AllEvents() >= n; }, std::to_string(n) + " events");
}

void NotificationTest::CloseGate(std::string_view type) {
  std::lock_guard lock(gateMu_);
  blockType_ = type;
  // Starts the count afresh, so WaitBlocked reports only handlers held since this call.
  blocked_ = 0;
}

::testing::AssertionResult NotificationTest::WaitBlocked() {
  std::unique_lock lock(gateMu_);
  if (gateCv_.wait_for(lock, testkit::kWaitDeadline, [&] { return blocked_ > 0; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no handler reached the gate";
}

void NotificationTest::OpenGate() {
  std::lock_guard lock(gateMu_);
  blockType_.clear();
  gateCv_.notify_all();
}

bool NotificationTest::Acked(const std::string& id, const std::string& cls) {
  for (const Node& n : service_.Stanzas()) {
    if (n.Tag == "ack" && Attr(n, "id") == id && Attr(n, "class") == cls) return true;
  }
  return false;
}

size_t NotificationTest::AckCount(const std::string& id) {
  size_t count = 0;
  // Counts acks of any class, unlike Acked, so a duplicate under another class shows up.
  for (const Node& n : service_.Stanzas()) count += n.Tag == "ack" && Attr(n, "id") == id;
  return count;
}

::testing::AssertionResult NotificationTest::WaitForAck(const std::string& id, const std::string& cls) {
  return testkit::WaitUntil([&] { return Acked(id, cls); }, "the ack of " + id);
}

size_t NotificationTest::PreKeyUploads() {
  size_t n = 0;
  // Queries in the same namespace with another type are left out.
  for (const Node& q : Queries("encrypt")) n += Attr(q, "type") == "set";
  return n;
}

std::vector<Node> NotificationTest::TokenIssues() {
  std::vector<Node> out;
  for (const Node& q : Queries("privacy")) {
    if (q.GetOptionalChildByTag("tokens").second) out.push_back(q);
  }
  return out;
}

}  // namespace kolvanic::testing::notification
