// The application put together: user defaults, accounts, the core bridge
// (with the core, or the demo core in demo mode), the chat store, the chat
// windows, the delegate and the services it starts. The process entry
// (main.cpp) parses the arguments, runs the migration, makes a GTK
// application and launches this inside it; tests make it without a GTK
// application and drive the main loop themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/app_delegate.h"
#include "app/main/identity.h"
#include "app/shell/accounts.h"
#include "platform/mainloop/env.h"

namespace app::bridge {
class CoreBridge;
}
namespace app::shell {
class DemoCore;
}
namespace app::system {
class IntentsBus;
}

namespace app::main {

struct LaunchOptions {
  // The process's arguments, argv[0] first, without the links (kept for a relaunch).
  std::vector<std::string> argv;
  shell::UserFolders folders;
  // --demo FOLDER: demo mode on FOLDER for this run, in place of the user
  // default "DemoData" (which is not changed).
  std::optional<std::filesystem::path> demoFolder;
  // --screenshot FILE (demo mode): once the demo director has played its first
  // command file, the main window is saved as a PNG to FILE and the
  // application quits.
  std::optional<std::filesystem::path> screenshot;
  // --quit-after-first-frame: quit once the first window has drawn a frame,
  // printing the main thread's CPU time up to that frame on standard output
  // as "first-frame main-cpu-ms=N" (for the cold-start benchmark).
  bool quitAfterFirstFrame = false;
  // orvane:// links given on the command line (the desktop file's "%u"):
  // GTK hands them to the running application, or to this one once launched.
  std::vector<std::string> links;
  // --launcher-action NAME: one of the launcher's quick-list actions (the
  // desktop file's), run by the running application, or by this one once launched.
  std::optional<std::string> launcherAction;
  // The login window's module; orvane-login.so beside the program when none (tests set it).
  std::optional<std::filesystem::path> loginModule;
  // The automation on the desktop bus, exported by the GTK application's
  // registration (before its bus name): the application attaches its store to
  // it while it runs. None: the application makes its own when it has a GTK
  // application (exported at launch).
  system::IntentsBus* intents = nullptr;
};

// The options from the process's arguments; an error text for a wrong use.
// GTK's own options are left to GTK.
struct ParsedArguments {
  LaunchOptions options;
  std::optional<std::string> error;
};
ParsedArguments ParseArguments(const std::vector<std::string>& argv, shell::UserFolders folders);
inline constexpr char kUsage[] =
    "usage: orvane [--demo FOLDER] [--screenshot FILE] [--quit-after-first-frame]\n"
    "              [--launcher-action dock-new-chat|dock-new-message] [orvane://LINK ...]";

// Whether a command-line argument is a link of the application's scheme.
bool IsAppLink(std::string_view argument);

// Why the application can't keep its data in `folder`, or none when it can:
// the folder, or while it is missing the nearest folder above it, must be a
// folder this process may write to. Nothing is made or written to find out
// (a missing accounts folder is for the migration to fill first).
std::optional<std::string> WhyUnwritable(const std::filesystem::path& folder);
// The heading and the body of the alert that reports it at start, before any window.
std::string UnwritableHeading(const std::filesystem::path& folder);
std::string UnwritableDetail(const std::string& why);

class Application {
 public:
  // `gtk`: the GTK application that windows join and that `quit` ends; none in tests.
  // `env`: the run's time, timers, main-loop work and system log, which every part is handed.
  Application(platform::mainloop::Env& env, LaunchOptions options, Gtk::Application* gtk);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the launch (the delegate's start-up order).
  void launch();
  // The application was activated (started, started again, the launcher):
  // the first time it launches, later the main window comes back.
  void activate();
  // Links handed to the application (GApplication "open").
  void openURLs(const std::vector<std::string>& urls);

  bool isDemoMode() const;
  AppDelegate& delegate();
  store::ChatStore& store();
  shell::Accounts& accounts();
  bridge::CoreBridge& bridge();
  mainwindow::ChatWindows& chatWindows();
  shell::DemoCore* demoCore();

  // Ends the application: quits the GTK application (none in tests: only this).
  std::function<void()> onQuit;
  // Set when a relaunch into another account was asked for; the entry then
  // runs the program again once the main loop has returned.
  bool relaunchRequested() const;
  // Runs the program again (returns only when that fails).
  platform::Status relaunchIfRequested() const;

  // Reported when --screenshot saved its picture (the file) or failed (empty).
  std::function<void(const std::optional<std::filesystem::path>&)> onScreenshot;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::main
