// Reads arbitrary text as what the web import takes from a page: a chat row's
// age and picture URL, a message's element ID and text. Checks the rules that
// hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/web_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  core::webAge age = core::parseAge(text);
  if (age.age.count() < 0 || age.unit.count() < 0) std::abort();
  std::string key = core::avatarKey(text);
  if (key.size() > text.size()) std::abort();
  core::webMessageIdentity id = core::webMessageID(text);
  bool digitsOnly = !id.id.empty() && id.id.find_first_not_of("0123456789") == std::string::npos;
  if (id.ok && (!digitsOnly || id.time < 0)) std::abort();
  std::string bare = core::withoutEmoji(text);
  if (bare.size() > text.size()) std::abort();
  (void)core::isUnrestoredPlaceholder(text);
  if (core::codePoints(text) > text.size()) std::abort();
  std::string url = core::fileURL(text);
  if (url.find_first_of(" #?\n") != std::string::npos) std::abort();
  return 0;
}
