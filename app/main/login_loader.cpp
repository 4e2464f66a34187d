#include <dlfcn.h>

#include "app/main/login_module.h"

namespace app::main {

platform::Result<MakeLoginWindowFunction> LoadLoginModule(const std::filesystem::path& file) {
  // Main thread only, like the login window; the module stays loaded for the process.
  static MakeLoginWindowFunction loaded = nullptr;
  if (loaded) return loaded;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return platform::Fail("couldn't load the login window: " + std::string(why ? why : file.string()));
  }
  void* entry = dlsym(handle, kLoginModuleSymbol);
  if (!entry) {
    dlclose(handle);
    return platform::Fail("couldn't load the login window: " + file.string() + " has no " + kLoginModuleSymbol);
  }
  loaded = reinterpret_cast<MakeLoginWindowFunction>(entry);
  return loaded;
}

std::filesystem::path ProgramDirectory() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace app::main
