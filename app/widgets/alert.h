// Alerts: an AdwMessageDialog with a heading, a body and response buttons,
// modal on a window, whose answer goes to one handler. GTK and libadwaita
// only (the login window's module builds this file in). Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Gtk {
class Window;
}
typedef struct _GtkWidget GtkWidget;

namespace app::widgets {

struct AlertButton {
  std::string response;  // the id the handler receives
  std::string label;
  bool destructive = false;
  bool suggested = false;  // the way on the alert proposes (shown highlighted)
};

struct Alert {
  std::string heading;
  std::string body;
  std::vector<AlertButton> buttons;  // in order
  std::string defaultResponse;       // the button Return chooses; none when empty
  std::string closeResponse;         // what Escape and closing the dialog answer
  GtkWidget* extraChild = nullptr;   // shown under the body (an entry, say); the dialog takes it
};

// The answer to an alert: the response id and the window the alert was modal
// on, while that window still exists.
using AlertHandler = std::function<void(std::string_view response, Gtk::Window* parent)>;

// An alert on screen. Its handler is called at most once; once the handle goes, an answer still to come reaches nobody (the dialog
// stays until it is answered).
class AlertHandle {
 public:
  AlertHandle();
  AlertHandle(AlertHandle&&) noexcept;
  AlertHandle& operator=(AlertHandle&&) noexcept;
  ~AlertHandle();

  // The dialog (an AdwMessageDialog) until it is answered or destroyed.
  GtkWidget* dialog() const;
  // Destroys the dialog unanswered.
  void close();

  struct State;  // shared with the dialog's response handler
  explicit AlertHandle(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Builds the dialog, modal on `parent` (may be null), and presents it.
AlertHandle ShowAlert(Gtk::Window* parent, Alert alert, AlertHandler onResponse);

}  // namespace app::widgets
