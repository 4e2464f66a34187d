/*
 * Runs one hidden web page that its users share. start creates the backend, runs or joins the
 * session's set-up (website data, media rules, cookies) and waits for the load that follows;
 * scripts and navigation go through the same backend. A coroutine waiting for the set-up, a load
 * or exclusive use leaves a Waiter behind, and the matching event posts it to the main loop.
 * resetSession raises session_, so a set-up or an exclusive user from before is recognised by its
 * old number. Timers reload after failures, check memory and poll for the PIN prompt.
 */
#include "app/web/shared_web_page.h"

#include <gtkmm/widget.h>

#include "app/bridge/core_bridge.h"
#include "app/model/params.h"
#include "app/model/requests.h"
#include "app/web/web_process_memory.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/executor.h"

namespace app::web {

using platform::Result;

const platform::Error ErrSessionReset = platform::Error::Sentinel("the web session was reset");

namespace {

// A task waiting on the page; resuming it does nothing once the task went.
using Waiter = platform::mainloop::Resumer;

// Resumes `w` on a later turn of the main loop, unless its task went meanwhile.
void ResumeLater(Waiter w) { platform::mainloop::MainExecutor::Default().Post(std::move(w)); }

}  // namespace

// The set-up of one session; callers of start wait for its result.
struct SharedWebPage::Setup {
  explicit Setup(int64_t s) : session(s) {}
  int64_t session;
  std::optional<bool> result;
  std::vector<Waiter> waiters;
};

// The restore window's PIN watch; made fresh by each start of the watch.
struct SharedWebPage::Watch {
  bool inFlight = false;
  bool promptShown = false;
  int misses = 0;
};

// Shared by the queue, the waiting coroutine and a posted handover, so it outlives its removal
// from busyWaiters_. A set error tells the woken task that it got no access.
struct SharedWebPage::BusyWaiter {
  Waiter waiter;
  std::optional<platform::Error> error;
};

struct SharedWebPage::LoadWait {
  SharedWebPage* page;
  // Suspends even when the page has loaded, so callers check hasLoaded_ or start a load first;
  // otherwise nothing may come to wake them.
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    page->loadWaiters_.push_back(Waiter(h));
  }
  void await_resume() const noexcept {}
};

struct SharedWebPage::SetupWait {
  Setup* setup;
  bool await_ready() const noexcept { return setup->result.has_value(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    setup->waiters.push_back(Waiter(h));
  }
  void await_resume() const noexcept {}
};

struct SharedWebPage::BusyWait {
  BusyWaiter* waiter;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    waiter->waiter = Waiter(h);
  }
  void await_resume() const noexcept {}
};

SharedWebPage::SharedWebPage(platform::mainloop::Env& env, SharedWebPageOptions options)
    : env_(env), options_(std::move(options)) {}

SharedWebPage::~SharedWebPage() {
  // Ended first, so guarded callbacks already posted do nothing. The handlers cleared below
  // captured this, and the backend must not call them once the page is going.
  lifetime_.end();
  tasks_.CancelAll();
  if (watchTimer_) env_.cancel(watchTimer_);
  if (memoryTimer_) env_.cancel(memoryTimer_);
  cancelReloadAfterFailure();
  hostGone_.disconnect();
  if (backend_) {
    backend_->onLoadFinished = nullptr;
    backend_->onLoadFailed = nullptr;
    backend_->onProcessEnded = nullptr;
    backend_->onRestoreWindowClosing = nullptr;
    backend_->onOrphaned = nullptr;
  }
}

void SharedWebPage::log(std::string line) {
  if (options_.log) {
    options_.log(line);
  } else if (options_.core) {
    options_.core->log(std::move(line));
  }
}

// ---- the web view ----

