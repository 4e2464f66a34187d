// libadwaita's windows as gtkmm windows. An AdwWindow (an
// AdwApplicationWindow for windows that show the application's menus and
// actions) has no title bar of its own: what it shows, header bars included,
// is its content, so every window draws the same client-side decorations.
// The gtkmm object wraps the libadwaita window for its whole life and
// destroys it with itself, as Gtk::Window does. Gtk::Window::set_child does
// not apply to these windows: their content is set with setContent. Main
// thread.
#pragma once

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/window.h>

namespace platform::ui {

class AdwWindow : public Gtk::Window {
 public:
  AdwWindow();
  ~AdwWindow() override;
  // The window's content; none removes it (the caller keeps it).
  void setContent(Gtk::Widget* content);
};

// A secondary window: its content sits under a header bar of its own, which
// shows the window's title and its buttons.
class HeaderBarWindow : public AdwWindow {
 public:
  HeaderBarWindow();
  ~HeaderBarWindow() override;
  Gtk::HeaderBar& headerBar() { return header_; }
  // What the window shows under its header bar; none removes it (the caller keeps it).
  void setBody(Gtk::Widget* body);

 private:
  Gtk::Box box_{Gtk::Orientation::VERTICAL};
  Gtk::HeaderBar header_;
  Gtk::Widget* body_ = nullptr;
};

class AdwApplicationWindow : public Gtk::ApplicationWindow {
 public:
  AdwApplicationWindow();
  ~AdwApplicationWindow() override;
  void setContent(Gtk::Widget* content);
};

}  // namespace platform::ui
