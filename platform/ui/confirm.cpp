/*
 * Runs an action after its confirmation and reports a failure. RunConfirmedAction checks the
 * response, then detaches RunAndReport, which awaits the action and opens the sheet only on an
 * error.
 */
#include "platform/ui/confirm.h"

#include <adwaita.h>
#include <gtkmm.h>

namespace platform::ui {
namespace {

// Parameters are taken by value so that they live in the coroutine across the await, the action's
// captures included. `window` is a plain pointer and must outlast a failing action.
platform::mainloop::Task<void> RunAndReport(ConfirmedAction action, std::string title, Gtk::Window* window,
                                            FailureSheet sheet) {
  auto task = action();
  platform::Status result = co_await task;
  if (!result) sheet(window, title + " failed", result.error().Text());
}

}  // namespace

void RunConfirmedAction(std::string_view response, ConfirmedAction action, std::string title, Gtk::Window* window,
                        FailureSheet sheet) {
  if (response != kConfirmResponse || !action) return;
  if (!sheet) sheet = ShowFailureSheet;
  RunAndReport(std::move(action), std::move(title), window, std::move(sheet)).Detach();
}

void ShowFailureSheet(Gtk::Window* parent, const std::string& heading, const std::string& body) {
  GtkWidget* dialog = adw_message_dialog_new(parent ? parent->gobj() : nullptr, heading.c_str(), body.c_str());
  adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", "OK");
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace platform::ui
