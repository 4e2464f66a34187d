#include "app/main/login_module.h"
#include "platform/loader/loader.h"

namespace app::main {

platform::Result<MakeLoginWindowFunction> LoadLoginModule(const std::filesystem::path& file) {
  // Main thread only, like the login window; the module stays loaded for the process.
  static MakeLoginWindowFunction loaded = nullptr;
  if (loaded) return loaded;
  auto entries = platform::loader::LoadEntries(file, "the login window", {kLoginModuleSymbol});
  if (!entries) return platform::Fail(entries.error());
  loaded = reinterpret_cast<MakeLoginWindowFunction>(entries->front());
  return loaded;
}

}  // namespace app::main
