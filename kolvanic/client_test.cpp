/*
 * Checks how a client delivers events to its handlers and which address pairs it saves. Each test
 * makes its client on a device from BoundDevice and reaches the internals through ClientTestPeer.
 * Handlers note their calls in local variables, which the tests compare with the expected
 * sequence. Where logging matters, a MemorySink collects the lines, so a test can also show that
 * the other steps logged nothing.
 */
#include "kolvanic/client.h"
#include "kolvanic/client_test_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <variant>

#include "platform/log/log.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using types::JID;

// A LID store that records what it was asked to save, and can fail.
class RecordingLIDs : public store::NoopStore {
 public:
  // Records the pair before it looks at fail, so an attempt that fails is still visible in saved.
  platform::Status PutLIDMapping(const platform::Context&, const JID& lid, const JID& pn) override {
    saved.push_back({lid, pn});
    if (fail) return platform::Fail("disk full");
    return platform::Ok();
  }
  std::vector<store::LIDMapping> saved;
  bool fail = false;
};

// The caller keeps its own pointer to lids to look at what was saved, or passes null when the test
// does not care. Setting an ID is what makes a client on this device report itself as paired.
std::shared_ptr<store::Device> BoundDevice(std::shared_ptr<RecordingLIDs> lids, bool registered) {
  auto d = std::make_shared<store::Device>();
  d->Bind(std::make_shared<store::NoopStore>(), std::move(lids), nullptr);
  if (registered) d->SetID(JID{"1", 0, 2, 0, std::string(types::ZedadoradServer)});
  return d;
}

// The handlers go to two different clients, so consecutive numbers, such as 7 and then 8, are
// possible only with a shared counter. With one counter per client both would get the same number.
TEST(Client, HandlerIDsComeFromOneProcessCounter) {
  auto a = Client::NewClient(BoundDevice(nullptr, true));
  auto b = Client::NewClient(BoundDevice(nullptr, false));
  const uint32_t first = a->AddEventHandler([](const events::Event&) {});
  const uint32_t second = b->AddEventHandler([](const events::Event&) {});
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(ClientTestPeer(*a).paired());
  EXPECT_FALSE(ClientTestPeer(*b).paired());
  for (const auto& c : {a.get(), b.get()}) {
    // The bounds count the separators too: "0.0-" has 4 characters and "255.255-" has 8, so both
    // would pass.
    EXPECT_GE(ClientTestPeer(*c).uniqueID().size(), 4u);
    EXPECT_LE(ClientTestPeer(*c).uniqueID().size(), 8u);
    EXPECT_EQ(ClientTestPeer(*c).uniqueID().back(), '-');
    EXPECT_NE(ClientTestPeer(*c).uniqueID().find('.'), std::string::npos);
  }
}

// Events handed over one after another (the keep-alive's time-outs) reach the
// handlers in that order, one at a time, and not on the thread that hands them over.
TEST(Client, EventsDispatchedInOrderArriveInOrderOneAtATime) {
  auto c = Client::NewClient(BoundDevice(nullptr, true));
  std::mutex mu;
  std::vector<int64_t> seen;  // guarded by mu
  int inside = 0, mostInside = 0;
  bool onCaller = false;
  const auto caller = std::this_thread::get_id();
  c->AddEventHandler([&](const events::Event& e) {
    const auto* t = std::get_if<events::KeepAliveTimeout>(&e);
    if (!t) return;
    {
      std::lock_guard lock(mu);
      // inside goes up on entry and down on exit. Were two handlers to overlap, the second would
      // raise it to 2 and mostInside would keep that value. The lock is released in between, since
      // holding it throughout would itself prevent the overlap being looked for.
      mostInside = std::max(mostInside, ++inside);
      onCaller = onCaller || std::this_thread::get_id() == caller;
    }
    std::this_thread::yield();  // gives a later event the chance to overtake, were it on a task of its own
    std::lock_guard lock(mu);
    seen.push_back(t->ErrorCount);
    --inside;
  });
  constexpr int64_t kEvents = 500;
  for (int64_t n = 1; n <= kEvents; ++n) {
    events::KeepAliveTimeout ev;
    ev.ErrorCount = n;
    ClientTestPeer(*c).dispatchInOrder(ev);
  }
  // The handlers run on another thread, so the results are complete only once nothing is left
  // undelivered.
  ASSERT_TRUE(testkit::WaitUntil([&] { return ClientTestPeer(*c).UndeliveredEvents() == 0; }, "every event was handled"));
  std::lock_guard lock(mu);
  std::vector<int64_t> expected(kEvents);
  std::iota(expected.begin(), expected.end(), 1);
  // Comparing with 1 to 500 in full catches a lost, repeated or overtaken event alike.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(mostInside, 1);
  EXPECT_FALSE(onCaller);
}

