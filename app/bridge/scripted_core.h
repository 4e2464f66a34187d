// A scripted stand-in for the core, for tests of the bridge and of everything
// above it: it records every request and answers the methods it was given
// handlers for; tests can also answer by hand and push events. Envelopes go
// through the bridge's C callback like the real core's, from the calling
// thread or, with EmitFromThread, from a thread of the stand-in's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/core_link.h"
#include "platform/base/error.h"

namespace app::bridge {

class ScriptedCore : public CoreLink {
 public:
  struct Sent {
    int64_t id = 0;
    std::string method;
    std::string params;  // JSON text of "params"
    std::string text;    // the whole request text
  };
  // Gives the JSON text of "result", or an error whose text becomes "error".
  using Handler = std::function<platform::Result<std::string>(const Sent&)>;

  // Answers every later request for `method` with `handler`.
  void On(std::string method, Handler handler);
  // Answers `method` with the result `resultJSON`.
  void Answer(std::string method, std::string resultJSON);

  void Start(const std::string& dataDirectory, VoCallback callback) override;
  void Request(const char* json) override;

  std::vector<Sent> Requests();
  // The requests for `method`, in order.
  std::vector<Sent> RequestsFor(std::string_view method);
  std::string DataDirectory();

  void Respond(int64_t id, std::string_view resultJSON);
  void RespondError(int64_t id, std::string_view error);
  void Event(std::string_view name, std::string_view dataJSON);
  // Calls the callback with `text` as it stands.
  void Emit(const std::string& text);
  // Emits `texts` in order from a new thread and waits for it.
  void EmitFromThread(std::vector<std::string> texts);

  static std::string ResponseText(int64_t id, std::string_view resultJSON);
  static std::string EventText(std::string_view name, std::string_view dataJSON);

 private:
  std::mutex mu_;
  VoCallback callback_ = nullptr;                  // guarded by mu_
  std::string dataDirectory_;                      // guarded by mu_
  std::vector<Sent> requests_;           // guarded by mu_
  std::map<std::string, Handler, std::less<>> handlers_;  // guarded by mu_
};

}  // namespace app::bridge
