/*
 * Opens a file in its default application, or shows it in the file manager when its type is one
 * that could run. A preview starts a task that checks permission and reads the content type on a
 * job queue, then picks one of the two routes. The launch and reveal hooks in the options, when
 * set, replace the desktop's own actions. A file that isn't allowed ends the task with nothing
 * shown.
 */
#include "app/chat/file_previewer.h"

#include <gio/gio.h>
#include <gtkmm/window.h>

#include <fstream>
#include <optional>
#include <vector>

#include "app/images/job_queue.h"
#include "app/widgets/failure_alert.h"

namespace app::chat {

namespace {

// The content type from the file's name and its first bytes. Any thread.
std::string contentTypeOf(const std::filesystem::path& file) {
  std::vector<char> head(4096);
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Shrinks the buffer to what was read. A file that can't be opened leaves it empty, and the
  // guess then rests on the name alone.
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
  // The "^as" format takes a null-terminated string array, and the last argument is an empty
  // startup ID. With no callback the reply is dropped, so a failure goes unnoticed here.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

bool isSafeToLaunch(const std::string& contentType) {
  // An unknown type is refused, which sends the file to the file manager.
  if (contentType.empty()) return false;
  const char* type = contentType.c_str();
  if (g_content_type_can_be_executable(type)) return false;
  for (const char* risky : {"application/x-desktop", "application/x-executable", "application/x-sharedlib",
                            "application/x-shellscript", "text/x-script", "application/x-ms-dos-executable",
                            "application/x-msdownload", "application/vnd.microsoft.portable-executable",
                            "application/x-java-archive", "application/x-sh", "application/x-perl",
                            "text/x-python", "application/x-python-code"}) {
    // The subtype check also catches types derived from a listed one.
    if (g_content_type_is_a(type, risky) || g_content_type_equals(type, risky)) return false;
  }
  return true;
}

DesktopFilePreviewer::DesktopFilePreviewer(Options options)
    : o_(std::move(options)), files_(std::make_unique<images::JobQueue>("file previews", 1)) {}

DesktopFilePreviewer::~DesktopFilePreviewer() = default;

void DesktopFilePreviewer::preview(const std::filesystem::path& file, GtkWindow* window) {
  // Without a permission check configured, nothing is opened at all.
  if (!o_.isAllowed) return;
  tasks_.Spawn(open(file, window));
}

// The path is taken by value because the task outlives the caller's reference.
platform::mainloop::Task<> DesktopFilePreviewer::open(std::filesystem::path file, GtkWindow* window) {
  // The window may close while the file is read: it is held weakly.
  auto held = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* r) {
    // GLib tracks the weak reference by its address, so it stays in one heap place and is cleared
    // before that memory is freed.
    g_weak_ref_clear(r);
    delete r;
  });
  g_weak_ref_init(held.get(), window);
  // The content type, or none when the file may not be handed out.
  images::OnJobQueue<std::optional<std::string>> reading{
      files_.get(), [file, allowed = o_.isAllowed]() -> std::optional<std::string> {
        // The check comes before the read, so a refused file isn't even opened.
        if (!allowed(file)) return std::nullopt;
        return contentTypeOf(file);
      }};
  std::optional<std::string> type = co_await reading;
  if (!type) co_return;
  GFile* g = g_file_new_for_path(file.c_str());
  char* raw = g_file_get_uri(g);
  std::string uri = raw;
  g_free(raw);
  g_object_unref(g);
  if (isSafeToLaunch(*type)) {
    if (o_.launch) {
      o_.launch(uri);
    } else {
      // Gives a strong reference, or null if the window is gone. It keeps the window alive during
      // the call and is released afterwards.
      auto* shown = static_cast<GtkWindow*>(g_weak_ref_get(held.get()));
      widgets::OpenInDefaultApplication(shown ? Glib::wrap(shown) : nullptr, uri,
                                        "\u201c" + file.filename().string() + "\u201d");
      if (shown) g_object_unref(shown);
    }
  } else if (o_.reveal) {
    o_.reveal(uri);
  } else {
    showInFileManager(uri);
  }
}

}  // namespace app::chat
