// CoreBridge: the app's one connection to the core. It starts the core on the
// account's data directory, numbers every request, parks the waiting caller
// under its id until the matching response, moves every envelope from the
// core's thread to the main thread, and hands each event by name to its one
// subscriber. Everything but the C callback runs on the main thread.
//
// A request whose response never comes fails its caller after an app-side
// limit a little beyond the core's own 120 s handler limit, and its pending
// entry is dropped (a late response for it is then ignored).
//
// The core's request queue holds 4096 texts, and handing it one more makes
// the caller wait until the core takes one. The main thread never waits: the
// bridge counts the requests it handed over that are not answered yet (each
// gets exactly one response), holds further ones in its own queue until
// responses make room, and fails a request at once with ErrCoreBusy when its
// own queue is full as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "app/bridge/core_link.h"
#include "app/model/json.h"
#include "app/model/params.h"
#include "app/model/requests.h"
#include "platform/base/error.h"
#include "platform/mainloop/executor.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/env.h"

namespace app::bridge {

using platform::mainloop::Task;

// The error of a response that carries "error": the core's text unchanged.
struct CoreError : platform::ErrorDetail {
  explicit CoreError(std::string m) : message(std::move(m)) {}
  std::string message;
};
platform::Error MakeCoreError(std::string message);

// No response within the app-side limit.
extern const platform::Error ErrNoReply;
// Neither the core's queue nor the bridge's own has room for a request.
extern const platform::Error ErrCoreBusy;

// What a failed request ran into, so that the person is told the right thing.
enum class FailureKind {
  decode,        // an answer came, but its result could not be read
  timeOut,       // no answer in time (ErrNoReply), or no room to send the request (ErrCoreBusy)
  coreError,     // the core refused the request: its own text (CoreError)
  notConnected,  // the core has no connection to the service (its "not connected")
  local,         // anything else: a failure of the app's own, such as a file that could not be copied
};
FailureKind FailureKindOf(const platform::Error& error);

// The mark of a result that did not decode; the error keeps the decoder's text.
struct UndecodableResult : platform::ErrorDetail {};
platform::Error MakeUndecodable(const platform::Error& decoderError);

inline constexpr std::chrono::seconds kRequestLimit{130};
// Requests the core holds without answer before handing it one more would wait.
inline constexpr size_t kCoreQueueCapacity = 4096;

// The record read from every message of the core.
struct Envelope {
  std::string type;
  std::optional<int64_t> id;
  std::optional<std::string> event;
  std::optional<std::string> error;
  static auto ModelFields() {
    using model::Field;
    return std::tuple{Field("type", &Envelope::type), Field("id", &Envelope::id), Field("event", &Envelope::event),
                      Field("error", &Envelope::error)};
  }
};

// A response of the core as its caller gets it: the document the bridge
// parsed from it (the result is read from there, not parsed again), which
// keeps the response's text.
struct Response {
  platform::json::Document document;
  // The whole text (invalid UTF-8 replaced).
  const std::string& text() const { return document.Text(); }
};

// One event of the core as the bridge hands it over: its name, the whole
// envelope's text, and the envelope as parsed once by the bridge (its `data`
// is read from there, not parsed again). Valid during the call only.
struct CoreEvent {
  std::string_view name;
  const std::string& text;
  const platform::json::Node* envelope;
};

class CoreBridge {
 public:
  struct Options {
    std::unique_ptr<CoreLink> link;                 // required: the core (CoreModuleLink in the program)
    std::chrono::milliseconds requestLimit = kRequestLimit;
    size_t coreQueueCapacity = kCoreQueueCapacity;
    size_t heldLimit = 4096;  // requests held by the bridge while the core's queue is full
  };

  // `env`: the requests' time limits and the system log ("CoreBridge:
  // undecodable message from core").
  CoreBridge(platform::mainloop::Env& env, Options options);
  ~CoreBridge();
  CoreBridge(const CoreBridge&) = delete;
  CoreBridge& operator=(const CoreBridge&) = delete;

  // Creates the directory (errors ignored) and starts the core on it. Once.
  void start(const std::filesystem::path& dataDirectory);
  const std::filesystem::path& dataDirectory() const { return dataDirectory_; }

  // Sends `method` with `params` and gives the whole response, or the core's
  // error (CoreError), the encoder's error, ErrNoReply, or ErrGone when the
  // bridge goes first. The request leaves before this returns; the result
  // comes on the main thread.
  template <class P>
  Task<platform::Result<Response>> send(std::string method, const P& params) {
    return sendJSON(std::move(method), model::Encode(params));
  }
  // send with the params already written as JSON (on another thread, say),
  // or the writer's error.
  Task<platform::Result<Response>> sendJSON(std::string method, platform::Result<std::string> params) {
    int64_t id = ++nextID_;  // an id is used up even when encoding fails
    return lifetime_.bind(sendEncoded(id, std::move(method), std::move(params)));
  }

