// The process entry of the application: parses its arguments, makes the GTK
// application and, once GTK has started, the application's parts, whose
// launch runs when the application is activated. After the main loop has
// returned it runs the program again when an account switch asked for it.
#include <adwaita.h>
#include <gtkmm/application.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main/application.h"
#include "app/main/bus_application.h"
#include "app/mainwindow/main_window.h"
#include "app/system/intents_bus.h"
#include "app/text/date_texts.h"

int main(int argc, char** argv) {
  using namespace app::main;
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = ParseArguments(args, app::shell::UserFolders::FromEnvironment());
  if (parsed.error) {
    std::fprintf(stderr, "orvane: %s\n%s\n", parsed.error->c_str(), kUsage);
    return 2;
  }
  // GTK parses its own default theme as it starts, and libadwaita at once
  // replaces it by its empty theme "Adwaita-empty" (and adds its style sheet).
  // Naming that theme while GTK starts saves parsing the default one. The name
  // is taken back before libadwaita starts: while GTK_THEME is set it leaves
  // its style sheet out. A theme the user chose is left alone.
  bool themeNamed = !std::getenv("GTK_THEME") && setenv("GTK_THEME", "Adwaita-empty", 0) == 0;
  // A demo run never hands over to a running application, nor takes calls from another one.
  // Links (orvane://…) arrive through "open": given on this command line, GTK
  // hands them to the running application when there is one.
  bool demo = parsed.options.demoFolder.has_value();
  auto flags = Gio::Application::Flags::HANDLES_OPEN;
  if (demo) flags |= Gio::Application::Flags::NON_UNIQUE;
  auto gtk = BusApplication::create(kApplicationID, flags);
  // Automation on the desktop bus: there before the bus name, attached to the store once the application runs.
  app::system::IntentsBus::Options intentsOptions;
  intentsOptions.application = G_APPLICATION(gtk->gobj());
  intentsOptions.log = [](std::string_view line) {
    std::fprintf(stderr, "orvane: %.*s\n", int(line.size()), line.data());
  };
  app::system::IntentsBus intents(std::move(intentsOptions));
  gtk->onRegister = [&intents](GDBusConnection* connection, const char* path) {
    if (auto exported = intents.exportOn(connection, path); !exported) {
      std::fprintf(stderr, "orvane: %s\n", exported.error().Text().c_str());
    }
  };
  parsed.options.intents = &intents;
  std::jthread dateTexts;
  std::unique_ptr<Application> application;
  int status = 0;
  gtk->signal_startup().connect([&] {
    // GTK has loaded its theme by now (the application's own start-up runs first).
    if (std::exchange(themeNamed, false)) unsetenv("GTK_THEME");
    // The date texts' locale data loads on another thread meanwhile: the
    // chat list's rows need it for the first frame.
    dateTexts = std::jthread([] { app::text::DateTexts::Shared(); });
    adw_init();
    gtk->hold();  // launching shows no window; the application lives until it quits
    application = std::make_unique<Application>(parsed.options, gtk.get());
    application->onQuit = [&] { gtk->release(); };
    application->onScreenshot = [&](const std::optional<std::filesystem::path>& file) {
      if (file) {
        std::printf("screenshot: %s\n", file->c_str());
      } else {
        std::fprintf(stderr, "orvane: no screenshot could be taken\n");
        status = 1;
      }
      std::fflush(stdout);
    };
  });
  const auto& launcherAction = parsed.options.launcherAction;
  if (launcherAction) {
    // A quick-list action goes to the running application when there is one.
    if (!gtk->register_application()) return 1;
    if (gtk->is_remote()) {
      gtk->activate_action(*launcherAction);
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk->gobj()))) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);  // the call leaves before this process ends
      }
      return 0;
    }
  }
  bool launched = false;
  gtk->signal_activate().connect([&] {
    application->activate();
    if (!std::exchange(launched, true) && launcherAction) gtk->activate_action(*launcherAction);
  });
  gtk->signal_open().connect([&](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
    if (!std::exchange(launched, true)) application->launch();
    std::vector<std::string> urls;
    for (const auto& file : files) urls.push_back(file->get_uri());
    application->openURLs(urls);
  });
  // GTK sees only the program's name and the links: the other arguments are ours.
  std::vector<char*> gtkArgs{argv[0]};
  for (auto& link : parsed.options.links) gtkArgs.push_back(link.data());
  gtkArgs.push_back(nullptr);
  int ran = gtk->run(static_cast<int>(gtkArgs.size() - 1), gtkArgs.data());
  if (ran != 0) status = ran;
  bool relaunch = application && application->relaunchRequested();
  if (relaunch) {
    auto exec = application->relaunchIfRequested();
    if (!exec) std::fprintf(stderr, "orvane: couldn't relaunch: %s\n", exec.error().Text().c_str());
    return 1;
  }
  application.reset();
  return status;
}
