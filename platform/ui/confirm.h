// The completion step of a destructive confirmation (log out, block, leave):
// when the person chose the confirming response, run the action on the main
// thread and, when it fails, show one alert "<title> failed" with the error's
// text as a sheet of the window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Window;
}

namespace platform::ui {

// The response id that confirmation dialogs give their first (confirming) button.
inline constexpr char kConfirmResponse[] = "confirm";

using ConfirmedAction = std::function<platform::mainloop::Task<platform::Status>()>;
// Shows a failure: heading and body, on `parent` (may be null).
using FailureSheet = std::function<void(Gtk::Window* parent, const std::string& heading, const std::string& body)>;

// `response` is the dialog's response id; any other than kConfirmResponse runs
// nothing. `sheet` defaults to ShowFailureSheet.
void RunConfirmedAction(std::string_view response, ConfirmedAction action, std::string title, Gtk::Window* window,
                        FailureSheet sheet = {});

// An alert with the heading, the body and an "OK" button, modal on `parent`.
void ShowFailureSheet(Gtk::Window* parent, const std::string& heading, const std::string& body);

}  // namespace platform::ui
