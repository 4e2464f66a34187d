#include "app/chat/file_previewer.h"

#include <gio/gio.h>
#include <gtkmm/window.h>

#include <fstream>
#include <vector>

#include "app/widgets/failure_alert.h"

namespace app::chat {

namespace {

// The content type from the file's name and its first bytes.
std::string contentTypeOf(const std::filesystem::path& file) {
  std::vector<char> head(4096);
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  gboolean uncertain = false;
  char* type = g_content_type_guess(file.filename().c_str(), reinterpret_cast<const guchar*>(head.data()),
                                    head.size(), &uncertain);
  std::string result = type ? type : "";
  g_free(type);
  return result;
}

void showInFileManager(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  const char* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

bool isSafeToLaunch(const std::string& contentType) {
  if (contentType.empty()) return false;
  const char* type = contentType.c_str();
  if (g_content_type_can_be_executable(type)) return false;
  for (const char* risky : {"application/x-desktop", "application/x-executable", "application/x-sharedlib",
                            "application/x-shellscript", "text/x-script", "application/x-ms-dos-executable",
                            "application/x-msdownload", "application/vnd.microsoft.portable-executable",
                            "application/x-java-archive", "application/x-sh", "application/x-perl",
                            "text/x-python", "application/x-python-code"}) {
    if (g_content_type_is_a(type, risky) || g_content_type_equals(type, risky)) return false;
  }
  return true;
}

void DesktopFilePreviewer::preview(const std::filesystem::path& file, GtkWindow* window) {
  if (!o_.isAllowed || !o_.isAllowed(file)) return;
  GFile* g = g_file_new_for_path(file.c_str());
  char* raw = g_file_get_uri(g);
  std::string uri = raw;
  g_free(raw);
  g_object_unref(g);
  if (isSafeToLaunch(contentTypeOf(file))) {
    if (o_.launch) {
      o_.launch(uri);
    } else {
      widgets::OpenInDefaultApplication(window ? Glib::wrap(window) : nullptr, uri,
                                        "\u201c" + file.filename().string() + "\u201d");
    }
  } else if (o_.reveal) {
    o_.reveal(uri);
  } else {
    showInFileManager(uri);
  }
}

}  // namespace app::chat
