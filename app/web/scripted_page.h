// A scripted web view for tests of the page and of everything built on it
// (importers, the theme reader): SharedWebPage over a ScriptedPageBackend
// runs the real rules against answers the test gives. Page scripts are
// answered by the built-in script's name or by the script's text; loads end
// on the next turn of the main loop (or when the test says so); any step of
// the session's set-up can be held until the test releases it. Main thread.
#pragma once

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/web/page_backend.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"

namespace app::web {

class ScriptedPageBackend : public PageBackend {
 public:
  ScriptedPageBackend() = default;
  using ScriptHandler = std::function<ScriptResult(const ScriptCall&)>;

  // ---- what the test sets ----
  // Answers for built-in scripts (by name) and script texts; others fail with "no answer for the script".
  std::map<std::string, ScriptHandler> scripts;
  // Answers a built-in script or a script text with `json` every time.
  void answer(const std::string& nameOrSource, std::string json);
  // Loads finish on the next turn of the main loop; when false the test ends them (finishLoad, failLoad).
  bool finishLoadsAtOnce = true;
  // Compiling the media rules fails with this text.
  std::optional<std::string> rulesError;
  // Cookie names the store refuses to build.
  std::set<std::string> refusedCookies;
  // Whether the page has a web content process to end.
  bool hasProcess = true;
  // Steps of the set-up held until release: "removeAllWebsiteData", "installMediaRules", "cookies", "storeCookie".
  std::set<std::string> hold;

  // ---- what happened ----
  std::optional<std::string> url;
  std::vector<std::string> loads;
  std::vector<ScriptCall> calls;
  std::string userAgent;
  int removals = 0;
  int rulesInstalled = 0;
  std::vector<SessionCookie> store;  // the page's cookie store
  std::vector<SessionCookie> written;  // every cookie written, in order
  Gtk::Widget* host = nullptr;       // where the page lives while hidden
  bool inWindow = false;
  bool windowVisible = false;
  int windowShows = 0;
  int processesEnded = 0;  // by terminateWebProcess

  // The built-in scripts called, by name, in order.
  std::vector<std::string> builtInsCalled() const;
  // Whether a step is being held now, and lets it (every call of it) go on.
  bool isHeld(const std::string& step) const;
  void release(const std::string& step);
  // Ends the pending load.
  void finishLoad();
  void failLoad(bool cancelled = false);
  // The web content process ends by itself (a crash).
  void crashProcess();
  // The user closes the restore window.
  void userClosesWindow();
  // The page's host took it out (the host was destroyed).
  void orphan();

  // ---- PageBackend ----
  void load(const std::string& url) override;
  std::optional<std::string> currentURL() const override { return url; }
  Task<ScriptResult> call(ScriptCall call) override;
  bool terminateWebProcess() override;
  void setUserAgent(const std::string& ua) override { userAgent = ua; }
  Task<> removeAllWebsiteData() override;
  Task<std::optional<std::string>> installMediaRules(std::string rulesJSON) override;
  Task<std::vector<SessionCookie>> cookies() override;
  Task<bool> storeCookie(SessionCookie cookie) override;
  void placeInHost(Gtk::Widget* h) override;
  void detach() override;
  void showInRestoreWindow() override;
  void closeRestoreWindow() override;
  bool restoreWindowVisible() const override { return windowVisible; }

 private:
  struct Held {
    std::string step;
    platform::mainloop::Resumer resume;  // does nothing once the held task is gone
  };
  struct HoldAwait;
  Task<> holdAt(std::string step);
  std::vector<Held> held_;
  int pendingLoads_ = 0;
  platform::mainloop::Lifetime lifetime_;  // loads finished after it went do nothing
};

}  // namespace app::web
