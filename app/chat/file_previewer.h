// The desktop's file preview: a downloaded file opens in the desktop's
// default application for it, through GIO. Only files the owner allows
// (inside the account's media folder) are handed out at all, and content
// that can run — executables, scripts, desktop entries, and whatever GLib
// says can be executable — is never launched: it is shown in the file
// manager through the standard org.freedesktop.FileManager1 interface. A file
// no application can open is told with an alert on the chat's window.
// Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/chat/media_viewer_port.h"

namespace app::chat {

// Whether a file of this content type may be opened by its default application.
bool isSafeToLaunch(const std::string& contentType);

class DesktopFilePreviewer : public FilePreviewer {
 public:
  struct Options {
    // Which files may be handed to other programs; none when empty.
    std::function<bool(const std::filesystem::path&)> isAllowed;
    // Opens a file URI in its default application (GIO, or an alert when
    // there is none, when empty).
    std::function<void(const std::string& uri)> launch;
    // Shows a file URI in the file manager (FileManager1.ShowItems on the session bus when empty).
    std::function<void(const std::string& uri)> reveal;
  };
  explicit DesktopFilePreviewer(Options options) : o_(std::move(options)) {}

  void preview(const std::filesystem::path& file, GtkWindow* window) override;

 private:
  Options o_;
};

}  // namespace app::chat
