// Fakes for tests of the call manager: a WebPage whose answers and waits the
// test controls, and call windows that record what was done to them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/web/call_manager.h"

namespace app::web {

// A waiting point the test opens by hand (resumes its waiters at once).
class Gate {
 public:
  bool held = false;
  size_t waiting() const { return waiters_.size(); }
  // Opens the gate before resuming anyone, so a resumed coroutine that comes back to it passes
  // straight through. The list is moved out first because a waiter may close the gate and wait
  // again, which would otherwise change the vector during the loop.
  void open() {
    held = false;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w();
  }
  struct Wait {
    Gate* gate;
    // An open gate doesn't suspend at all, so the coroutine goes on inside the caller's own call
    // and needs no main loop.
    bool await_ready() const noexcept { return !gate->held; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
      gate->waiters_.emplace_back(h);
    }
    void await_resume() const noexcept {}
  };
  Wait wait() { return Wait{this}; }

 private:
  std::vector<platform::mainloop::Resumer> waiters_;
};

class FakeWebPage : public WebPage {
 public:
  bool startAnswer = true;
  // Answers of evaluateJSON by script text; a missing script fails.
  std::map<std::string, platform::Result<std::string>> answers;
  // One gate for each wait a test can stop at. All start open.
  Gate startGate, acquireGate, evaluateGate;
  std::vector<std::string> navigations;  // "path fresh|reuse"
  struct Evaluation {
    std::string script;
    ScriptArguments arguments;
  };
  std::vector<Evaluation> evaluations;
  // These two are equal whenever every exclusive use has been given back.
  int acquisitions = 0, releases = 0;

  Task<bool> start(bool) override {
    auto wait = startGate.wait();
    co_await wait;
    co_return startAnswer;
  }
  Task<> resetSession(bool) override { co_return; }
  Task<> navigate(std::string path, bool fresh) override {
    navigations.push_back(path + (fresh ? " fresh" : " reuse"));
    co_return;
  }
  Task<> reloadPage() override { co_return; }
  Task<> openRequest(std::string, bool) override { co_return; }
  Task<platform::Result<std::string>> evaluateJSON(std::string script, ScriptArguments arguments,
                                                   ScriptWorld) override {
    // Recorded before the gate, so a test can see that the script was requested while its answer
    // is held back. The answer itself is looked up after the gate and can still be changed in the
    // meantime.
    evaluations.push_back({script, arguments});
    auto wait = evaluateGate.wait();
    co_await wait;
    auto it = answers.find(script);
    if (it == answers.end()) co_return platform::Fail("no answer for the script");
    co_return it->second;
  }
  Task<platform::Result<int64_t>> acquireExclusiveAccess() override {
    auto wait = acquireGate.wait();
    co_await wait;
    // Counted when access is granted, not when it is requested, so a caller still waiting at the
    // gate doesn't upset the comparison with releases.
    ++acquisitions;
    co_return int64_t(1);
  }
  Task<> park() override { co_return; }
  void releaseExclusiveAccess(int64_t) override { ++releases; }
  int64_t session() const override { return 1; }
  bool hasExclusiveWaiters() const override { return false; }
  std::optional<std::string> currentPath() const override { return std::nullopt; }
  bool isRestoreWindowVisible() const override { return false; }
  void attach(Gtk::Widget*) override {}
};

class FakeCallWindow : public CallWindow {
 public:
  // Kept apart from the window and shared with the test, because the manager owns the window and
  // may destroy it before the test looks.
  struct Record {
    std::string title;
    int presented = 0;
    std::vector<std::string> failures;  // "heading | detail"
    int closes = 0;
    const void* view = nullptr;
    const int* activations = nullptr;  // the application's, counted where the test counts them
    std::vector<int> activationsWhenPresented;
  };
  FakeCallWindow(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void present() override {
    ++record_->presented;
    // Stores the count as it is now. A window presented before the application was activated would
    // therefore show a lower number than the test expects.
    if (record_->activations) record_->activationsWhenPresented.push_back(*record_->activations);
  }
  void showFailure(const std::string& heading, const std::string& detail) override {
    record_->failures.push_back(heading + " | " + detail);
  }
  void close() override {
    // Counted before onClose runs, since the manager drops its window in that callback.
    ++record_->closes;
    if (onClose) onClose();
  }
  const void* webView() const override { return record_->view; }
  void attach(Gtk::Widget&, const void* handle, std::function<void()>) override { record_->view = handle; }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace app::web