platform::Status SharedWebPage::ensureBackend() {
  if (backend_) return platform::Ok();
  if (!options_.makeBackend) return platform::Fail("no web view");
  auto made = options_.makeBackend();
  if (!made) return platform::Fail(made.error());
  backend_ = std::move(*made);
  backend_->onLoadFinished = [this] { loadFinished(); };
  backend_->onLoadFailed = [this](const LoadFailure& failure) { loadFailed(failure); };
  backend_->onProcessEnded = [this](bool requested) { processEnded(requested); };
  backend_->onRestoreWindowClosing = [this] { restoreWindowClosing(); };
  backend_->onOrphaned = [this] {
    // The host went (its chat pane closed): the page moves to the pane that hosts now, once that one is known.
    platform::mainloop::MainExecutor::Default().Post(lifetime_.guard([this] {
      if (isRestoreWindowVisible()) return;
      Gtk::Widget* host = options_.currentHost ? options_.currentHost() : nullptr;
      if (host) attach(host);
    }));
  };
  returnToHost();
  scheduleMemoryCheck();
  return platform::Ok();
}

void SharedWebPage::scheduleMemoryCheck() {
  memoryTimer_ = env_.after(kMemoryCheckPeriod, [this] {
    memoryTimer_ = 0;
    scheduleMemoryCheck();
    tasks_.Spawn(checkMemory());
  });
}

// ---- the session ----

Task<bool> SharedWebPage::start(bool showWindow) {
  if (options_.demoMode) co_return false;
  if (auto made = ensureBackend(); !made) {
    log("WebSync: couldn't make the web page: " + made.error().Text());
    co_return false;
  }
  // The page follows the chat pane that hosts now (unless a window shows it).
  if (options_.currentHost) {
    Gtk::Widget* host = options_.currentHost();
    if (host && host != invisibleHost_) attach(host);
  }
  // The local copy keeps the Setup alive while this call waits, even if resetSession drops setup_.
  // Callers that come while a set-up runs find it here and share its result instead of starting a
  // second.
  std::shared_ptr<Setup> setup = setup_;
  if (!setup) {
    setup = setup_ = std::make_shared<Setup>(session_);
    tasks_.Spawn(runSetup(setup));
  }
  if (!setup->result) {
    SetupWait wait{setup.get()};
    co_await wait;
  }
  if (!*setup->result) {
    // Cleared only if still the same: after a reset, another start may have put a newer set-up
    // here, which must stay.
    if (setup_ == setup) setup_.reset();  // the next call tries again
    co_return false;
  }
  // A failed load wakes this wait too, so a true result means the session was set up, not that the
  // page has loaded.
  if (!hasLoaded_) {
    LoadWait wait{this};
    co_await wait;
  }
  if (showWindow && backend_) {
    auto show = showRestoreWindow();
    co_await show;
  }
  co_return true;
}

void SharedWebPage::finishSetup(const std::shared_ptr<Setup>& setup, bool result) {
  setup->result = result;
  auto waiters = std::move(setup->waiters);
  setup->waiters.clear();
  for (auto& w : waiters) ResumeLater(w);
}

Task<> SharedWebPage::runSetup(std::shared_ptr<Setup> setup) {
  const int64_t session = setup->session;
  // After each wait: a reset meanwhile ends this set-up without touching the page.
  auto reset = [this, session] { return session_ != session; };
  backend_->setUserAgent(kWebUserAgent);

  // A missing or unreadable version counts as 0 and has the website data removed; then 2 is stored
  // and later set-ups skip this. The number is written after the removal, so one interrupted by a
  // reset is done again next time.
  int64_t version = 0;
  if (auto stored = options_.defaults->Json(options_.dataVersionKey)) {
    if (auto n = model::Decode<int64_t>(*stored)) version = *n;
  }
  if (version <= 1) {
    auto removal = backend_->removeAllWebsiteData();
    co_await removal;
    if (reset()) {
      finishSetup(setup, false);
      co_return;
    }
    platform::IgnoreError(options_.defaults->SetJson(options_.dataVersionKey, "2"), "a number is one JSON value");
  }

  auto compile = backend_->installMediaRules(MediaRulesJSON(options_.settings));
  auto failure = co_await compile;
  if (reset()) {
    finishSetup(setup, false);
    co_return;
  }
  if (failure) log("WebSync: the media rules didn't compile: " + *failure);

  auto ask = bridge::Call(*options_.core, model::requests::kSessionCookies, model::Empty{});
  auto cookies = co_await ask;
  // Without a c_user cookie from the core there is no session to give the page, so the set-up
  // fails and start returns false.
  if (reset() || !cookies || cookies->empty() || !cookies->contains("c_user")) {
    finishSetup(setup, false);
    co_return;
  }

  auto read = backend_->cookies();
  auto stored = co_await read;
  if (reset()) {
    finishSetup(setup, false);
    co_return;
  }
  for (const auto& c : stored) {
    if (c.name != "c_user") continue;
    if (c.value != cookies->at("c_user")) {
      log("WebSync: the web app had another account's data; deleting it");
      auto removal = backend_->removeAllWebsiteData();
      co_await removal;
      if (reset()) {
        finishSetup(setup, false);
        co_return;
      }
    }
    break;
  }

  for (const auto& [name, value] : *cookies) {
    auto write = backend_->storeCookie(MakeSessionCookie(options_.settings, name, value, env_.now()));
    bool written = co_await write;
    (void)written;  // a cookie the store cannot build is left out
    if (reset()) {
      finishSetup(setup, false);
      co_return;
    }
  }
  // Comes last, so the page is requested with the cookies already in the store. load also clears
  // hasLoaded_, which makes the start calls woken next wait for this page.
  load(MessagesURL(options_.settings));
  finishSetup(setup, true);
}

