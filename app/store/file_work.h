// How the store's file checks are run off the main thread, for views that
// name a thread of their own for them.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace app::store {

// Runs file work (it reads or writes the disk) off the main thread and comes
// back to the main thread with its answer; fails when the work cannot start.
using FileWork = std::function<platform::mainloop::Task<platform::Result<std::filesystem::path>>(
    std::function<platform::Result<std::filesystem::path>()> work)>;

}  // namespace app::store
