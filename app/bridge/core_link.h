// The seam between the bridge and the core's two C entry points, so that tests
// can put a scripted core in the real one's place.
#pragma once

#include <string>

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

// The real core in this process (VoStart, VoRequest).
class VoCoreLink : public CoreLink {
 public:
  void Start(const std::string& dataDirectory, VoCallback callback) override { VoStart(dataDirectory.c_str(), callback); }
  void Request(const char* json) override { VoRequest(json); }
};

}  // namespace app::bridge
