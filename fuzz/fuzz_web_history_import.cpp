// Reads the input as the params of what the history import hands the core
// from the web page (the chat rows, the messages with their pictures and
// links, the reaction updates), given to a running core on a data directory
// of its own: each of the three requests gets its one response. Seeds:
// fuzz/seeds/fuzz_web_history_import (the params of the web import tests).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/core.h"
#include "platform/base/sync.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;

// A core over a temporary data directory, never connected; the folder goes
// when the process ends.
class Host {
 public:
  Host() {
    std::string name = (fs::temp_directory_path() / "orvane-fuzz-web-import-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    dir_ = name;
    ::setenv("ORVANE_KEYSTORE_DIR", (dir_ / "keys").c_str(), 1);
    core::CoreDeps deps;
    deps.protocolClients = [](auto, auto) -> platform::Result<std::shared_ptr<core::ProtocolClient>> {
      return platform::Fail("no network here");
    };
    core_ = core::Core::NewCore((dir_ / "data").string(), [this](std::string_view json) { Emitted(json); },
                                std::move(deps));
    platform::Event ready;
    core_->Start(ready);
  }
  ~Host() {
    core_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Sends one request and waits for its response.
  void Call(std::string_view method, std::string_view params) {
    std::unique_lock lock(mu_);
    const int64_t id = ++sent_;
    lock.unlock();
    core_->HandleRequest(R"({"id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                         R"(","params":)" + std::string(params) + "}");
    lock.lock();
    if (!answered_.wait_for(lock, std::chrono::minutes(2), [&] { return responses_ >= id; })) std::abort();
  }

 private:
  void Emitted(std::string_view json) {
    if (!json.starts_with(R"({"type":"response")")) return;
    std::lock_guard lock(mu_);
    ++responses_;
    answered_.notify_all();
  }

  fs::path dir_;
  std::mutex mu_;
  std::condition_variable answered_;
  int64_t sent_ = 0;       // guarded by mu_
  int64_t responses_ = 0;  // guarded by mu_
  std::shared_ptr<core::Core> core_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host host;
  const std::string_view params(reinterpret_cast<const char*>(data), size);
  // A text that is no single JSON value would change the envelope around it.
  platform::json::Raw value;
  if (!platform::json::Unmarshal(params, value)) return 0;
  for (std::string_view method : {"web.importThreads", "web.importMessages", "web.importReactions"}) {
    host.Call(method, params);
  }
  return 0;
}
