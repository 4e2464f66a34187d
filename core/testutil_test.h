// Shared helpers of the core's tests: a core whose envelopes are captured in
// memory, over a temporary data directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_test_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace core::testing {

using TempDir = testkit::TempDir;

// Collects every envelope a core emits.
class Capture {
 public:
  Emitter emitter() {
    return [s = s_](std::string_view json) {
      std::lock_guard lock(s->mu);
      s->texts.emplace_back(json);
      s->cv.notify_all();
    };
  }
  // Waits until at least n envelopes arrived; gives all received so far.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = testkit::kWaitDeadline) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return s_->texts.size() >= n; });
    return s_->texts;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(s_->mu);
    return s_->texts;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Seals secrets with a key file in a folder of this test process, never the
// user's own key store. The folder goes when the process exits.
inline void UseTestKeyStore() {
  static const testkit::TempDir dir("orvane-keys");
  ::setenv("ORVANE_KEYSTORE_DIR", dir.str().c_str(), 1);
}

// Hands `json` to the core and waits for its answer among the envelopes
// arriving from then on; gives the answer.
inline std::string RequestAndWait(Core& core, Capture& capture, const std::string& json) {
  const size_t before = capture.All().size();
  core.HandleRequest(json);
  std::string response;
  auto answered = [&] {
    auto all = capture.All();
    for (size_t k = before; k < all.size(); ++k)
      if (all[k].starts_with(R"({"type":"response")")) return response = all[k], true;
    return false;
  };
  EXPECT_TRUE(testkit::WaitUntil(answered, "a response to " + json));
  return response;
}

// The envelope count once every text emitted so far has reached the host:
// the mark to read a step's events from. A text emitted while another
// thread was handing its own to the host waits in the core's queue and
// arrives after the call that made it returned; the answer to a request
// comes after such texts, so one is asked for first.
inline size_t MarkAfterQueuedTexts(Core& core, Capture& capture) {
  RequestAndWait(core, capture, R"({"id":987653,"method":"test.drainEvents"})");
  return capture.All().size();
}

// A started core over a temporary data directory.
struct StartedCore {
  TempDir dir;
  Capture capture;
  std::shared_ptr<Core> core;
  explicit StartedCore(CoreDeps deps = {}) {
    UseTestKeyStore();
    deps.logLevel = platform::log::Level::kDebug;  // tests read the sync's debug lines
    core = Core::NewCore(dir.str(), capture.emitter(), std::move(deps));
    platform::Event ready;
    core->Start(ready);
  }
  CoreTestPeer peer() { return CoreTestPeer(*core); }
  size_t Mark() { return MarkAfterQueuedTexts(*core, capture); }
};

}  // namespace core::testing
