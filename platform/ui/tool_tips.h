// Tool tips never cover an open popover or menu. While a popover given to
// HideToolTipsWhileOpen is shown, the tool tips of its source widget (by
// default the widget it is attached to), of everything inside that widget
// and of everything holding it are off, and a tool tip on screen for one of
// them goes; each comes back when the last popover that turned it off
// closes. Main thread only.
#pragma once

namespace Gtk {
class Popover;
class Widget;
}

namespace platform::ui {

void HideToolTipsWhileOpen(Gtk::Popover& popover);
void HideToolTipsWhileOpen(Gtk::Popover& popover, Gtk::Widget& source);

}  // namespace platform::ui
