/*
 * Looks up gnome-software on the PATH and starts it as a child process, turning a failed start
 * into a Status with GLib's message.
 */
#include "app/main/software_center.h"

#include <glib.h>

#include <string>

namespace app::main {

std::optional<std::filesystem::path> FindSoftwareCenter() {
  gchar* found = g_find_program_in_path("gnome-software");
  if (!found) return std::nullopt;
  std::filesystem::path program(found);
  g_free(found);
  return program;
}

platform::Status OpenSoftwareUpdates(const std::filesystem::path& program) {
  std::string path = program.string();
  gchar* argv[] = {path.data(), const_cast<gchar*>("--mode=updates"), nullptr};
  // Only a failed start is reported through this; what the program does afterwards, its exit
  // status included, is not seen here.
  GError* error = nullptr;
  // Not waited for; GLib reaps the child.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return platform::Fail("couldn't open the software center: " + text);
  }
  return platform::Ok();
}

}  // namespace app::main
