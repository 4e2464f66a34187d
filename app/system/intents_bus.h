// The automation actions and queries on the desktop bus. The four actions
// are application actions ("app.send-to-chat" and so on); a failed one is
// shown as a notification titled with the action's title, with the error as
// its body, and logged. The queries are methods of the interface
// hu.sollberk.Orvane.Intents on the application's object path, each
// answering (identifier, title, subtitle) triples. Any program on the
// session bus can call these, so every argument is checked: an unknown chat
// fails, files must be local regular files and are read away from the main
// thread.
//
// The interface and the actions are there before the application asks for
// its bus name (exportOn from the application's registration), so a caller
// that sees the name finds them, also while the application is still
// starting: calls and actions that come before the store is attached wait for
// it, within the readiness wait, and are refused as not ready after it. No
// call waits longer than that for the store, so a caller's default 25 s is
// never reached by the waiting. Main thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/images/job_queue.h"
#include "app/system/intents.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/timers.h"

namespace platform::notify {
class NotificationCenter;
}

namespace app::system {

inline constexpr char kIntentsInterface[] = "hu.sollberk.Orvane.Intents";

class IntentsBus {
 public:
  struct Options {
    GApplication* application = nullptr;  // its actions, and its connection once registered
    // The store's side; attach() gives it when it comes later.
    IntentEnvironment env;
    platform::notify::NotificationCenter* center = nullptr;
    std::function<void(std::string_view)> log;  // dropped when unset
    // How long a call waits for the store, attaching included.
    std::chrono::seconds readyWait{kIntentReadyWaitSeconds};
    platform::mainloop::Timers* timers = nullptr;  // main-context timers when null
    std::function<std::chrono::steady_clock::time_point()> now;  // the steady clock when empty
  };

  explicit IntentsBus(Options options);
  ~IntentsBus();
  IntentsBus(const IntentsBus&) = delete;
  IntentsBus& operator=(const IntentsBus&) = delete;

  // Adds the actions and exports the interface on `connection` at `path`:
  // called from the application's registration, before it asks for its name.
  // Once; an error when the export fails.
  platform::Status exportOn(GDBusConnection* connection, const char* path);
  // Adds the actions and exports the interface (when the application has a
  // connection) unless that was done already; an error when the export fails.
  platform::Status start();

  // The store's side arrives (and where failures are told, when given): the
  // calls and actions waiting for it go on.
  void attach(IntentEnvironment env, platform::notify::NotificationCenter* center,
              std::function<void(std::string_view)> log = {});
  // Before the store goes (and what attach gave): calls under way are
  // answered as the application closing; later ones wait again.
  void detach();

  // Runs one action as the desktop would activate it (the actions call this).
  void activate(std::string_view name, GVariant* parameter);

 private:
  struct Call;
  struct Waiting;
  platform::mainloop::Task<> runAction(std::string name, GVariant* parameter);
  platform::mainloop::Task<> answer(std::unique_ptr<Call> call);
  void fail(std::string_view title, const platform::Error& error);
  void addActions();
  // A method call of the interface: answered now, or once the store is attached.
  void take(std::unique_ptr<Call> call);
  // Keeps a call or an action until the store is attached, within the readiness wait.
  void hold(std::unique_ptr<Waiting> waiting);
  void refuse(std::unique_ptr<Waiting> waiting);
  std::chrono::steady_clock::time_point now() const;

  Options o_;
  std::unique_ptr<platform::mainloop::Timers> ownTimers_;
  platform::mainloop::Timers* timers_;
  std::vector<std::unique_ptr<Waiting>> waiting_;  // for the store, oldest first
  // The connection the interface is exported on, held while exported: the
  // application gives none once it has shut down, and the export must still
  // leave it (the session bus outlives this object).
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool actionsAdded_ = false;
  images::JobQueue files_{"intent files", 1};  // reads the files handed to an action
  platform::mainloop::TaskScope tasks_;
};

// Reads a local file named by a "file:" URI when it is a regular file; the
// name is the URI's last component. Runs the reading on `jobs`.
platform::mainloop::Task<platform::Result<IntentFile>> readIntentFile(std::string uri, images::JobQueue& jobs);

}  // namespace app::system
