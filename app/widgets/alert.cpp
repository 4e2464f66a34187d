/*
 * Builds and presents a libadwaita message dialog and reports the chosen response to a callback.
 * The dialog's signal closure and the returned handle share one State, so either may go away
 * first. Dropping the handle only silences the callback and leaves the dialog open, while close()
 * also destroys it.
 */
#include "app/widgets/alert.h"

#include <adwaita.h>
#include <gtkmm/window.h>

#include <utility>

namespace app::widgets {

struct AlertHandle::State {
  GtkWidget* dialog = nullptr;  // cleared by GLib when the dialog is finalized
  AlertHandler onResponse;

  ~State() {
    // GLib holds the address of this field, so it must be unregistered before State is freed, or a
    // later finalization would write into freed memory.
    if (dialog) g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
  }
};

AlertHandle::AlertHandle() = default;
AlertHandle::AlertHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
AlertHandle::AlertHandle(AlertHandle&&) noexcept = default;
AlertHandle& AlertHandle::operator=(AlertHandle&& o) noexcept {
  if (this != &o) {
    // The alert being replaced stays on screen, but its response is no longer reported.
    if (state_) state_->onResponse = nullptr;
    state_ = std::move(o.state_);
  }
  return *this;
}

AlertHandle::~AlertHandle() {
  if (state_) state_->onResponse = nullptr;
}

GtkWidget* AlertHandle::dialog() const { return state_ ? state_->dialog : nullptr; }

void AlertHandle::close() {
  if (!state_ || !state_->dialog) return;
  // Cleared before destruction so that a response emitted while closing finds no handler.
  state_->onResponse = nullptr;
  gtk_window_destroy(GTK_WINDOW(state_->dialog));
}

AlertHandle ShowAlert(Gtk::Window* parent, Alert alert, AlertHandler onResponse) {
  GtkWidget* dialog = adw_message_dialog_new(parent ? parent->gobj() : nullptr, alert.heading.c_str(),
                                             alert.body.c_str());
  auto* message = ADW_MESSAGE_DIALOG(dialog);
  for (const auto& b : alert.buttons) {
    adw_message_dialog_add_response(message, b.response.c_str(), b.label.c_str());
    if (b.destructive) adw_message_dialog_set_response_appearance(message, b.response.c_str(), ADW_RESPONSE_DESTRUCTIVE);
    // Runs after the destructive check, so a button with both flags ends up suggested.
    if (b.suggested) adw_message_dialog_set_response_appearance(message, b.response.c_str(), ADW_RESPONSE_SUGGESTED);
  }
  if (!alert.defaultResponse.empty()) adw_message_dialog_set_default_response(message, alert.defaultResponse.c_str());
  if (!alert.closeResponse.empty()) adw_message_dialog_set_close_response(message, alert.closeResponse.c_str());
  if (alert.extraChild) adw_message_dialog_set_extra_child(message, alert.extraChild);

  auto state = std::make_shared<AlertHandle::State>();
  state->dialog = dialog;
  state->onResponse = std::move(onResponse);
  // Moving the handle is harmless here: the registered address lies in the heap-allocated State,
  // which doesn't move.
  g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&state->dialog));
  // The closure owns its own heap-allocated shared_ptr, deleted by the destroy callback when the
  // closure is released.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](AdwMessageDialog* d, const char* response, gpointer data) {
        auto state = *static_cast<std::shared_ptr<AlertHandle::State>*>(data);
        // Called once; the handler may drop the handle, so it runs from a copy.
        auto handler = std::exchange(state->onResponse, nullptr);
        if (!handler) return;
        GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(d));
        handler(response ? response : "", parent ? dynamic_cast<Gtk::Window*>(Glib::wrap(parent)) : nullptr);
      }),
      new std::shared_ptr<AlertHandle::State>(state),
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<AlertHandle::State>*>(data); },
      GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return AlertHandle(std::move(state));
}

}  // namespace app::widgets
