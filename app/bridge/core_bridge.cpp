#include "app/bridge/core_bridge.h"

#include <glib.h>

#include <cstring>
#include <system_error>

#include "platform/base/private_files.h"

namespace app::bridge {

using platform::Result;
using platform::mainloop::MainExecutor;

const platform::Error ErrNoReply = platform::Error::Sentinel("no reply from the core");
const platform::Error ErrCoreBusy = platform::Error::Sentinel("the core is busy: too many requests are waiting");

platform::Error MakeCoreError(std::string message) {
  auto detail = std::make_shared<CoreError>(message);
  return platform::Error::WithDetail(std::move(message), std::move(detail));
}

FailureKind FailureKindOf(const platform::Error& error) {
  if (platform::As<UndecodableResult>(error)) return FailureKind::decode;
  if (platform::Is(error, ErrNoReply) || platform::Is(error, ErrCoreBusy)) return FailureKind::timeOut;
  if (const auto* core = platform::As<CoreError>(error)) {
    // The core's fixed "not connected", as it stands or at the end of a text that wraps it.
    const std::string_view m = core->message;
    if (m == "not connected" || m.ends_with(": not connected")) return FailureKind::notConnected;
    return FailureKind::coreError;
  }
  return FailureKind::local;
}

platform::Error MakeUndecodable(const platform::Error& decoderError) {
  return platform::Error::WithDetail(decoderError.Text(), std::make_shared<UndecodableResult>());
}

namespace {
// The bridge that receives the core's envelopes; main thread only.
CoreBridge* g_current = nullptr;
}  // namespace

// The parked caller: lives in the suspended coroutine's frame until resumed.
// A caller cancelled while parked leaves the bridge's table as its frame goes;
// the frame never outlives the bridge, whose lifetime cancels it.
struct CoreBridge::Waiter {
  CoreBridge* bridge;
  int64_t id;
  std::string method;
  std::string text;
  std::coroutine_handle<> caller;
  std::optional<Result<Response>> outcome;
  platform::mainloop::Env::Id timer = 0;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    caller = h;
    if (!bridge->hasRoom()) {
      outcome = platform::Fail(platform::Error::Wrap(ErrCoreBusy, "%w; \"" + method + "\" was not sent"));
      return false;  // the caller goes on at once with the failure
    }
    // Parking and handing over happen in one stretch of the main thread, so a
    // response cannot arrive before its caller is parked.
    bridge->park(id, this, method);
    bridge->handOver(id, std::move(text));
    return true;
  }
  Result<Response> await_resume() { return std::move(*outcome); }
  ~Waiter() {
    if (caller && !outcome) bridge->unpark(id);
  }
};

CoreBridge::CoreBridge(platform::mainloop::Env& env, Options options)
    : link_(std::move(options.link)),
      env_(env),
      requestLimit_(options.requestLimit),
      coreQueueCapacity_(options.coreQueueCapacity),
      heldLimit_(options.heldLimit) {
  g_current = this;
  // The executor that core threads post to is made here, on the main thread,
  // before the core can call back.
  (void)MainExecutor::Default();
}

CoreBridge::~CoreBridge() {
  // Callers still waiting get ErrGone in a later turn; their requests leave
  // the pending table, with their time limits, as the bound tasks go.
  lifetime_.end();
  tasks_.CancelAll();
  if (g_current == this) g_current = nullptr;
}

void CoreBridge::start(const std::filesystem::path& dataDirectory) {
  if (started_) return;
  started_ = true;
  dataDirectory_ = dataDirectory;
  platform::IgnoreError(platform::MakePrivateDirs(dataDirectory), "a failure shows as the core's own start-up error");
  link_->Start(dataDirectory.string(), &CoreBridge::coreCallback);
}

