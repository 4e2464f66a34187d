#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "app/bridge/core_link.h"
#include "app/model/json.h"
#include "platform/json/json.h"
#include "platform/loader/loader.h"

namespace app::bridge {

namespace {

// What a core that could not start reads of a request: its "id" (0 when
// missing) and that "method" is a string.
struct RequestHead {
  std::optional<int64_t> id;
  std::string method;
  static auto ModelFields() {
    return std::tuple{model::Field("id", &RequestHead::id), model::Field("method", &RequestHead::method)};
  }
};

void AnswerFailedStart(VoCallback callback, const char* json) {
  auto request = model::Decode<RequestHead>(json);
  if (!request) return;  // the core answers no text that is not a request
  std::string reply = R"({"type":"response","id":)" + std::to_string(request->id.value_or(0)) +
                      R"(,"error":"core failed to start"})";
  callback(reply.c_str());
}

}  // namespace

struct CoreModuleLink::Entries {
  void (*start)(const char*, VoCallback) = nullptr;
  void (*request)(const char*) = nullptr;
  std::string failure;  // why the module could not be loaded; empty when it was
};

CoreModuleLink::CoreModuleLink(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) file_ = platform::loader::ProgramDirectory() / kCoreModuleFile;
}

CoreModuleLink::~CoreModuleLink() = default;  // the module stays loaded: its core runs until the process exits

const CoreModuleLink::Entries& CoreModuleLink::load() {
  if (entries_) return *entries_;
  entries_ = std::make_unique<Entries>();
  Entries& e = *entries_;
  auto entries = platform::loader::LoadEntries(file_, "the core", {"VoStart", "VoRequest"});
  if (entries) {
    e.start = reinterpret_cast<decltype(e.start)>((*entries)[0]);
    e.request = reinterpret_cast<decltype(e.request)>((*entries)[1]);
  } else {
    e.failure = entries.error().Text();
  }
  if (!e.failure.empty()) std::fprintf(stderr, "orvane: %s\n", e.failure.c_str());
  return e;
}

void CoreModuleLink::Start(const std::string& dataDirectory, VoCallback callback) {
  const Entries& e = load();
  if (e.start) {
    e.start(dataDirectory.c_str(), callback);
    return;
  }
  if (callback_ || !callback) return;  // started once, like the core
  callback_ = callback;
  std::string state = R"({"type":"event","event":"state","data":{"state":"loggedOut","error":)";
  platform::json::AppendQuoted(state, e.failure);
  state += "}}";
  callback_(state.c_str());
  for (const auto& text : waiting_) AnswerFailedStart(callback_, text.c_str());
  waiting_.clear();
}

void CoreModuleLink::Request(const char* json) {
  const Entries& e = load();
  if (e.request) {
    e.request(json);
    return;
  }
  // Like the core after a failed start; a request sent before the start is
  // answered once the start has reported the failure.
  if (!json) return;
  if (!callback_) {
    waiting_.emplace_back(json);
    return;
  }
  AnswerFailedStart(callback_, json);
}

}  // namespace app::bridge
