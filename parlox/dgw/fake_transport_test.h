// Test helpers for the gateway: an in-memory transport that records every
// message written to it, and frame text of recorded messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "parlox/dgw/frames.h"
#include "testkit/deadline.h"

namespace parlox::dgw {

class FakeTransport : public connectionTransport {
 public:
  platform::Status Close(int, std::string_view) override { return platform::Ok(); }
  platform::Status CloseNow() override { return platform::Ok(); }
  platform::Result<platform::websocket::Message> Read(const platform::Context&) override {
    return platform::Fail("not readable");
  }
  platform::Status Write(const platform::Context& ctx, MessageType type, std::string_view data) override {
    EXPECT_EQ(type, MessageType::kBinary);
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(data);
      hook = onWrite;
    }
    cv_.notify_all();
    if (hook) hook(data);
    if (fail) return platform::Fail("broken pipe");
    return platform::Ok();
  }

  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits until at least `n` messages were written.
  bool WaitForWrites(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testkit::kWaitDeadline, [&] { return writes_.size() >= n; });
  }

  // Called with every message after it was recorded (set before use).
  std::function<void(std::string_view)> onWrite;
  bool fail = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
};

// The text forms of the frames in one message.
inline std::vector<std::string> FrameTexts(std::string_view message) {
  std::vector<std::string> out;
  auto st = decodeFrames(Bytes(std::string(message)),
                                      [&](AnyFrame f) { out.push_back(AsFrame(f).String()); });
  if (!st) out.push_back("error: " + st.error().Text());
  return out;
}

}  // namespace parlox::dgw
