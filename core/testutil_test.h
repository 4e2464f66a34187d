// Shared helpers of the core's tests: a temporary data directory and a core
// whose envelopes are captured in memory.
#pragma once

#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"

namespace core::testing {

class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("orvane-core-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Collects every envelope a core emits.
class Capture {
 public:
  Emitter emitter() {
    return [this](std::string_view json) {
      std::lock_guard lock(mu_);
      texts_.emplace_back(json);
      cv_.notify_all();
    };
  }
  // Waits until at least n envelopes arrived; gives all received so far.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return texts_.size() >= n; });
    return texts_;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Seals secrets with a key file in a folder of this test process, never the
// user's own key store.
inline void UseTestKeyStore() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("orvane-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  ::setenv("ORVANE_KEYSTORE_DIR", dir.c_str(), 1);
}

// A started core over a temporary data directory.
struct StartedCore {
  TempDir dir;
  Capture capture;
  std::shared_ptr<Core> core;
  StartedCore() {
    UseTestKeyStore();
    core = Core::NewCore(dir.str(), capture.emitter());
    platform::Event ready;
    core->Start(ready);
  }
};

}  // namespace core::testing
