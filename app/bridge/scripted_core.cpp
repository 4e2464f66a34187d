/*
 * Plays the core's side of the bridge in memory. Request parses and records each text, picks the
 * handler registered for its method and sends the outcome back as a response envelope through the
 * callback that Start stored; pushed events and hand-written answers leave by the same Emit. One
 * mutex guards all the state, and it is never held while a handler or the callback runs, so either
 * may call back into the object.
 */
#include "app/bridge/scripted_core.h"

#include <thread>

#include "platform/json/json.h"

namespace app::bridge {

void ScriptedCore::On(std::string method, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(method)] = std::move(handler);
}

void ScriptedCore::Answer(std::string method, std::string resultJSON) {
  On(std::move(method), [resultJSON](const Sent&) -> platform::Result<std::string> { return resultJSON; });
}

void ScriptedCore::Start(const std::string& dataDirectory, VoCallback callback) {
  std::lock_guard lock(mu_);
  dataDirectory_ = dataDirectory;
  callback_ = callback;
}

void ScriptedCore::Request(const char* json) {
  // A text that does not parse is still recorded, with id 0 and empty method and params; `json`
  // itself must not be null.
  Sent r;
  r.text = json;
  if (auto doc = platform::json::Document::Parse(r.text); doc) {
    const auto* root = doc->Root();
    for (size_t i = 0; i < platform::json::ObjectSize(root); ++i) {
      auto [k, v] = platform::json::ObjectAt(root, i);
      if (k == "id") r.id = platform::json::GetInt(v);
      if (k == "method") r.method = platform::json::GetString(v);
      if (k == "params") r.params = platform::json::Dump(v);
    }
  }
  // The handler is copied out so that it can run unlocked: it may call On, Respond or Requests,
  // which take the same non-recursive mutex, and a replacement by On cannot destroy it while it
  // runs.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    if (auto it = handlers_.find(r.method); it != handlers_.end()) handler = it->second;
  }
  // The request stays on record unanswered, so a test can answer it later by its id.
  if (!handler) return;
  auto result = handler(r);
  if (result) {
    Respond(r.id, *result);
  } else {
    RespondError(r.id, result.error().Text());
  }
}

std::vector<ScriptedCore::Sent> ScriptedCore::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ScriptedCore::Sent> ScriptedCore::RequestsFor(std::string_view method) {
  std::lock_guard lock(mu_);
  std::vector<Sent> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::string ScriptedCore::DataDirectory() {
  std::lock_guard lock(mu_);
  return dataDirectory_;
}

// The result is pasted in unquoted, so it must already be JSON: id 7 with {} gives
// {"type":"response","id":7,"result":{}}.
std::string ScriptedCore::ResponseText(int64_t id, std::string_view resultJSON) {
  return R"({"type":"response","id":)" + std::to_string(id) + R"(,"result":)" + std::string(resultJSON) + "}";
}

std::string ScriptedCore::EventText(std::string_view name, std::string_view dataJSON) {
  std::string out = R"({"type":"event","event":)";
  platform::json::AppendQuoted(out, name);
  out += R"(,"data":)";
  out += dataJSON;
  out += '}';
  return out;
}

void ScriptedCore::Respond(int64_t id, std::string_view resultJSON) { Emit(ResponseText(id, resultJSON)); }

void ScriptedCore::RespondError(int64_t id, std::string_view error) {
  std::string out = R"({"type":"response","id":)" + std::to_string(id) + R"(,"error":)";
  platform::json::AppendQuoted(out, error);
  Emit(out + "}");
}

void ScriptedCore::Event(std::string_view name, std::string_view dataJSON) { Emit(EventText(name, dataJSON)); }

void ScriptedCore::Emit(const std::string& text) {
  VoCallback cb;
  {
    std::lock_guard lock(mu_);
    cb = callback_;
  }
  if (!cb) return;  // like the core before start: dropped
  // A buffer that is overwritten once the call returns, as the core frees its own.
  std::string buffer = text;
  cb(buffer.c_str());
  std::fill(buffer.begin(), buffer.end(), 'X');
}

void ScriptedCore::EmitFromThread(std::vector<std::string> texts) {
  std::thread t([this, texts = std::move(texts)] {
    for (const auto& s : texts) Emit(s);
  });
  // Joining before returning keeps `this` valid for the thread; the caller is blocked until the
  // last callback has returned.
  t.join();
}

}  // namespace app::bridge
