// The automation actions and queries on the desktop bus. The four actions
// are application actions ("app.send-to-chat" and so on); a failed one is
// shown as a notification titled with the action's title, with the error as
// its body, and logged. The queries are methods of the interface
// hu.sollberk.Orvane.Intents on the application's object path, each
// answering (identifier, title, subtitle) triples. Any program on the
// session bus can call these, so every argument is checked: an unknown chat
// fails, files must be local regular files and are read away from the main
// thread. Main thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/system/intents.h"
#include "platform/mainloop/task.h"

namespace platform::notify {
class NotificationCenter;
}

namespace app::system {

inline constexpr char kIntentsInterface[] = "hu.sollberk.Orvane.Intents";

class IntentsBus {
 public:
  struct Options {
    GApplication* application = nullptr;  // registered: its actions and its connection
    IntentEnvironment env;
    platform::notify::NotificationCenter* center = nullptr;
    std::function<void(std::string_view)> log;  // dropped when unset
  };

  explicit IntentsBus(Options options);
  ~IntentsBus();
  IntentsBus(const IntentsBus&) = delete;
  IntentsBus& operator=(const IntentsBus&) = delete;

  // Adds the actions and exports the interface (when the application has a
  // connection); an error when the export fails.
  platform::Status start();

  // Runs one action as the desktop would activate it (the actions call this).
  void activate(std::string_view name, GVariant* parameter);

 private:
  struct Call;
  platform::mainloop::Task<> runAction(std::string name, GVariant* parameter);
  platform::mainloop::Task<> answer(std::unique_ptr<Call> call);
  void fail(std::string_view title, const platform::Error& error);

  Options o_;
  // The connection the interface is exported on, held while exported: the
  // application gives none once it has shut down, and the export must still
  // leave it (the session bus outlives this object).
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  bool actionsAdded_ = false;
  platform::mainloop::TaskScope tasks_;
};

// Reads a local file named by a "file:" URI when it is a regular file; the
// name is the URI's last component. Runs the reading on a worker thread.
platform::mainloop::Task<platform::Result<IntentFile>> readIntentFile(std::string uri);

}  // namespace app::system
