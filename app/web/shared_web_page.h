// SharedWebPage: the application's one hidden web page (see web_page.h),
// with the rules that need no web view: the session's set-up and its session
// numbers, the bookkeeping of loads and their waiters, exclusive use first
// come first served, navigation, parking, the Requests flow, the restore
// window's PIN watch and where the page lives. The web view itself is a
// PageBackend made on the first start (the WebKit module in the application).
//
// The set-up of a session notes its session number and gives up after each
// of its waits when a reset came meanwhile, so an old session's cookies are
// never written and its page never loaded. Closing the restore window always
// moves the page back into its host (or out of the window) before the window
// hides. Log lines begin "WebSync: ". Main thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/connection.h>

#include "app/web/page_backend.h"
#include "app/web/web_page.h"
#include "app/web/web_settings.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"

namespace app::bridge {
class CoreBridge;
}
namespace platform::defaults {
class Defaults;
}

namespace app::web {

// How often the restore window looks for the PIN prompt, and the memory check's period.
inline constexpr std::chrono::seconds kRestoreWatchPeriod{2};
inline constexpr std::chrono::seconds kMemoryCheckPeriod{900};
// The web content process is restarted above this footprint, at most once in kMemoryRestartInterval.
inline constexpr uint64_t kWebProcessMemoryLimit = 800ull * 1024 * 1024;
inline constexpr std::chrono::seconds kMemoryRestartInterval{3600};

// The wait before loading the page again after `failures` failed loads in a
// row: none for 0, then 5 s doubling with each failure, at most 60 s.
std::chrono::seconds ReloadDelay(int failures);

class WebProcessMemory;

struct SharedWebPageOptions {
  WebSettings settings;
  bridge::CoreBridge* core = nullptr;                 // required: "session.cookies" and the log
  platform::defaults::Defaults* defaults = nullptr;   // required
  // The account's key of "WebDataVersion" (Accounts::accountScopedKey).
  std::string dataVersionKey = "WebDataVersion";
  bool demoMode = false;
  // Makes the web view (the application loads the WebKit module here); called on the first start.
  std::function<platform::Result<std::unique_ptr<PageBackend>>()> makeBackend;
  // The chat pane's host slot that the page should live in now; null when there is none.
  std::function<Gtk::Widget*()> currentHost;
  // The restore window closed (after the page left it).
  std::function<void()> onWindowClosed;
  // The web content process's footprint for the memory check (none: the check never acts).
  const WebProcessMemory* processMemory = nullptr;
  // Log lines; the core's log when empty.
  std::function<void(const std::string&)> log;
  // The pause between two looks of the page scripts that wait for the page.
  std::chrono::milliseconds scriptInterval{500};
  // Called after every finished load of the page, once its waiters were resumed.
  std::function<void()> onPageLoaded;
};

// `env`: the timers, the cookies' expiry (wall time) and the memory restarts
// (monotonic time).
class SharedWebPage : public WebPage {
 public:
  SharedWebPage(platform::mainloop::Env& env, SharedWebPageOptions options);
  ~SharedWebPage() override;
  SharedWebPage(const SharedWebPage&) = delete;
  SharedWebPage& operator=(const SharedWebPage&) = delete;

  Task<bool> start(bool showWindow) override;
  Task<> resetSession(bool removeWebsiteData) override;
  Task<> navigate(std::string path, bool fresh) override;
  Task<> reloadPage() override;
  Task<> openRequest(std::string path, bool fresh) override;
  // Ends the page's web content process and waits until the page has loaded
  // again (or its load failed); a plain reload when there is no process to end.
  Task<> restartPage();
  // One memory check: restarts the page in a new process when it uses more
  // than the limit and nothing needs it now (see kWebProcessMemoryLimit).
  Task<> checkMemory();
  Task<platform::Result<std::string>> evaluateJSON(std::string script, ScriptArguments arguments = {},
                                                   ScriptWorld world = ScriptWorld::isolated) override;
  // Runs a script and gives its value as the web view reports it (none when it is not a text).
  Task<ScriptResult> runScript(ScriptCall call);
  // Starts loading `url` in the page (nothing before the web view exists).
  void loadAddress(const std::string& url);
  Task<platform::Result<int64_t>> acquireExclusiveAccess() override;
  Task<> park() override;
  void releaseExclusiveAccess(int64_t session) override;
  int64_t session() const override { return session_; }
  bool hasExclusiveWaiters() const override;
  std::optional<std::string> currentPath() const override;
  bool isRestoreWindowVisible() const override;
  void attach(Gtk::Widget* host) override;

  // The web view, once the first start made it; null before.
  PageBackend* backend() const { return backend_.get(); }
  bool hasLoaded() const { return hasLoaded_; }
  bool isBusy() const { return isBusy_; }
  bool isWatchingRestore() const { return watch_ != nullptr; }
  int failedLoads() const { return failedLoads_; }
  bool isReloadScheduled() const { return reloadTimer_ != 0; }
  Gtk::Widget* invisibleHost() const { return invisibleHost_; }

 private:
  struct Setup;
  struct Watch;
  struct BusyWaiter;
  struct LoadWait;
  struct SetupWait;
  struct BusyWait;

  platform::Status ensureBackend();
  Task<> runSetup(std::shared_ptr<Setup> setup);
  void finishSetup(const std::shared_ptr<Setup>& setup, bool result);
  void load(const std::string& url);
  void loadFinished();
  void loadFailed(const LoadFailure& failure);
  void scheduleReloadAfterFailure();
  void cancelReloadAfterFailure();
  void processEnded(bool requested);
  Task<platform::Result<bool>> exclusiveRestart();
  void resumeLoadWaiters();
  Task<> freshLoad(std::string url);
  Task<platform::Result<bool>> runBuiltIn(std::string name, ScriptArguments arguments);
  Task<> showRestoreWindow();
  void startRestoreWatch();
  void restoreTick();
  Task<> checkPinPrompt(std::shared_ptr<Watch> watch);
  void restoreWindowClosing();
  void returnToHost();
  void scheduleMemoryCheck();
  void log(std::string line);

  platform::mainloop::Env& env_;
  SharedWebPageOptions options_;
  std::unique_ptr<PageBackend> backend_;

  Gtk::Widget* invisibleHost_ = nullptr;
  sigc::connection hostGone_;
  bool hasLoaded_ = false;
  std::vector<platform::mainloop::Resumer> loadWaiters_;
  std::shared_ptr<Setup> setup_;  // the current session's set-up, while it runs or after it succeeded
  bool isBusy_ = false;
  std::deque<std::shared_ptr<BusyWaiter>> busyWaiters_;
  int64_t session_ = 0;
  std::shared_ptr<Watch> watch_;
  platform::mainloop::Env::Id watchTimer_ = 0;
  platform::mainloop::Env::Id memoryTimer_ = 0;
  int failedLoads_ = 0;                           // failed first loads in a row
  platform::mainloop::Env::Id reloadTimer_ = 0;  // the reload after a failed load
  bool isRestartingProcess_ = false;              // restartPage is ending the process
  std::optional<int64_t> lastMemoryRestart_;      // monotonic microseconds
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

}  // namespace app::web
