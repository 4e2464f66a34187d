// What SharedWebPage needs of a web view: the WebKit one lives in the module
// orvane-web.so (webkit_page.h), loaded on the first start; tests use the
// scripted one (scripted_page.h). Everything the page decides (waiters,
// sessions, what to load, when to log) is in SharedWebPage; a backend only
// does what it is told and reports what happened. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/web/web_page.h"
#include "app/web/web_settings.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace app::web {

// One call of a page script: one of the app's built-in scripts (app/web/scripts,
// by file name without ".js") or a script text, with its named arguments.
struct ScriptCall {
  std::string builtIn;
  std::string source;
  ScriptArguments arguments;
  ScriptWorld world = ScriptWorld::isolated;
  // A value that is not a text comes back as its description (objects and
  // arrays as JSON, other values as the script language writes them); null
  // and undefined still come back as none.
  bool describe = false;
};

// A script's value: the text it returned, none when the value was not a text.
using ScriptResult = platform::Result<std::optional<std::string>>;

// Why a main-frame load failed, as the web view tells it.
struct LoadFailure {
  bool cancelled = false;  // another load replaced it, or a policy change stopped it: not a failure
  std::string domain;      // the error's domain and code, for the log
  int code = 0;
  std::string message;
};

class PageBackend {
 public:
  virtual ~PageBackend() = default;

  // Starts loading `url` (its end is reported through onLoadFinished or onLoadFailed).
  virtual void load(const std::string& url) = 0;
  // The page's address; none before anything was loaded.
  virtual std::optional<std::string> currentURL() const = 0;
  virtual Task<ScriptResult> call(ScriptCall call) = 0;
  // Ends the page's web content process through the web view (onProcessEnded
  // reports it, with `requested`); false when there was no process to end.
  virtual bool terminateWebProcess() = 0;

  // ---- the session's set-up ----
  virtual void setUserAgent(const std::string& userAgent) = 0;
  // Removes every kind of website data of the page's store, of any age.
  virtual Task<> removeAllWebsiteData() = 0;
  // Compiles the rule list and gives it to the page; the compiler's error text when it fails.
  virtual Task<std::optional<std::string>> installMediaRules(std::string rulesJSON) = 0;
  // Every cookie of the page's store.
  virtual Task<std::vector<SessionCookie>> cookies() = 0;
  // Stores one cookie; false when the store refused to build it.
  virtual Task<bool> storeCookie(SessionCookie cookie) = 0;

  // ---- where the page lives ----
  // Moves the page into `host` (invisible: transparent, no pick target, no focus).
  virtual void placeInHost(Gtk::Widget* host) = 0;
  // Takes the page out of whatever holds it.
  virtual void detach() = 0;
  // Moves the page into the restore window (visible) and presents the window.
  virtual void showInRestoreWindow() = 0;
  // Closes the restore window (onRestoreWindowClosing runs first).
  virtual void closeRestoreWindow() = 0;
  virtual bool restoreWindowVisible() const = 0;

  // ---- reports, set by SharedWebPage ----
  // A main-frame load finished (not one that failed).
  std::function<void()> onLoadFinished;
  // A main-frame load failed.
  std::function<void(const LoadFailure& failure)> onLoadFailed;
  // The web content process ended; `requested` when terminateWebProcess ended it.
  std::function<void(bool requested)> onProcessEnded;
  // The restore window is closing (by the user or by closeRestoreWindow), still showing the page.
  std::function<void()> onRestoreWindowClosing;
  // Something other than the backend took the page out of its parent (its host went).
  std::function<void()> onOrphaned;
};

}  // namespace app::web
