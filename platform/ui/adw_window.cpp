#include "platform/ui/adw_window.h"

#include <adwaita.h>

namespace platform::ui {

AdwWindow::AdwWindow() : Gtk::Window(GTK_WINDOW(adw_window_new())) {}

// The content goes before the window does, so that a widget the caller
// still holds is unparented by its window and not by its own destruction.
AdwWindow::~AdwWindow() { setContent(nullptr); }

void AdwWindow::setContent(Gtk::Widget* content) {
  if (!gobj()) return;  // destroyed already
  adw_window_set_content(ADW_WINDOW(gobj()), content ? content->gobj() : nullptr);
}

HeaderBarWindow::HeaderBarWindow() {
  box_.append(header_);
  setContent(&box_);
}

HeaderBarWindow::~HeaderBarWindow() {
  setBody(nullptr);
  setContent(nullptr);
}

void HeaderBarWindow::setBody(Gtk::Widget* body) {
  if (body_ == body) return;
  if (body_ && body_->get_parent() == &box_) box_.remove(*body_);
  body_ = body;
  if (body_) {
    body_->set_vexpand(true);
    box_.append(*body_);
  }
}

AdwApplicationWindow::AdwApplicationWindow()
    : Gtk::ApplicationWindow(GTK_APPLICATION_WINDOW(g_object_new(ADW_TYPE_APPLICATION_WINDOW, nullptr))) {}

AdwApplicationWindow::~AdwApplicationWindow() { setContent(nullptr); }

void AdwApplicationWindow::setContent(Gtk::Widget* content) {
  if (!gobj()) return;
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(gobj()), content ? content->gobj() : nullptr);
}

}  // namespace platform::ui
