// The C entry points, the request queue and the request pump.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "core/vo.h"
#include "platform/base/sync.h"

namespace {

constexpr size_t kRequestQueueCapacity = 4096;

// Request texts waiting for the pump; exists before VoStart and is never closed.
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

void startupThread(std::string dataDir) {
  auto c = core::Core::NewCore(std::move(dataDir), emitToHost);
  auto ready = std::make_shared<platform::Event>();
  std::thread([c, ready] {
    ready->Wait();
    for (;;) {
      auto text = requestQueue().Pop();
      if (!text) return;
      c->HandleRequest(std::move(*text));
    }
  }).detach();
  c->Start(*ready);
}

}  // namespace

extern "C" void vo_invoke(VoCallback callback, const char* json) { callback(json); }

extern "C" void VoStart(const char* dataDir, VoCallback callback) {
  // A second start would race the first over the same queue and data directory.
  if (started.exchange(true)) return;
  hostCallback.store(callback);
  std::string dir = dataDir ? dataDir : "";
  std::thread(startupThread, std::move(dir)).detach();
}

extern "C" void VoRequest(const char* json) {
  if (json == nullptr) return;
  requestQueue().Push(std::string(json));
}
