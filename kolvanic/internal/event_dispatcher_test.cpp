/*
 * Checks the order in which events and handlers run, what counts as a failure, and what happens
 * once the task group is closed. Events carry a number so that a handler can tell which one it
 * got. The direct dispatches run on the test's own thread and need no lock or wait, while the
 * ordered delivery is watched through a mutex and the count of undelivered events.
 */
#include "kolvanic/internal/event_dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "testkit/wait.h"

namespace kolvanic::internal {
namespace {


// The number travels as the text of the event's only code, and NumberOf reads it back.
events::Event Numbered(int n) { return events::QR{{std::to_string(n)}}; }
int NumberOf(const events::Event& e) { return std::stoi(std::get<events::QR>(e).Codes.at(0)); }

TEST(EventDispatcherTest, EventsHandedOverInOrderArriveInThatOrder) {
  platform::TaskGroup tasks("test");
  EventDispatcher dispatcher(tasks, nullptr);
  std::mutex mu;
  std::vector<int> seen;   // guarded by mu
  int concurrent = 0;      // guarded by mu: handlers running at once
  int mostConcurrent = 0;  // guarded by mu
  dispatcher.Add([&](const events::Event& e) {
    {
      std::lock_guard lock(mu);
      // Raised on entry and lowered on exit, with the lock free in between: two handlers running
      // at once would bring the maximum to 2.
      mostConcurrent = std::max(mostConcurrent, ++concurrent);
    }
    std::this_thread::yield();  // gives a second delivering task a chance to overtake
    std::lock_guard lock(mu);
    --concurrent;
    seen.push_back(NumberOf(e));
    return true;
  });
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) dispatcher.DispatchInOrder(Numbered(i));
  // An event leaves the count only after its handler has returned, so at zero all 500 numbers are
  // in `seen`.
  ASSERT_TRUE(testkit::WaitUntil([&] { return dispatcher.Undelivered() == 0; }, "every event was delivered"));
  tasks.Close();
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(mostConcurrent, 1);
}

TEST(EventDispatcherTest, HandlersRunInOrderUntilOneFails) {
  struct Row {
    std::string name;
    // The index of each handler that ran goes into `called`, so a row shows both where the
    // delivery stopped and that the handlers after it were left out.
    std::vector<int> results;  // what each handler does: 1 handles, 0 fails, -1 throws
    std::vector<int> called;
    bool failed;
  };
  const std::vector<Row> rows = {
      {"all handle it", {1, 1, 1}, {0, 1, 2}, false},
      {"the second fails", {1, 0, 1}, {0, 1}, true},
      {"the first fails", {0, 1}, {0}, true},
      {"no handlers", {}, {}, false},
      {"the second throws", {1, -1, 1}, {0, 1}, true},
      {"the last throws", {1, 1, -1}, {0, 1, 2}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::TaskGroup tasks("test");
    EventDispatcher dispatcher(tasks, nullptr);
    std::vector<int> called;
    for (size_t i = 0; i < row.results.size(); ++i) {
      // `i` is captured by value because the handler runs after the loop has ended; the rest
      // outlives the dispatch and is captured by reference.
      dispatcher.Add([&, i](const events::Event&) {
        called.push_back(int(i));
        if (row.results[i] < 0) throw std::runtime_error("boom");
        return row.results[i] == 1;
      });
    }
    // True means that a handler failed, so the row without handlers gives false, and a throw
    // counts the same as returning 0.
    EXPECT_EQ(dispatcher.Dispatch(Numbered(1)), row.failed);
    EXPECT_EQ(called, row.called);
  }
}

TEST(EventDispatcherTest, AnEscapingExceptionIsLoggedWithTheEventsType) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  platform::TaskGroup tasks("test");
  EventDispatcher dispatcher(tasks, util::log::Structured(platform::log::Logger(sink)));
  bool later = false;
  dispatcher.Add([](const events::Event&) -> bool { throw std::runtime_error("boom"); });
  // The assignment is also the return value: if this handler ran, it would report success and
  // leave its mark in `later`.
  dispatcher.Add([&](const events::Event&) { return later = true; });
  EXPECT_TRUE(dispatcher.Dispatch(Numbered(1)));  // counts as a failure
  EXPECT_FALSE(later);
  bool logged = false;
  // Looks for the event's type name and the exception's text together, and leaves out the stack
  // that follows them in the message.
  for (const auto& l : sink->Lines()) logged |= l.find("while handling a events.QR: boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(EventDispatcherTest, AClosedTaskGroupDropsWhatWouldWaitForIt) {
  platform::TaskGroup tasks("test");
  // Closed before anything is handed over, so neither call gets a task. Each must then take back
  // the count it had raised, or Undelivered would stay above zero for good.
  tasks.Close();
  EventDispatcher dispatcher(tasks, nullptr);
  bool handled = false;
  dispatcher.Add([&](const events::Event&) { return handled = true; });
  dispatcher.DispatchInOrder(Numbered(1));
  dispatcher.DispatchOnNewTask(Numbered(2));
  EXPECT_EQ(dispatcher.Undelivered(), 0u);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace kolvanic::internal