TEST(Client, DispatchStopsAtTheFirstUnhandledAndSurvivesExceptions) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  auto c = Client::NewClient(BoundDevice(nullptr, true), util::log::Structured(platform::log::Logger(sink)));
  std::vector<std::string> calls;
  bool aHandles = false;
  bool aThrows = false;
  c->AddEventHandlerWithSuccessStatus([&](const events::Event& e) {
    calls.push_back("A " + std::string(events::TypeName(e)));
    if (aThrows) throw std::runtime_error("boom");
    return aHandles;
  });
  c->AddEventHandler([&](const events::Event&) { calls.push_back("B"); });

  // True means that a handler failed. A returned false, so B was not called.
  EXPECT_TRUE(ClientTestPeer(*c).dispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"A events.Connected"}));

  calls.clear();
  aHandles = true;
  EXPECT_FALSE(ClientTestPeer(*c).dispatchEvent(events::Disconnected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"A events.Disconnected", "B"}));

  calls.clear();
  aThrows = true;  // a throw is a failure: what the handler was doing may be half done
  EXPECT_TRUE(ClientTestPeer(*c).dispatchEvent(events::StreamReplaced{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"A events.StreamReplaced"}));
  const auto lines = sink->Lines();
  // One line for three dispatches: the plain false from the first was not logged, only the
  // exception was.
  ASSERT_EQ(lines.size(), 1u);
  // The message goes on with the stack, a line per frame.
  const std::string head = "Event handler panicked while handling a events.StreamReplaced: boom\\n";
  const size_t at = lines[0].find(head);
  // Stops here on a miss, because npos plus the length of head would wrap round to a small offset
  // and the checks below would look at the wrong text.
  ASSERT_NE(at, std::string::npos) << lines[0];
  const std::string rest = lines[0].substr(at + head.size());
  EXPECT_NE(rest.find("\\n"), std::string::npos) << "more than one frame: " << lines[0];
  EXPECT_NE(rest.find("kolvanic_test"), std::string::npos) << "frames name the binary: " << lines[0];
}

TEST(Client, StoresOnlyLIDAndPhoneNumberPairs) {
  auto lids = std::make_shared<RecordingLIDs>();
  auto sink = std::make_shared<platform::log::MemorySink>();
  auto c = Client::NewClient(BoundDevice(lids, true), util::log::Structured(platform::log::Logger(sink)));
  const JID lid{"9", 0, 0, 0, std::string(types::HiddenUserServer)};
  const JID pn{"5", 0, 0, 0, std::string(types::DefaultUserServer)};
  // Has the same user part as pn but another server, which shows that the server decides and not
  // the number.
  const JID zdr{"5", 0, 0, 0, std::string(types::ZedadoradServer)};
  struct Case {
    JID first, second;
    bool saved;
  } cases[] = {
      {lid, pn, true}, {pn, lid, true}, {pn, pn, false}, {lid, lid, false}, {zdr, lid, false}, {pn, zdr, false},
  };
  for (const auto& k : cases) {
    lids->saved.clear();
    ClientTestPeer(*c).StoreLIDPNMapping(platform::Background(), k.first, k.second);
    if (k.saved) {
      ASSERT_EQ(lids->saved.size(), 1u) << k.first.String() << " " << k.second.String();
      // Both accepted orders must end up as the same mapping, with the LID first.
      EXPECT_EQ(lids->saved[0], (store::LIDMapping{lid, pn}));
    } else {
      EXPECT_TRUE(lids->saved.empty()) << k.first.String() << " " << k.second.String();
    }
  }
  lids->fail = true;
  ClientTestPeer(*c).StoreLIDPNMapping(platform::Background(), pn, lid);
  const auto lines = sink->Lines();
  // The single line comes from the failed save, so neither the saved nor the ignored pairs above
  // logged anything.
  ASSERT_EQ(lines.size(), 1u);
  // The sink's lines are escaped, so the ">" of the arrow appears as a backslash followed by
  // u003e.
  EXPECT_NE(lines[0].find("Failed to store LID-PN mapping for 9@lid -\\u003e 5@"), std::string::npos);
  EXPECT_NE(lines[0].find(": disk full"), std::string::npos);
}

}  // namespace
}  // namespace kolvanic
