// The web module (orvane-web.so beside the program): the one part of the
// web bridge that needs WebKit, loaded on the page's first start.
#pragma once

#include <filesystem>

#include "app/web/webkit_page.h"
#include "platform/base/error.h"

namespace app::web {

inline constexpr char kWebModuleFile[] = "orvane-web.so";
inline constexpr char kWebModuleSymbol[] = "orvane_make_web_page";

// The module's one entry: a new web view (the caller owns it).
using MakeWebPageFunction = WebKitPage* (*)(WebKitPageOptions* options);

// Loads the module `file` once per process (later calls give the same entry)
// with every symbol resolved now.
platform::Result<MakeWebPageFunction> LoadWebModule(const std::filesystem::path& file);

}  // namespace app::web