Task<> SharedWebPage::resetSession(bool removeWebsiteData) {
  if (backend_) backend_->closeRestoreWindow();
  setup_.reset();  // a running set-up sees the new number and gives up
  cancelReloadAfterFailure();
  // From here releaseExclusiveAccess ignores the old number, so isBusy_ can be cleared although
  // the former user may still be running.
  ++session_;
  isBusy_ = false;
  auto waiters = std::move(busyWaiters_);
  busyWaiters_.clear();
  for (auto& w : waiters) {
    w->error = ErrSessionReset;
    ResumeLater(w->waiter);
  }
  if (!backend_) co_return;
  // The end of the blank page also wakes tasks still in loadWaiters_, whose own load this one
  // replaces.
  load("about:blank");
  if (removeWebsiteData) {
    auto removal = backend_->removeAllWebsiteData();
    co_await removal;
  }
}

// ---- loads ----

void SharedWebPage::load(const std::string& url) {
  hasLoaded_ = false;
  backend_->load(url);
}

void SharedWebPage::loadFinished() {
  failedLoads_ = 0;
  cancelReloadAfterFailure();
  if (!hasLoaded_) {
    hasLoaded_ = true;
    resumeLoadWaiters();
  }
  if (options_.onPageLoaded) options_.onPageLoaded();
}

void SharedWebPage::loadAddress(const std::string& url) {
  if (backend_) load(url);
}

void SharedWebPage::loadFailed(const LoadFailure& failure) {
  // A load replaced by another is not a failure (its waiters wait for the
  // replacing one); one after the page had loaded, or of the process a restart ends, does not count.
  if (failure.cancelled || hasLoaded_ || isRestartingProcess_) return;
  ++failedLoads_;
  log("WebSync: loading failed (" + failure.domain + " " + std::to_string(failure.code) + ", " +
      std::to_string(failedLoads_) + " in a row): " + failure.message);
  resumeLoadWaiters();  // they go on, the page still not loaded
  scheduleReloadAfterFailure();
}

// Doubles from 5 seconds: 5 << 0 = 5 for the first failure, then 10, 20 and 40; from the fifth on
// it stays at 60. Zero or fewer give 0, which also keeps the shift count from being negative.
std::chrono::seconds ReloadDelay(int failures) {
  if (failures <= 0) return std::chrono::seconds(0);
  if (failures > 4) return std::chrono::seconds(60);
  return std::chrono::seconds(5 << (failures - 1));
}

void SharedWebPage::cancelReloadAfterFailure() {
  if (reloadTimer_) env_.cancel(reloadTimer_);
  reloadTimer_ = 0;
}

void SharedWebPage::scheduleReloadAfterFailure() {
  cancelReloadAfterFailure();
  reloadTimer_ = env_.after(ReloadDelay(failedLoads_), [this] {
    reloadTimer_ = 0;
    if (!setup_ || hasLoaded_) return;  // the session went, or the page loaded meanwhile
    if (isBusy_) {
      scheduleReloadAfterFailure();  // never under a user of the page: the same wait again
      return;
    }
    log("WebSync: loading Zedadorad again after a failed load");
    load(MessagesURL(options_.settings));
  });
}

// ---- the web content process ----

