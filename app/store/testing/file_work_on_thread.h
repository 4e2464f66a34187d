// Test file work for ChatStore::download and its callers: each job runs on
// a thread of its own, joined before it answers, and the threads it ran on
// are recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/store/file_work.h"

namespace app::store::testing {

inline platform::mainloop::Task<platform::Result<std::filesystem::path>> OnOwnThread(
    std::vector<std::thread::id>* ran, std::function<platform::Result<std::filesystem::path>()> work) {
  std::optional<platform::Result<std::filesystem::path>> out;
  std::thread worker([&] {
    ran->push_back(std::this_thread::get_id());
    out = work();
  });
  worker.join();
  co_return std::move(*out);
}

inline FileWork FileWorkOnOwnThreads(std::vector<std::thread::id>& ran) {
  return [&ran](std::function<platform::Result<std::filesystem::path>()> work) {
    return OnOwnThread(&ran, std::move(work));
  };
}

}  // namespace app::store::testing
