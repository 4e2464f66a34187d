#include "app/web/web_module.h"
#include "platform/loader/loader.h"

namespace app::web {

platform::Result<MakeWebPageFunction> LoadWebModule(const std::filesystem::path& file) {
  // Main thread only; the module stays loaded for the process.
  static MakeWebPageFunction loaded = nullptr;
  if (loaded) return loaded;
  auto entries = platform::loader::LoadEntries(file, "the web page", {kWebModuleSymbol});
  if (!entries) return platform::Fail(entries.error());
  loaded = reinterpret_cast<MakeWebPageFunction>(entries->front());
  return loaded;
}

}  // namespace app::web