void SharedWebPage::processEnded(bool requested) {
  bool restarting = std::exchange(isRestartingProcess_, false);
  if (!setup_) return;  // nothing is loaded without a session
  if (!restarting && !requested) log("WebSync: the page's process ended; loading it again");
  load(MessagesURL(options_.settings));  // its end resumes the waiters
}

Task<> SharedWebPage::restartPage() {
  if (!backend_) co_return;
  hasLoaded_ = false;
  // Set before the process is ended, so that loadFailed ignores a failure reported on the way and
  // processEnded doesn't log a crash. With no process to end, the flag is taken back and a plain
  // reload does instead.
  isRestartingProcess_ = true;
  // WebKit reports the end (and processEnded loads the page again) before this returns.
  if (!backend_->terminateWebProcess()) {
    isRestartingProcess_ = false;
    auto reload = reloadPage();
    co_await reload;
    co_return;
  }
  if (hasLoaded_ || !setup_) co_return;  // without a session nothing is loaded again
  LoadWait wait{this};
  co_await wait;
}

Task<Result<bool>> SharedWebPage::exclusiveRestart() {
  auto restart = restartPage();
  co_await restart;
  co_return true;
}

Task<> SharedWebPage::checkMemory() {
  // Any one of the conditions from here on puts the restart off until a later tick of the memory
  // timer: no loaded session, a user of the page, an open restore window or a call going on.
  if (!backend_ || !setup_ || !hasLoaded_ || isBusy_) co_return;
  if (isRestoreWindowVisible()) co_return;
  if (hasCallActivity && hasCallActivity()) co_return;
  const int64_t now = env_.monotonic();
  if (lastMemoryRestart_ && now - *lastMemoryRestart_ <= std::chrono::microseconds(kMemoryRestartInterval).count()) {
    co_return;
  }
  auto url = backend_->currentURL();
  if (!url || HostOfURL(*url) != HostOfURL(MessagesURL(options_.settings))) co_return;
  if (!options_.processMemory) co_return;
  auto bytes = options_.processMemory->footprint();
  if (!bytes || *bytes <= kWebProcessMemoryLimit) co_return;
  constexpr uint64_t kMiB = 1024 * 1024;
  log("WebSync: the page uses " + std::to_string(*bytes / kMiB) + " MB, loading it again in a new process");
  // Noted before waiting for access, so ticks within the interval don't queue a second restart
  // while this one waits.
  lastMemoryRestart_ = now;
  auto use = withExclusiveAccess<bool>(false, [this] { return exclusiveRestart(); });
  auto done = co_await use;
  (void)done;  // a reset while waiting: nothing to restart
  if (auto after = options_.processMemory->footprint()) {
    log("WebSync: loaded again, the page uses " + std::to_string(*after / kMiB) + " MB");
  }
}

void SharedWebPage::resumeLoadWaiters() {
  auto waiters = std::move(loadWaiters_);
  loadWaiters_.clear();
  for (auto& w : waiters) ResumeLater(w);
}

Task<> SharedWebPage::freshLoad(std::string url) {
  // Goes on when a load ends, finished or failed; after a failure hasLoaded_ is still false. The
  // wait is added after load returns, so the backend has to report the end on a later turn.
  load(url);
  LoadWait wait{this};
  co_await wait;
}

Task<> SharedWebPage::reloadPage() {
  if (!backend_) co_return;
  auto reload = freshLoad(MessagesURL(options_.settings));
  co_await reload;
}

// ---- scripts ----

Task<Result<std::string>> SharedWebPage::evaluateJSON(std::string script, ScriptArguments arguments,
                                                       ScriptWorld world) {
  if (!backend_) co_return platform::Fail("the web page isn't set up");
  auto run = backend_->call(ScriptCall{"", std::move(script), std::move(arguments), world});
  auto value = co_await run;
  if (!value) co_return platform::Fail(value.error());
  // A script that ran but gave no value is an error here; runScript passes the same outcome on as
  // it is.
  if (!*value) co_return platform::Fail(bridge::MakeCoreError(kNoJSON));
  co_return std::move(**value);
}

Task<ScriptResult> SharedWebPage::runScript(ScriptCall call) {
  if (!backend_) co_return platform::Fail("the web page isn't set up");
  auto run = backend_->call(std::move(call));
  co_return co_await run;
}

