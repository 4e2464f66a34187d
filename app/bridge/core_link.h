// The seam between the bridge and the core's two C entry points, so that tests
// can put a scripted core in the real one's place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/vo.h"

namespace app::bridge {

class CoreLink {
 public:
  virtual ~CoreLink() = default;
  // Starts the core on `dataDirectory`; `callback` receives every envelope.
  virtual void Start(const std::string& dataDirectory, VoCallback callback) = 0;
  // Hands one request text to the core (which copies it).
  virtual void Request(const char* json) = 0;
};

// The real core linked into this process (VoStart, VoRequest). Only code that
// links the core uses it: this header does not.
class VoCoreLink : public CoreLink {
 public:
  void Start(const std::string& dataDirectory, VoCallback callback) override { VoStart(dataDirectory.c_str(), callback); }
  void Request(const char* json) override { VoRequest(json); }
};

// The real core as the program has it: the module orvane-core.so beside the
// program, loaded when the core is first started or asked. The core and the
// libraries it needs (HTTP, TLS, databases, the protocols) take a large share
// of a start-up's time, and a demo run never uses them.
//
// When the module cannot be loaded the link answers like a core that failed
// to start: a "state" event of loggedOut whose error says why, then the error
// "core failed to start" for every request; the reason also goes to stderr.
inline constexpr char kCoreModuleFile[] = "orvane-core.so";

class CoreModuleLink : public CoreLink {
 public:
  // `file`: the module; orvane-core.so beside the running program when empty.
  explicit CoreModuleLink(std::filesystem::path file = {});
  ~CoreModuleLink() override;
  void Start(const std::string& dataDirectory, VoCallback callback) override;
  void Request(const char* json) override;

 private:
  struct Entries;
  const Entries& load();
  std::filesystem::path file_;
  std::unique_ptr<Entries> entries_;
  // A module that could not be loaded: the callback once started, and the
  // requests sent before the start (answered then, like the core's).
  VoCallback callback_ = nullptr;
  std::vector<std::string> waiting_;
};

}  // namespace app::bridge
