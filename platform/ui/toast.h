// A toast: a short notice at the bottom of a window that goes by itself,
// with an optional button (libadwaita's toast). A window without a toast
// overlay gets one around its content the first time. Main thread.
#pragma once

#include <functional>
#include <string>

namespace Gtk {
class Window;
}

namespace platform::ui {

// Shows `title` in `window`; with a `buttonLabel`, a button that runs
// `onButton` (the toast then goes).
void ShowToast(Gtk::Window& window, const std::string& title, const std::string& buttonLabel = {},
               std::function<void()> onButton = {});

}  // namespace platform::ui
