// The application on a copy of the shipped demo folder (demo mode writes its
// "done" file and caches into its folder), for the application's tests. The
// test launches it; a command file the director plays ends with the
// screenshot (in the working folder) and the quit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/main/application.h"
#include "platform/mainloop/env.h"
#include "testkit/demo_folder.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::main {

struct DemoApp : ::testing::Test {
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    folder = dir.path() / "demo";
    std::filesystem::copy(testkit::ShippedDemoFolder(), folder, std::filesystem::copy_options::recursive);
    LaunchOptions o;
    o.argv = {"orvane", "--demo", folder.string()};
    o.folders = shell::UserFolders{dir.path() / "data", dir.path() / "config", dir.path() / "home"};
    o.demoFolder = folder;
    o.screenshot = std::filesystem::current_path() / "app_screenshot.png";
    app = std::make_unique<Application>(env, std::move(o), nullptr);
    app->onQuit = [this] { quit = true; };
    app->onScreenshot = [this](const std::optional<std::filesystem::path>& f) { shot = f; };
  }
  void TearDown() override {
    app.reset();
    testkit::Drain();
  }
  testkit::TempDir dir{"orvane-demoapp"};
  std::filesystem::path folder;
  platform::mainloop::FakeEnv env;
  std::unique_ptr<Application> app;
  bool quit = false;
  std::optional<std::optional<std::filesystem::path>> shot;
};

}  // namespace app::main