  // Writes one diagnostic line into the core's log; nobody waits for it.
  void log(std::string text);

  // The one subscriber of events.
  std::function<void(const CoreEvent& event)> onEvent;

  // Handles one message of the core (main thread).
  void handle(std::string message);

  // The C callback given to the core: copies the text and posts it to the main context.
  static void coreCallback(const char* json);

  size_t pendingCount() const { return pending_.size(); }
  // Requests handed to the core and not answered yet; requests held back.
  size_t handedOverCount() const { return handedOver_.size(); }
  size_t heldCount() const { return held_.size(); }
  int64_t lastID() const { return nextID_; }
  // The requests sent without anyone awaiting them (Fire); cancelled when the bridge goes.
  platform::mainloop::TaskScope& tasks() { return tasks_; }

 private:
  struct Waiter;
  Task<platform::Result<Response>> sendEncoded(int64_t id, std::string method, platform::Result<std::string> params);
  void park(int64_t id, Waiter* w, const std::string& method);
  void unpark(int64_t id);
  void resume(int64_t id, platform::Result<Response> outcome);
  bool hasRoom() const;
  // Hands the request to the core when its queue has room, else holds it.
  void handOver(int64_t id, std::string text);
  // Hands held requests over while the core's queue has room; those whose caller went are dropped.
  void handOverHeld();
  // Forgets a held request whose caller no longer waits (it is never sent).
  void dropHeld(int64_t id);

  std::unique_ptr<CoreLink> link_;
  platform::mainloop::Env& env_;
  std::chrono::milliseconds requestLimit_;
  size_t coreQueueCapacity_;
  size_t heldLimit_;
  std::filesystem::path dataDirectory_;
  bool started_ = false;

  // Main thread only.
  int64_t nextID_ = 0;
  std::unordered_map<int64_t, Waiter*> pending_;
  std::unordered_set<int64_t> handedOver_;  // handed to the core, not answered yet
  struct Held {
    int64_t id;
    std::string text;
  };
  std::deque<Held> held_;  // waiting for room in the core's queue, oldest first
  // The requests its callers await: when the bridge goes, they get ErrGone.
  platform::mainloop::Lifetime lifetime_;
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

// Decodes the `result` of a response message as R.
template <class R>
platform::Result<R> DecodeResult(const std::string& response) {
  return model::DecodeMember<R>(response, "result");
}

// Decodes the `result` of a response the bridge has parsed as R.
template <class R>
platform::Result<R> DecodeResult(const Response& response) {
  return model::DecodeMember<R>(response.document.Root(), "result");
}

// Decodes the `data` of an event message as T.
template <class T>
platform::Result<T> DecodeEvent(const std::string& message) {
  return model::DecodeMember<T>(message, "data");
}

// Decodes the `data` of an event the bridge has parsed as T.
template <class T>
platform::Result<T> DecodeEvent(const CoreEvent& event) {
  return model::DecodeMember<T>(event.envelope, "data");
}

// Sends a request and reads the response's `result` as its result record (a
// result that does not decode is a failure marked UndecodableResult); a request without a result
// record gives only whether it failed.
//
// Coroutines here and above await named locals only: g++ 12 mishandles
// temporaries (awaiters, tasks, arguments of the awaited call) that live
// across a suspension inside a co_await expression.
template <class P, class R>
  requires(!std::is_void_v<R>)
Task<platform::Result<R>> Call(CoreBridge& core, model::Request<P, R> request, P params) {
  auto sent = core.send(std::string(request.method), params);
  auto response = co_await sent;
  if (!response) co_return platform::Fail(response.error());
  auto decoded = DecodeResult<R>(*response);
  if (!decoded) co_return platform::Fail(MakeUndecodable(decoded.error()));
  co_return decoded;
}

template <class P>
Task<platform::Status> Call(CoreBridge& core, model::Request<P, void> request, P params) {
  auto sent = core.send(std::string(request.method), params);
  auto response = co_await sent;
  if (!response) co_return platform::Fail(response.error());
  co_return platform::Ok();
}

namespace detail {
template <class P>
Task<> FireTask(CoreBridge& core, std::string method, P params) {
  platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
  co_await nextTurn;
  auto request = core.send(std::move(method), params);
  auto outcome = co_await request;
  platform::IgnoreError(std::move(outcome), "the caller asked to drop the outcome");
}
}  // namespace detail

// Sends after the current main-loop turn and drops the outcome, whatever it
// is; the bridge runs the task (nothing is sent once it went).
template <class P, class R>
void Fire(CoreBridge& core, model::Request<P, R> request, P params) {
  core.tasks().Spawn(detail::FireTask(core, std::string(request.method), std::move(params)));
}

}  // namespace app::bridge
