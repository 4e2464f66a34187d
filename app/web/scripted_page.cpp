/*
 * Plays the web view's part in tests: calls made through PageBackend are recorded in public
 * fields, and answers come from what the test put there beforehand. Loads report their end through
 * onLoadFinished or onLoadFailed, and pendingLoads_ keeps several loads started together from
 * reporting more than one end. The session steps pass through holdAt, which suspends while the
 * step's name is in hold and goes on after release.
 */
#include "app/web/scripted_page.h"

#include "platform/mainloop/executor.h"

namespace app::web {

struct ScriptedPageBackend::HoldAwait {
  ScriptedPageBackend* page;
  const std::string* step;
  // A step not in hold goes straight on without suspending, so adding its name later doesn't stop
  // a call already past this point.
  bool await_ready() const noexcept { return !page->hold.contains(*step); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    page->held_.push_back({*step, platform::mainloop::Resumer(h)});
  }
  void await_resume() const noexcept {}
};

void ScriptedPageBackend::answer(const std::string& nameOrSource, std::string json) {
  scripts[nameOrSource] = [json = std::move(json)](const ScriptCall&) -> ScriptResult { return json; };
}

std::vector<std::string> ScriptedPageBackend::builtInsCalled() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!c.builtIn.empty()) out.push_back(c.builtIn);
  }
  return out;
}

bool ScriptedPageBackend::isHeld(const std::string& step) const {
  for (const auto& h : held_) {
    if (h.step == step && h.resume.live()) return true;
  }
  return false;
}

void ScriptedPageBackend::release(const std::string& step) {
  // Goes first, so that calls of the step made from now on pass without waiting. The entries leave
  // held_ before they are posted, so isHeld is false at once although the tasks resume on a later
  // turn.
  hold.erase(step);
  std::vector<Held> go;
  std::erase_if(held_, [&](const Held& h) {
    if (h.step != step) return false;
    go.push_back(h);
    return true;
  });
  for (auto& h : go) {
    platform::mainloop::MainExecutor::Default().Post(h.resume);
  }
}

Task<> ScriptedPageBackend::holdAt(std::string step) {
  HoldAwait wait{this, &step};
  co_await wait;
}

void ScriptedPageBackend::load(const std::string& target) {
  url = target;
  loads.push_back(target);
  ++pendingLoads_;
  if (!finishLoadsAtOnce) return;
  // Ends on a later turn, like a real load; a newer load ends it first.
  platform::mainloop::MainExecutor::Default().Post(lifetime_.guard([this] { finishLoad(); }));
}

void ScriptedPageBackend::finishLoad() {
  // Two loads in one turn post this twice: the first call takes the count from 2 to 0 and reports,
  // the second finds 0 and stays silent.
  if (pendingLoads_ == 0) return;
  pendingLoads_ = 0;
  if (onLoadFinished) onLoadFinished();
}

void ScriptedPageBackend::failLoad(bool cancelled) {
  if (pendingLoads_ == 0) return;
  pendingLoads_ = 0;
  if (onLoadFailed) {
    onLoadFailed(cancelled ? LoadFailure{true, "ScriptedPage", 1, "cancelled"}
                           : LoadFailure{false, "ScriptedPage", 2, "could not connect"});
  }
}

// Like WebKit, the end is reported before the call returns; the page's load in flight ends with it.
bool ScriptedPageBackend::terminateWebProcess() {
  if (!hasProcess) return false;
  ++processesEnded;
  // Cleared before the callback, which may start a new load: clearing afterwards would wipe that
  // load's count and its end would go unreported.
  pendingLoads_ = 0;
  if (onProcessEnded) onProcessEnded(true);
  return true;
}

void ScriptedPageBackend::crashProcess() {
  pendingLoads_ = 0;
  if (onProcessEnded) onProcessEnded(false);
}

Task<ScriptResult> ScriptedPageBackend::call(ScriptCall c) {
  // Recorded before the lookup, so a call without an answer shows up in calls too.
  calls.push_back(c);
  auto it = scripts.find(c.builtIn.empty() ? c.source : c.builtIn);
  if (it == scripts.end()) co_return platform::Fail("no answer for the script");
  co_return it->second(c);
}

Task<> ScriptedPageBackend::removeAllWebsiteData() {
  auto wait = holdAt("removeAllWebsiteData");
  co_await wait;
  ++removals;
  store.clear();
}

Task<std::optional<std::string>> ScriptedPageBackend::installMediaRules(std::string) {
  auto wait = holdAt("installMediaRules");
  co_await wait;
  if (rulesError) co_return rulesError;
  ++rulesInstalled;
  co_return std::nullopt;
}

Task<std::vector<SessionCookie>> ScriptedPageBackend::cookies() {
  auto wait = holdAt("cookies");
  co_await wait;
  co_return store;
}

Task<bool> ScriptedPageBackend::storeCookie(SessionCookie cookie) {
  auto wait = holdAt("storeCookie");
  co_await wait;
  if (refusedCookies.contains(cookie.name)) co_return false;
  written.push_back(cookie);
  // A cookie with the same name, domain and path is replaced in store, while written keeps both
  // writes.
  std::erase_if(store, [&](const SessionCookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  store.push_back(std::move(cookie));
  co_return true;
}

void ScriptedPageBackend::placeInHost(Gtk::Widget* h) {
  host = h;
  inWindow = false;
}

void ScriptedPageBackend::detach() {
  host = nullptr;
  inWindow = false;
}

void ScriptedPageBackend::showInRestoreWindow() {
  host = nullptr;
  inWindow = true;
  windowVisible = true;
  ++windowShows;
}

void ScriptedPageBackend::closeRestoreWindow() {
  if (!windowVisible) return;
  // The callback runs while windowVisible is still true, so code that asks restoreWindowVisible
  // from it sees the window as open.
  if (onRestoreWindowClosing) onRestoreWindowClosing();
  windowVisible = false;
}

void ScriptedPageBackend::userClosesWindow() { closeRestoreWindow(); }

void ScriptedPageBackend::orphan() {
  host = nullptr;
  if (onOrphaned) onOrphaned();
}

}  // namespace app::web