Task<Result<bool>> SharedWebPage::runBuiltIn(std::string name, ScriptArguments arguments) {
  if (!backend_) co_return platform::Fail("the web page isn't set up");
  auto run = backend_->call(ScriptCall{std::move(name), "", std::move(arguments), ScriptWorld::isolated});
  auto value = co_await run;
  if (!value) co_return platform::Fail(value.error());
  if (!*value) co_return platform::Fail(bridge::MakeCoreError(kNoJSON));
  co_return model::Decode<bool>(**value);
}

// ---- navigation ----

std::optional<std::string> SharedWebPage::currentPath() const {
  if (!backend_) return std::nullopt;
  auto url = backend_->currentURL();
  if (!url) return std::nullopt;
  return PathOfURL(*url);
}

// Tries the lightest way first: nothing if the page is already at the path, then a click inside
// the web client, then a full load if the click script fails or returns false. With fresh, a page
// already there is loaded again, but a page elsewhere still tries the click first. Paths with
// /requests/t/ go to openRequest instead.
Task<> SharedWebPage::navigate(std::string path, bool fresh) {
  if (path.find("/requests/t/") != std::string::npos) {
    auto open = openRequest(std::move(path), fresh);
    co_await open;
    co_return;
  }
  if (!backend_) co_return;
  if (auto here = currentPath(); here && TrimSlashes(*here) == TrimSlashes(path)) {
    if (fresh) {
      auto reload = freshLoad(SiteURL(options_.settings, path));
      co_await reload;
    }
    co_return;
  }
  auto click = runBuiltIn("link_click", {{"path", path}});
  auto clicked = co_await click;
  if (clicked && *clicked) co_return;  // the web client moves by itself; nothing to wait for
  auto loading = freshLoad(SiteURL(options_.settings, path));
  co_await loading;
}

Task<> SharedWebPage::openRequest(std::string path, bool fresh) {
  if (!backend_) co_return;
  if (fresh || !backend_->currentURL()) {
    auto loading = freshLoad(SiteURL(options_.settings, "/messages/requests/"));
    co_await loading;
  }
  auto open = runBuiltIn("open_request", {{"path", path}, {"interval", int64_t(options_.scriptInterval.count())}});
  auto found = co_await open;
  if (!found || !*found) log("WebSync: " + path + " isn't on Zedadorad web's Requests list");
}

Task<> SharedWebPage::park() {
  if (isRestoreWindowVisible()) co_return;
  auto here = currentPath();
  // Moves from a path such as /messages/t/5 to /messages/new/; a page already there, or outside
  // /messages/, stays where it is.
  if (!here || !here->starts_with("/messages/") || here->starts_with("/messages/new/")) co_return;
  auto move = navigate("/messages/new/", false);
  co_await move;
  log("WebSync: parked at " + currentPath().value_or("nil"));
}

// ---- exclusive use ----

Task<Result<int64_t>> SharedWebPage::acquireExclusiveAccess() {
  // A free page is taken at once without suspending. The session number returned at the end has to
  // be given back to releaseExclusiveAccess.
  if (isBusy_) {
    auto waiter = std::make_shared<BusyWaiter>();
    busyWaiters_.push_back(waiter);
    BusyWait wait{waiter.get()};
    co_await wait;
    if (waiter->error) co_return platform::Fail(*waiter->error);
    // Handed over: the page was never free in between.
  }
  isBusy_ = true;
  co_return session_;
}

bool SharedWebPage::hasExclusiveWaiters() const {
  for (const auto& w : busyWaiters_) {
    // Tasks that went while waiting stay queued until a release pops them, so a queue with entries
    // doesn't prove that someone waits.
    if (w->waiter.live()) return true;
  }
  return false;
}

