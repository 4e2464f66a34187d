// The shipped demo folder (demo/ in the source tree), as an absolute path, so
// tests find it whatever their working directory.
#pragma once

#include <filesystem>

namespace testkit {

std::filesystem::path ShippedDemoFolder();

}  // namespace testkit
