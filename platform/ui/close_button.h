// The standard close button of panels and sheets: a round "Close" button
// whose Escape shortcut works anywhere in its window.
#pragma once

#include <functional>

namespace Gtk {
class Button;
}

namespace platform::ui {

// A new managed button (its container owns it once added) that calls
// `onClose` when clicked or when Escape is pressed in its window.
Gtk::Button* MakeCloseButton(std::function<void()> onClose);

}  // namespace platform::ui
