/*
 * Routes a named configuration define to its member by walking the JsonFields list, so that list
 * doubles as the lookup table.
 */
#include "parlox/types/page_config.h"

namespace parlox::types {

platform::Status SchedulerJSDefineConfig::DecodeDefine(std::string_view name, std::string_view raw, bool& matched) {
  matched = false;
  platform::Status st = platform::Ok();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              // The fold visits every field; after a match the remaining ones return at once.
              if (matched || name != f.name) return;
              // Set before decoding, so a known name with a bad value gives matched true and a
              // failed status.
              matched = true;
              st = platform::json::Unmarshal(raw, this->*(f.member));
            }(),
            ...);
      },
      JsonFields());
  return st;
}

}  // namespace parlox::types
