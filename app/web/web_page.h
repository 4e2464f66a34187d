// WebPage: how the rest of the application drives the one hidden web page on
// the service's web site. It is signed in with the core's session cookies
// (start), moved to a page of the web client (navigate, reloadPage,
// openRequest), runs the app's page scripts with typed JSON results
// (evaluate), and is lent to one user at a time (withExclusiveAccess). It
// lives invisibly in the chat pane's host slot; "Restore Encrypted Chats…"
// shows it in a window of its own (start with showWindow true).
//
// SharedWebPage (shared_web_page.h) is the application's; tests of the parts
// built on a page use it over a scripted page (scripted_page.h). Main thread.
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/json.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Widget;
}

namespace app::web {

using platform::mainloop::Task;

// Where a page script runs: the app's own isolated world, which page scripts
// cannot reach, or the page's own world (only for scripts that must touch
// the page's objects).
enum class ScriptWorld { isolated, page };

// Values given to a page script as named arguments (never spliced into its text).
using ScriptValue = std::variant<std::string, int64_t, double>;
using ScriptArguments = std::vector<std::pair<std::string, ScriptValue>>;

// A waiter for exclusive use whose session was reset: its body never ran.
extern const platform::Error ErrSessionReset;
// The text of the error of a script whose value is not a text.
inline constexpr char kNoJSON[] = "Script returned no JSON";

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

class WebPage {
 public:
  virtual ~WebPage() = default;

  // Sets up the session (once per session, shared by concurrent callers) and
  // waits for the page's load to end. True once set up and loaded (or its
  // load failed); false in demo mode or when the set-up failed (the next
  // call tries again). With showWindow the page moves into the restore window.
  virtual Task<bool> start(bool showWindow) = 0;
  // Forgets the session: closes the restore window, fails the waiters for
  // exclusive use with ErrSessionReset, loads "about:blank", and with
  // `removeWebsiteData` removes everything the page's store keeps.
  virtual Task<> resetSession(bool removeWebsiteData) = 0;

  // Moves the page to `path` of the web client: nothing when it is there
  // already (unless `fresh`, which loads it again and waits); a link to it on
  // the page is clicked (no wait); otherwise it is loaded and waited for. A
  // message request's path ("/requests/t/") goes through openRequest.
  virtual Task<> navigate(std::string path, bool fresh) = 0;
  // Loads the messages page and waits for the load to end.
  virtual Task<> reloadPage() = 0;
  // Opens a message request on the web client's Requests list (logged when
  // it is not there).
  virtual Task<> openRequest(std::string path, bool fresh) = 0;

  // Runs `script` as the body of an asynchronous function in the app's
  // isolated world, `arguments` as its named parameters, and gives the text
  // it returned; fails with the script's error or with kNoJSON when the value
  // is not a text.
  virtual Task<platform::Result<std::string>> evaluateJSON(std::string script, ScriptArguments arguments = {},
                                                           ScriptWorld world = ScriptWorld::isolated) = 0;
  // evaluateJSON decoded as T with the app's JSON model; an optional T is
  // none for the text "null". A decoding error reaches the caller unchanged.
  template <class T>
  Task<platform::Result<T>> evaluate(std::string script, ScriptArguments arguments = {},
                                     ScriptWorld world = ScriptWorld::isolated);

  // Runs `body` while this caller alone uses the page; callers wait first
  // come, first served. With `parks`, the page moves back to the messages
  // page afterwards when nobody else waits. Fails with ErrSessionReset when
  // the session is reset while waiting (the body never runs).
  template <class T>
  Task<platform::Result<T>> withExclusiveAccess(bool parks, std::function<Task<platform::Result<T>>()> body);

  // The parts of withExclusiveAccess, for users that hold the page in their
  // own way: waits for the page and gives this use's session number; parks;
  // hands the page to the next waiter (nothing when `session` is not the
  // current one: a reset has freed the page already).
  virtual Task<platform::Result<int64_t>> acquireExclusiveAccess() = 0;
  virtual Task<> park() = 0;
  virtual void releaseExclusiveAccess(int64_t session) = 0;
  virtual int64_t session() const = 0;
  virtual bool hasExclusiveWaiters() const = 0;

  // The path of the page's address; none before anything was loaded.
  virtual std::optional<std::string> currentPath() const = 0;
  virtual bool isRestoreWindowVisible() const = 0;
  // Where the page lives while no window shows it (the chat pane's host
  // slot); recorded only while the restore window shows the page.
  virtual void attach(Gtk::Widget* host) = 0;

  // Set by the chat views: whether an open chat view shows the thread. Only kept here.
  std::function<bool(const std::string&)> isChatShown;
  // Set by the application: whether a call is under way (the page is then
  // not reloaded to free memory). Only kept here.
  std::function<bool()> hasCallActivity;
  // Called when the restore window's watch sees the restore finished.
  std::function<void()> onRestoreFinished;
};

template <class T>
Task<platform::Result<T>> WebPage::evaluate(std::string script, ScriptArguments arguments, ScriptWorld world) {
  auto run = evaluateJSON(std::move(script), std::move(arguments), world);
  auto text = co_await run;
  if (!text) co_return platform::Fail(text.error());
  if constexpr (detail::IsOptional<T>::value) {
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t == "null") co_return T{};
  }
  co_return model::Decode<T>(*text);
}

namespace detail {
// Hands the page on when the use ends, also when its task is cancelled.
struct ExclusiveUse {
  WebPage* page;
  int64_t session;
  bool held = true;
  ~ExclusiveUse() {
    if (held) page->releaseExclusiveAccess(session);
  }
};
}  // namespace detail

template <class T>
Task<platform::Result<T>> WebPage::withExclusiveAccess(bool parks, std::function<Task<platform::Result<T>>()> body) {
  auto acquire = acquireExclusiveAccess();
  auto session = co_await acquire;
  if (!session) co_return platform::Fail(session.error());
  detail::ExclusiveUse use{this, *session};
  auto run = body();
  auto result = co_await run;
  if (parks && *session == this->session() && !hasExclusiveWaiters()) {
    auto parking = park();
    co_await parking;
  }
  use.held = false;
  releaseExclusiveAccess(*session);
  co_return result;
}

}  // namespace app::web
