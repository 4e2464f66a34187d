/*
 * Assembles the viewer's window and turns its input into callbacks. The content is the overlay's
 * main child, and the header bar lies above it at opacity 0 until the pointer enters. Key presses
 * go through handleKey to onKey or onZoom, whose result decides whether the key is consumed; a
 * close request goes to onCloseRequest.
 */
#include "app/sheets/viewer_window.h"

#include "platform/ui/eased_animation.h"
#include "platform/ui/style.h"

namespace app::sheets {

namespace {
constexpr char kCss[] =
    "window.orvane-viewer, window.orvane-viewer > contents > overlay { background-color: black; color: white; }"
    "window.orvane-viewer headerbar { background: transparent; box-shadow: none; border: none; color: white; }";
}

ViewerWindow::ViewerWindow() {
  platform::ui::AddStyleSheetOnce(kCss);
  // The selectors in kCss need this class.
  add_css_class("orvane-viewer");
  set_resizable(true);
  // The controls are drawn over the content: the header bar is an overlay.
  header_.set_title_widget(noTitle_);
  header_.set_decoration_layout(":close");
  header_.set_valign(Gtk::Align::START);
  header_.set_opacity(0);
  overlay_.add_overlay(header_);
  // The qualified name reaches the base class; this class's own setContent fills the overlay
  // instead.
  AdwWindow::setContent(&overlay_);

  keys_ = Gtk::EventControllerKey::create();
  keys_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys_->signal_key_pressed().connect(
      [this](guint keyval, guint, Gdk::ModifierType state) { return handleKey(keyval, static_cast<unsigned>(state)); },
      false);
  add_controller(keys_);

  motion_ = Gtk::EventControllerMotion::create();
  motion_->signal_enter().connect([this](double, double) { setControlsVisible(true, true); });
  motion_->signal_leave().connect([this] { setControlsVisible(false, true); });
  add_controller(motion_);

  signal_close_request().connect(
      [this] {
        if (onCloseRequest) onCloseRequest();
        // Returning true stops GTK's default handler, which would destroy the window; connecting
        // with `false` runs this one before it.
        return true;
      },
      false);
}

// Defined here because the unique_ptr needs the complete EasedAnimation, which the header only
// declares.
ViewerWindow::~ViewerWindow() = default;

void ViewerWindow::setContent(Gtk::Widget& content) { overlay_.set_child(content); }

bool ViewerWindow::handleKey(unsigned keyval, unsigned modifierState) {
  if (auto key = viewerKey(keyval, modifierState)) return onKey && onKey(*key);
  if (auto zoom = zoomKey(keyval, modifierState)) return onZoom && onZoom(*zoom);
  return false;
}

void ViewerWindow::setControlsVisible(bool visible, bool animated) {
  double to = visible ? 1 : 0;
  controlsFade_.reset();
  if (!animated) {
    header_.set_opacity(to);
    return;
  }
  // Starts from the opacity reached so far: a pointer leaving at 0.4 fades from 0.4 to 0 without a
  // jump.
  double from = header_.get_opacity();
  controlsFade_ = std::make_unique<platform::ui::EasedAnimation>(
      header_, kControlsFade, platform::ui::CubicBezier::easeInEaseOut(),
      [this, from, to](double t) { header_.set_opacity(from + (to - from) * t); });
  controlsFade_->play();
}

double ViewerWindow::controlsOpacity() const { return header_.get_opacity(); }

}  // namespace app::sheets
