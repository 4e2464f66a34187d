// "Check for Updates…": on this desktop the distribution's software center
// updates the installed applications, this one among them. The command
// opens GNOME Software on its updates page; without it installed the
// application offers no such command.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/base/error.h"

namespace app::main {

// gnome-software as found on the PATH; none when it is not installed.
std::optional<std::filesystem::path> FindSoftwareCenter();

// Runs `program --mode=updates`, which hands the page to a running software
// center or starts one, without waiting for it.
platform::Status OpenSoftwareUpdates(const std::filesystem::path& program);

}  // namespace app::main
