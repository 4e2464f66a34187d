// ViewerWindow: the media viewer's dark window. Resizable, without a
// minimise button; its title is set for window lists but not drawn. The
// header's controls float over the picture and fade in (0.2 s) while the
// pointer is inside. A key controller in the capture phase takes the viewer's
// keys before any child sees them. Its close button never destroys it: it
// asks `onCloseRequest`, and the viewer hides it when its close has run.
// Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>

#include "app/sheets/viewer_keys.h"
#include "platform/ui/adw_window.h"

namespace platform::ui {
class EasedAnimation;
}

namespace app::sheets {

class ViewerWindow : public platform::ui::AdwWindow {
 public:
  static constexpr std::chrono::milliseconds kControlsFade{200};

  ViewerWindow();
  ~ViewerWindow() override;

  // True when handled (the key is then consumed).
  std::function<bool(ViewerKey)> onKey;
  std::function<bool(Zoom)> onZoom;
  std::function<void()> onCloseRequest;

  // What fills the window under the controls.
  void setContent(Gtk::Widget& content);
  void setControlsVisible(bool visible, bool animated);
  double controlsOpacity() const;
  Gtk::HeaderBar& header() { return header_; }

  // The key table, as the key controller runs it.
  bool handleKey(unsigned keyval, unsigned modifierState);

 private:
  Gtk::Overlay overlay_;
  Gtk::HeaderBar header_;
  Gtk::Box noTitle_;
  Glib::RefPtr<Gtk::EventControllerKey> keys_;
  Glib::RefPtr<Gtk::EventControllerMotion> motion_;
  std::unique_ptr<platform::ui::EasedAnimation> controlsFade_;
};

}  // namespace app::sheets
