/*
 * Asks before an action and reports its failure. Confirm shows the alert and passes each answer to
 * RunConfirmedAction, which drops ids other than kConfirmResponse and spawns RunAndReport in the
 * caller's scope. That coroutine awaits the action and calls the sheet when the result is an
 * error.
 */
#include "app/widgets/confirm.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include "app/widgets/failure_alert.h"

namespace app::widgets {
namespace {

// Everything but the window is taken by value, because the coroutine frame outlives the call that
// spawned it.
platform::mainloop::Task<void> RunAndReport(ConfirmedAction action, std::string title, Gtk::Window* window,
                                            FailureSheet sheet) {
  // `action` stays in the frame until the task ends: a coroutine lambda reads its captures through
  // the closure.
  auto task = action();
  platform::Status result = co_await task;
  if (!result) sheet(window, title + " failed", FailureDetail(result.error()));
}

}  // namespace

AlertHandle Confirm(Gtk::Window* parent, Confirmation c, ConfirmedAction action, platform::mainloop::TaskScope& tasks) {
  Alert alert{c.heading, c.body, {{kConfirmResponse, c.button, true}, {"cancel", "Cancel", false}}, "", "cancel",
              nullptr};
  return ShowAlert(parent, std::move(alert),
                   [title = c.button, action = std::move(action), &tasks](std::string_view response, Gtk::Window* window) {
                     RunConfirmedAction(response, action, title, window, tasks);
                   });
}

void RunConfirmedAction(std::string_view response, ConfirmedAction action, std::string title, Gtk::Window* window,
                        platform::mainloop::TaskScope& tasks, FailureSheet sheet) {
  if (response != kConfirmResponse || !action) return;
  if (!sheet) sheet = ShowFailureSheet;
  tasks.Spawn(RunAndReport(std::move(action), std::move(title), window, std::move(sheet)));
}

void ShowFailureSheet(Gtk::Window* parent, const std::string& heading, const std::string& body) {
  // The handle goes when this returns; the dialog stays until answered, and there is no handler to
  // lose.
  auto shown = ShowAlert(parent, Alert{heading, body, {{"ok", "OK", false}}, "", "", nullptr}, nullptr);
}

}  // namespace app::widgets