Task<Result<Response>> CoreBridge::sendEncoded(int64_t id, std::string method, Result<std::string> params) {
  if (!params) co_return platform::Fail(params.error());
  std::string text;
  text.reserve(params->size() + method.size() + 40);
  text += R"({"id":)";
  text += std::to_string(id);
  text += R"(,"method":)";
  platform::json::AppendQuoted(text, method);
  text += R"(,"params":)";
  text += *params;
  text += '}';
  // A named awaiter: g++ 12 mishandles the destruction of a temporary one in
  // a co_await expression.
  Waiter waiter{this, id, std::move(method), std::move(text), {}, std::nullopt, 0};
  auto outcome = co_await waiter;
  co_return outcome;
}

void CoreBridge::park(int64_t id, Waiter* w, const std::string& method) {
  pending_[id] = w;
  w->timer = env_.after(requestLimit_, [this, id, method] {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(requestLimit_).count();
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    it->second->timer = 0;
    dropHeld(id);
    resume(id, platform::Fail(platform::Error::Wrap(
                   ErrNoReply, "%w to \"" + method + "\" within " + std::to_string(secs) + " s")));
  });
}

void CoreBridge::unpark(int64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second->timer) env_.cancel(it->second->timer);
  pending_.erase(it);
  dropHeld(id);
}

void CoreBridge::dropHeld(int64_t id) {
  if (!held_.empty()) std::erase_if(held_, [id](const Held& h) { return h.id == id; });
}

void CoreBridge::resume(int64_t id, Result<Response> outcome) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Waiter* w = it->second;
  pending_.erase(it);
  if (w->timer) env_.cancel(w->timer);
  w->outcome = std::move(outcome);
  w->caller.resume();
}

bool CoreBridge::hasRoom() const {
  return handedOver_.size() + held_.size() < coreQueueCapacity_ + heldLimit_;
}

void CoreBridge::handOver(int64_t id, std::string text) {
  if (held_.empty() && handedOver_.size() < coreQueueCapacity_) {
    handedOver_.insert(id);
    link_->Request(text.c_str());
  } else {
    held_.push_back(Held{id, std::move(text)});
  }
}

void CoreBridge::handOverHeld() {
  while (!held_.empty() && handedOver_.size() < coreQueueCapacity_) {
    Held next = std::move(held_.front());
    held_.pop_front();
    if (!pending_.contains(next.id)) continue;  // cancelled or timed out while held: never sent
    handedOver_.insert(next.id);
    link_->Request(next.text.c_str());
  }
}

void CoreBridge::log(std::string text) { Fire(*this, model::requests::kLog, model::LogParams{std::move(text)}); }

void CoreBridge::handle(std::string message) {
  // Parsed once: a response's result and an event's data are read from this document.
  auto doc = platform::json::Document::ParseOwned(std::move(message));
  std::optional<Envelope> env;
  if (doc && platform::json::KindOf(doc->Root()) == platform::json::Kind::kObject) {
    env.emplace();
    if (!model::ReadValue(doc->Root(), *env)) env.reset();
  }
  if (!env) {
    env_.log("CoreBridge: undecodable message from core");
    return;
  }
  if (env->type == "response") {
    if (!env->id) return;
    // An answered request leaves the core's queue (also when its caller went).
    if (handedOver_.erase(*env->id) > 0) handOverHeld();
    if (!pending_.contains(*env->id)) return;
    if (env->error) {
      resume(*env->id, platform::Fail(MakeCoreError(*env->error)));
    } else {
      resume(*env->id, Response{std::move(*doc)});
    }
  } else if (env->type == "event") {
    if (!env->event || !onEvent) return;
    onEvent(CoreEvent{*env->event, doc->Text(), doc->Root()});
  }
}

void CoreBridge::coreCallback(const char* json) {
  if (!json) return;
  std::string copy(json, std::strlen(json));  // the core frees its text when we return
  MainExecutor::Default().Post([copy = std::move(copy)]() mutable {
    if (g_current) g_current->handle(std::move(copy));
  });
}

}  // namespace app::bridge
