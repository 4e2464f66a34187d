// The login window lives in a module of its own (orvane-login.so beside the
// program), the one part of the application that needs WebKit: WebKit's
// libraries take a large share of the start-up time, and a run that is
// signed in (or in demo mode) never shows the login window. The module is
// loaded the first time the login window is needed.
#pragma once

#include <filesystem>
#include <functional>

#include "app/main/app_delegate.h"
#include "app/shell/login_window.h"
#include "platform/base/error.h"

namespace app::main {

inline constexpr char kLoginModuleFile[] = "orvane-login.so";
inline constexpr char kLoginModuleSymbol[] = "orvane_make_login_window";

// The module's one entry: a new login window (the caller owns it).
using MakeLoginWindowFunction = LoginWindow* (*)(std::function<void(const Cookies&)>* onCookies,
                                                 shell::LoginWindowController::Options* options);

// Loads the module `file` (once per process: later calls return the same
// entry) with every symbol resolved now, so that a broken module fails here
// and not in the middle of signing in.
platform::Result<MakeLoginWindowFunction> LoadLoginModule(const std::filesystem::path& file);

}  // namespace app::main
