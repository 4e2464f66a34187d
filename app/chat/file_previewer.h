// The desktop's file preview: a downloaded file opens in the desktop's
// default application for it, through GIO. Only files the owner allows
// (inside the account's media folder) are handed out at all, and content
// that can run — executables, scripts, desktop entries, and whatever GLib
// says can be executable — is never launched: it is shown in the file
// manager through the standard org.freedesktop.FileManager1 interface. A file
// no application can open is told with an alert on the chat's window.
// Whether a file is allowed and what it holds are found on a thread of the
// previewer's own; the launch follows on the main loop. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/chat/media_viewer_port.h"
#include "platform/mainloop/task.h"

typedef struct _GtkWindow GtkWindow;
namespace app::images {
class JobQueue;
}

namespace app::chat {

// Whether a file of this content type may be opened by its default application.
bool isSafeToLaunch(const std::string& contentType);

class DesktopFilePreviewer : public FilePreviewer {
 public:
  struct Options {
    // Which files may be handed to other programs; none when empty. Called
    // on the previewer's thread.
    std::function<bool(const std::filesystem::path&)> isAllowed;
    // Opens a file URI in its default application (GIO, or an alert when
    // there is none, when empty).
    std::function<void(const std::string& uri)> launch;
    // Shows a file URI in the file manager (FileManager1.ShowItems on the session bus when empty).
    std::function<void(const std::string& uri)> reveal;
  };
  explicit DesktopFilePreviewer(Options options);
  ~DesktopFilePreviewer() override;

  void preview(const std::filesystem::path& file, GtkWindow* window) override;

 private:
  platform::mainloop::Task<> open(std::filesystem::path file, GtkWindow* window);

  Options o_;
  std::unique_ptr<images::JobQueue> files_;  // reads the files' first bytes; joined after the tasks went
  platform::mainloop::TaskScope tasks_;       // last: its tasks end before the members they use
};

}  // namespace app::chat
