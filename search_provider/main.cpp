// orvane-search-provider: started by the session bus when the desktop's
// search first asks (hu.sollberk.Orvane.SearchProvider), answers from the
// application's search index and ends after a minute without a call.
#include <gio/gio.h>

#include <filesystem>

#include "search_provider/provider.h"

namespace {

constexpr guint kIdleSeconds = 60;

struct Program {
  GMainLoop* loop = nullptr;
  guint idle = 0;
  std::unique_ptr<search_provider::SearchProvider> provider;

  void restartIdleTimer() {
    if (idle) g_source_remove(idle);
    idle = g_timeout_add_seconds(kIdleSeconds, [](gpointer data) -> gboolean {
      auto* self = static_cast<Program*>(data);
      self->idle = 0;
      g_main_loop_quit(self->loop);
      return G_SOURCE_REMOVE;
    }, this);
  }
};

}  // namespace

int main() {
  Program program;
  program.loop = g_main_loop_new(nullptr, FALSE);
  // The index lies in the application's accounts folder in the user's data folder.
  std::filesystem::path index =
      std::filesystem::path(g_get_user_data_dir()) / "Orvane" / search_provider::kIndexFileName;
  program.provider = std::make_unique<search_provider::SearchProvider>(search_provider::SearchProvider::Options{
      index, search_provider::DesktopLauncher(), [&program] { program.restartIdleTimer(); }, nullptr});
  guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, search_provider::kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* connection, const char*, gpointer data) {
        auto* self = static_cast<Program*>(data);
        if (auto exported = self->provider->exportOn(connection); !exported) {
          g_printerr("orvane-search-provider: %s\n", exported.error().Text().c_str());
          g_main_loop_quit(self->loop);
        }
      },
      nullptr,
      [](GDBusConnection*, const char*, gpointer data) {
        // The name is taken (or the bus is gone): another provider answers.
        g_main_loop_quit(static_cast<Program*>(data)->loop);
      },
      &program, nullptr);
  program.restartIdleTimer();
  g_main_loop_run(program.loop);
  g_bus_unown_name(owner);
  if (program.idle) g_source_remove(program.idle);
  program.provider.reset();
  g_main_loop_unref(program.loop);
  return 0;
}
