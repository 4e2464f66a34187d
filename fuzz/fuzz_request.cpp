// Reads the input as a request envelope the way the core does (id, method and
// the raw params, invalid Unicode kept), then the params into the shared
// parameter record every method reads (identifiers that are not valid UTF-8
// refused), and writes both back out: what was read is valid UTF-8 throughout.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "core/params.h"
#include "platform/base/strings.h"
#include "platform/json/json.h"

namespace {

// The core's envelope: the same three fields its request reader takes.
struct Envelope {
  int64_t id = 0;
  std::string method;
  platform::json::Raw params;
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("id", &Envelope::id), Field("method", &Envelope::method),
                      Field("params", &Envelope::params)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Envelope envelope;
  if (!platform::json::Unmarshal(text, envelope, platform::json::InvalidUnicode::keep)) return 0;
  platform::IgnoreError(platform::json::Marshal(envelope), "only crashes matter here");
  core::requestParams params;
  if (envelope.params.text.empty() || !core::DecodeParams(envelope.params.text, params)) return 0;
  for (const std::string* id : {&params.threadID, &params.userID, &params.messageID, &params.text}) {
    if (!platform::ValidUTF8(*id)) std::abort();
  }
  platform::IgnoreError(platform::json::Marshal(params), "only crashes matter here");
  return 0;
}
