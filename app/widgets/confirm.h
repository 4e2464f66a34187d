// Confirmations of destructive actions (log out, block, delete, leave): an
// alert with a destructive confirming button and "Cancel"; when the person
// confirms, the action runs on the main thread and, when it fails, one alert
// "<title> failed" saying what went wrong (FailureDetail) shows as a sheet of
// the window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/widgets/alert.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Window;
}

namespace app::widgets {

// The response id of the confirming button.
inline constexpr char kConfirmResponse[] = "confirm";

using ConfirmedAction = std::function<platform::mainloop::Task<platform::Status>()>;
// Shows a failure: heading and body, on `parent` (may be null).
using FailureSheet = std::function<void(Gtk::Window* parent, const std::string& heading, const std::string& body)>;

struct Confirmation {
  std::string heading;
  std::string body;
  std::string button;  // the confirming button's label, also the failure's title
};

// Asks on `parent` and, when confirmed, runs `action` as RunConfirmedAction does.
AlertHandle Confirm(Gtk::Window* parent, Confirmation confirmation, ConfirmedAction action,
                    platform::mainloop::TaskScope& tasks);

// `response` is the dialog's response id; any other than kConfirmResponse runs
// nothing. The action runs in `tasks` (its owner's scope: it ends when the
// owner goes). `sheet` defaults to ShowFailureSheet.
void RunConfirmedAction(std::string_view response, ConfirmedAction action, std::string title, Gtk::Window* window,
                        platform::mainloop::TaskScope& tasks, FailureSheet sheet = {});

// An alert with the heading, the body and an "OK" button, modal on `parent`.
void ShowFailureSheet(Gtk::Window* parent, const std::string& heading, const std::string& body);

}  // namespace app::widgets
