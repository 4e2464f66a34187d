/*
 * Looks up progress in a map and records task requests in vectors; both coroutines note their
 * argument when their body runs and await nothing inside it.
 */
#include "app/chat/testing/memory_services.h"

namespace app::chat::testing {

std::optional<double> MemoryChatWebServices::firstReadProgress(const std::string& id) const {
  auto it = progress.find(id);
  if (it == progress.end()) return std::nullopt;
  return it->second;
}

platform::mainloop::Task<> MemoryChatWebServices::runNow(int target) {
  runs.push_back(target);
  co_return;
}

platform::mainloop::Task<> MemoryChatWebServices::readTheme(const std::string& threadID) {
  themesRead.push_back(threadID);
  co_return;
}

}  // namespace app::chat::testing