// Hands the page to the first waiter whose task still lives and leaves isBusy_ true, so that a new
// acquireExclusiveAccess can't get in ahead. The page becomes free once the queue runs empty.
void SharedWebPage::releaseExclusiveAccess(int64_t session) {
  if (session != session_) return;  // a reset freed the page and failed the waiters already
  while (!busyWaiters_.empty()) {
    auto next = busyWaiters_.front();
    busyWaiters_.pop_front();
    if (!next->waiter.live()) continue;  // its task went while it waited
    platform::mainloop::MainExecutor::Default().Post(lifetime_.guard([this, next, session] {
      // The waiter has already left busyWaiters_, so a reset between the post and this turn
      // couldn't fail it; it is failed here instead.
      if (session != session_) next->error = ErrSessionReset;
      if (next->waiter.live()) {
        next->waiter();
      } else if (!next->error) {
        releaseExclusiveAccess(session);  // gone before its turn came: the page goes on to the next
      }
    }));
    return;
  }
  isBusy_ = false;
}

// ---- the restore window ----

bool SharedWebPage::isRestoreWindowVisible() const { return backend_ && backend_->restoreWindowVisible(); }

// Records the host even when there is no backend yet or the window shows the page; returnToHost
// can place it later. The old destroy signal is dropped first, or the former host's end would
// clear the new pointer.
void SharedWebPage::attach(Gtk::Widget* host) {
  hostGone_.disconnect();
  invisibleHost_ = host;
  if (host) {
    hostGone_ = host->signal_destroy().connect([this] {
      invisibleHost_ = nullptr;
      hostGone_.disconnect();
    });
  }
  if (!backend_ || !host || isRestoreWindowVisible()) return;
  backend_->placeInHost(host);
}

void SharedWebPage::returnToHost() {
  Gtk::Widget* host = options_.currentHost ? options_.currentHost() : nullptr;
  if (!host) host = invisibleHost_;
  if (host) {
    if (host != invisibleHost_) attach(host);  // records it; the window may still count as shown
    backend_->placeInHost(host);
  } else {
    backend_->detach();
  }
}

Task<> SharedWebPage::showRestoreWindow() {
  // Needs backend_, which start checks before calling. The watch starts before the script, so the
  // prompt can be noticed while open_chat is still running.
  backend_->showInRestoreWindow();
  startRestoreWatch();
  auto open = runBuiltIn("open_chat", {{"attempts", int64_t(20)}, {"interval", int64_t(options_.scriptInterval.count())}});
  auto opened = co_await open;
  if (!opened || !*opened) log("WebSync: no chat to open for the restore");
}

void SharedWebPage::startRestoreWatch() {
  if (watch_) return;  // a running watch goes on
  watch_ = std::make_shared<Watch>();
  watchTimer_ = env_.after(kRestoreWatchPeriod, [this] { restoreTick(); });
}

void SharedWebPage::restoreTick() {
  // Armed again before anything else, so a tick that finds a check still running skips its turn
  // without ending the watch.
  watchTimer_ = env_.after(kRestoreWatchPeriod, [this] { restoreTick(); });
  if (!watch_ || watch_->inFlight) return;  // one check at a time
  watch_->inFlight = true;
  tasks_.Spawn(checkPinPrompt(watch_));
}

Task<> SharedWebPage::checkPinPrompt(std::shared_ptr<Watch> watch) {
  auto check = runBuiltIn("pin_prompt", {});
  auto shown = co_await check;
  if (watch != watch_) co_return;  // the window closed meanwhile
  // Closing takes two answers in a row without the prompt after it was seen: the first makes
  // misses 1, the second 2, which is above 1. Seeing the prompt again sets it back to 0, and a
  // script that failed changes nothing.
  if (shown) {
    if (*shown) {
      if (!watch->promptShown) log("WebSync: PIN prompt shown");
      watch->promptShown = true;
      watch->misses = 0;
    } else if (watch->promptShown && ++watch->misses > 1) {
      log("WebSync: PIN prompt gone, closing restore window");
      // Reported before the close, so it comes ahead of onWindowClosed; a window the user closes
      // gives onWindowClosed alone.
      if (onRestoreFinished) onRestoreFinished();
      if (backend_) backend_->closeRestoreWindow();
    }
  }
  watch->inFlight = false;
}

void SharedWebPage::restoreWindowClosing() {
  // Stops the poll and drops the watch whoever closed the window, then takes the page out of it
  // before onWindowClosed is told.
  if (watchTimer_) env_.cancel(watchTimer_);
  watchTimer_ = 0;
  watch_.reset();
  returnToHost();
  if (options_.onWindowClosed) options_.onWindowClosed();
}

}  // namespace app::web
