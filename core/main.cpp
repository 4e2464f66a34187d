// The C entry points, the request queue and the request pump.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/core.h"
#include "core/vo.h"
#include "platform/base/sync.h"

namespace {

constexpr size_t kRequestQueueCapacity = 4096;

// The host's settings of the core: ORVANE_CORE_LOG=debug writes debug lines to core.log.
core::CoreDeps hostSettings() {
  core::CoreDeps deps;
  if (const char* level = std::getenv("ORVANE_CORE_LOG"); level != nullptr && std::strcmp(level, "debug") == 0) {
    deps.logLevel = platform::log::Level::kDebug;
  }
  return deps;
}

// Request texts waiting for the pump; exists before VoStart and is never
// destroyed (host threads may still be in VoRequest while the process exits).
platform::BoundedQueue<std::string>& requestQueue() {
  static auto* q = new platform::BoundedQueue<std::string>(kRequestQueueCapacity);
  return *q;
}

std::atomic<VoCallback> hostCallback{nullptr};
std::atomic<bool> started{false};

// Hands one text to the host: a C-allocated copy that lives during the call.
void emitToHost(std::string_view json) {
  VoCallback cb = hostCallback.load();
  if (cb == nullptr) return;
  char* buf = static_cast<char*>(std::malloc(json.size() + 1));
  if (buf == nullptr) return;
  std::memcpy(buf, json.data(), json.size());
  buf[json.size()] = '\0';
  vo_invoke(cb, buf);
  std::free(buf);
}

// The process's core and the thread that starts it and then pumps requests
// into it. Lives until the process exits; at exit it stops the pump, cancels
// the core's work and waits for all of it.
class Host {
 public:
  void Start(std::string dataDir) {
    std::lock_guard lock(mu_);
    try {
      thread_ = std::thread([this, dir = std::move(dataDir)]() mutable { run(std::move(dir)); });
    } catch (const std::system_error&) {
      // No thread, no core: requests keep waiting, as before a start.
    }
  }
  ~Host() {
    stopping_ = true;
    requestQueue().Close();  // the pump ends after the request it is handing over
    std::shared_ptr<core::Core> c;
    {
      std::lock_guard lock(mu_);
      c = core_;
    }
    if (c) c->Cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    core_.reset();  // waits for the core's work
  }

 private:
  void run(std::string dataDir) {
    auto c = core::Core::NewCore(std::move(dataDir), emitToHost, hostSettings());
    {
      std::lock_guard lock(mu_);
      core_ = c;
    }
    platform::Event ready;
    c->Start(ready);  // no request is handled before the first state event
    while (auto text = requestQueue().Pop()) {
      if (stopping_) return;  // the process exits: what still waits is dropped
      c->HandleRequest(std::move(*text));
    }
  }

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::thread thread_;              // guarded by mu_ until joined
  std::shared_ptr<core::Core> core_;  // guarded by mu_
};

// The host lives until the process exits. Its destructor (which stops the core
// and joins every thread) is an exit handler, and exit handlers run in the
// reverse order of their registration: OpenSSL registers its own clean-up
// when it is first initialised, so it is initialised before the host exists.
// Otherwise a core thread still setting up TLS at exit (an HTTP client made
// for a login) would run on OpenSSL's freed state.
Host& host() {
  [[maybe_unused]] static const bool sslReady = OPENSSL_init_ssl(0, nullptr) == 1;
  static Host h;
  return h;
}

}  // namespace

extern "C" void vo_invoke(VoCallback callback, const char* json) { callback(json); }

extern "C" void VoStart(const char* dataDir, VoCallback callback) {
  // A second start would race the first over the same queue and data directory.
  if (started.exchange(true)) return;
  hostCallback.store(callback);
  host().Start(dataDir ? dataDir : "");
}

extern "C" void VoRequest(const char* json) {
  if (json == nullptr) return;
  requestQueue().Push(std::string(json));
}
