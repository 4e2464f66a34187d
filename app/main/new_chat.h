// New Chat's last step, once the sheet has closed with the people chosen: one
// person opens the direct chat, several make a group, and the chat is then
// shown. A failure (a person who can't be messaged, no connection, a refused
// group) is told on the main window: "The chat couldn't be opened." or "The
// group couldn't be created." with what went wrong, and Try Again when it
// may pass. Main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/widgets/alert.h"
#include "platform/mainloop/task.h"

typedef struct _GtkWidget GtkWidget;
namespace Gtk {
class Window;
}
namespace app::store {
class ChatStore;
}

namespace app::main {

class NewChatOpener {
 public:
  struct Options {
    store::ChatStore* store = nullptr;  // required
    // Shows the chat (the delegate's openChat).
    std::function<void(const std::string& threadID)> openChat;
    // The window a failure is told on, when it comes (the main window; may be null).
    std::function<Gtk::Window*()> window;
  };
  explicit NewChatOpener(Options options);

  void open(std::vector<std::string> userIDs);

  // The failure alert on screen, while it is up.
  GtkWidget* alert() const { return alert_.dialog(); }

 private:
  platform::mainloop::Task<> run(std::vector<std::string> userIDs);

  Options o_;
  widgets::AlertHandle alert_;
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the rest goes
};

}  // namespace app::main
