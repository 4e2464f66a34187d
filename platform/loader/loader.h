// Modules beside the program that it loads when it first needs them (the
// core, the login window, the web view): where the program is, and loading a
// module's entry points with error texts that say what failed.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::loader {

// The running program's file, and its folder; empty when the system cannot say.
std::filesystem::path ProgramFile();
std::filesystem::path ProgramDirectory();

// Loads the module `file` with every symbol resolved now, so that a broken
// module fails here and not later, and looks up `names`, giving their
// addresses in the same order. The module stays loaded for the process (it is
// unloaded again when one of the names is missing). `what` names the module
// in the error texts: "couldn't load <what>: <the loader's reason>" and
// "couldn't load <what>: <file> has no <name> and <name>".
Result<std::vector<void*>> LoadEntries(const std::filesystem::path& file, std::string_view what,
                                       std::initializer_list<const char*> names);

}  // namespace platform::loader
