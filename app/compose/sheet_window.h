// A modal sheet: an AdwWindow transient for its parent window that shows a
// view its controller owns. However it ends (the controller's close, the
// window manager, the parent going away) the view is handed back to the
// controller and `onClosed` runs once. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace app::compose {

class SheetWindow {
 public:
  SheetWindow() = default;
  ~SheetWindow();
  SheetWindow(const SheetWindow&) = delete;
  SheetWindow& operator=(const SheetWindow&) = delete;

  // Shows `content` (width × height, not resizable) modal over `parent`,
  // closing a sheet this one showed before.
  void present(GtkWindow* parent, Gtk::Widget& content, int width, int height);
  void present(Gtk::Window& parent, Gtk::Widget& content, int width, int height);
  void close();
  bool isShown() const { return window_ != nullptr; }
  GtkWindow* window() const { return window_; }

  std::function<void()> onClosed;

 private:
  static void Destroyed(GtkWidget* window, gpointer self);
  void release();

  GtkWindow* window_ = nullptr;
};

}  // namespace app::compose
