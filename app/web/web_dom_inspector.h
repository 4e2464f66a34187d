// WebDOMInspector: developer diagnostics around the shared hidden page,
// switched on by hand in the user defaults (the application never writes them):
//
// - "WebNetLog": the network-log script (networkLogScript) records the page's
//   requests and socket frames into page globals. It is added by the web view
//   when it is made, in every build, and records into the page only.
// - "WebDumpEnabled": after each finished load the page's element tree goes to
//   "webdump.json" 15 s later, the chat named by "WebDumpThread" is opened once,
//   and every second the command files in the account's data directory are
//   taken ("importthread.txt", "dumpviews.txt", "resizetest.txt",
//   "testnotify.txt", "webeval.js"). Only in developer builds (ORVANE_DEVTOOLS):
//   in a release build any program able to write the data directory could
//   otherwise run script in the signed-in page, so there the inspector does
//   nothing whatever the defaults say.
//
// Outputs are written atomically; log lines ("WebDOMInspector: …") go to the
// environment's system log. Main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/developer_build.h"
#include "app/web/web_settings.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Window;
}
namespace platform::defaults {
class Defaults;
}

namespace app::web {

class SharedWebPage;

inline constexpr std::chrono::seconds kCommandPollPeriod{1};
inline constexpr std::chrono::seconds kPageDumpDelay{15};

// The address of the "WebDumpThread" chat's page; none when the ID cannot
// make one (only letters, digits, '-' and '_' go into the path).
std::optional<std::string> DumpThreadURL(const WebSettings& settings, std::string_view threadID);

struct WebDOMInspectorOptions {
  platform::defaults::Defaults* defaults = nullptr;  // required
  // The account's data directory, as the core was given it.
  std::function<std::filesystem::path()> dataDirectory;
  WebSettings settings;  // the web client's origin
  // "importthread.txt": the history import of the chat, as if it had been opened.
  std::function<void(const std::string& threadID)> chatOpened;
  // "testnotify.txt".
  std::function<void()> postTestNotifications;
  // The application's windows in its order; GTK's toplevels when empty.
  std::function<std::vector<Gtk::Window*>()> windows;
};

class WebDOMInspector {
 public:
  // `env`: the polls' and dumps' timers, the resize test's time and the log.
  WebDOMInspector(platform::mainloop::Env& env, WebDOMInspectorOptions options);
  ~WebDOMInspector();
  WebDOMInspector(const WebDOMInspector&) = delete;
  WebDOMInspector& operator=(const WebDOMInspector&) = delete;

  // The network-log script's text (page world, document start, top frame).
  static std::string_view networkLogScript();

  // After every finished load of `page` (which must outlive this object).
  void pageLoaded(SharedWebPage& page);
  // One round of the command files.
  void pollCommandFiles(SharedWebPage& page);
  // Writes "webdump.json" from the page.
  platform::mainloop::Task<> dumpPage(SharedWebPage& page);
  // Runs `script` in the page's world and writes "webeval.out".
  platform::mainloop::Task<> evaluate(std::string script, SharedWebPage& page);
  // The text of "views.out".
  std::string dumpViews() const;
  // The text of "resize.out".
  platform::mainloop::Task<std::string> resizeTest();

  bool isPolling() const { return commandTimer_ != 0; }

 private:
  std::filesystem::path dataDirectory() const;
  void writeOutput(const std::string& name, std::string_view text) const;
  void scheduleCommandPoll(SharedWebPage& page);
  std::vector<Gtk::Window*> windows() const;
  platform::mainloop::Task<> runResizeTest();

  platform::mainloop::Env& env_;
  WebDOMInspectorOptions options_;
  platform::mainloop::Env::Id commandTimer_ = 0;  // never stopped once started
  bool dumpThreadOpened_ = false;
  std::set<platform::mainloop::Env::Id> dumpTimers_;
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::web
