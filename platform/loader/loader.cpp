/*
 * Finds the running program through /proc and opens modules with dlopen. The module handle is not
 * handed out, so after success a caller holds only addresses and cannot close it.
 */
#include "platform/loader/loader.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace platform::loader {

std::filesystem::path ProgramFile() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
}

std::filesystem::path ProgramDirectory() {
  auto self = ProgramFile();
  return self.empty() ? self : self.parent_path();
}

Result<std::vector<void*>> LoadEntries(const std::filesystem::path& file, std::string_view what,
                                       std::initializer_list<const char*> names) {
  std::string prefix = "couldn't load " + std::string(what) + ": ";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, which a std::string must not be built from; the path then stands
    // in.
    const char* why = dlerror();
    return Fail(prefix + std::string(why ? why : file.string()));
  }
  std::vector<void*> entries;
  for (const char* name : names) {
    void* entry = dlsym(handle, name);
    if (!entry) {
      std::string all;
      // Names every requested entry, not just the missing one: with cos present and no_such_entry
      // absent, both are listed.
      for (const char* n : names) all += (all.empty() ? "" : " and ") + std::string(n);
      dlclose(handle);
      return Fail(prefix + file.string() + " has no " + all);
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace platform::loader
