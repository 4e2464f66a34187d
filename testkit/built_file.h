// Files the build makes beside a test binary (a module it loads, a program it
// runs), named by their path relative to the test binary's folder. A relative
// name keeps the build folder's absolute path out of the compile commands, so
// a fresh clone's compiles of these tests are cache hits like the others.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace testkit {

// <folder of the running test binary>/<relative>.
inline std::filesystem::path BuiltFile(const std::string& relative) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / relative).lexically_normal();
}

}  // namespace testkit
