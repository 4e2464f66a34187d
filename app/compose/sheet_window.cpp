/*
 * Puts a view into a modal window and takes it out again along one path: close() and a destruction
 * from outside both raise "destroy", whose handler runs release().
 */
#include "app/compose/sheet_window.h"

#include <adwaita.h>
#include <gtkmm/window.h>

#include <utility>

namespace app::compose {

SheetWindow::~SheetWindow() {
  // Cleared first, so that the close() below does not call back into an owner that may be half
  // torn down.
  onClosed = nullptr;
  close();
}

void SheetWindow::present(Gtk::Window& parent, Gtk::Widget& content, int width, int height) {
  present(parent.gobj(), content, width, height);
}

void SheetWindow::present(GtkWindow* parent, Gtk::Widget& content, int width, int height) {
  // If a sheet is still shown, onClosed runs here, before the new window exists.
  close();
  window_ = GTK_WINDOW(adw_window_new());
  gtk_window_set_transient_for(window_, parent);
  gtk_window_set_modal(window_, true);
  gtk_window_set_destroy_with_parent(window_, true);
  gtk_window_set_default_size(window_, width, height);
  gtk_window_set_resizable(window_, false);
  adw_window_set_content(ADW_WINDOW(window_), GTK_WIDGET(content.gobj()));
  g_signal_connect(window_, "destroy", G_CALLBACK(&SheetWindow::Destroyed), this);
  gtk_window_present(window_);
}

void SheetWindow::close() {
  if (!window_) return;
  gtk_window_destroy(window_);  // "destroy" releases it
}

void SheetWindow::Destroyed(GtkWidget*, gpointer self) { static_cast<SheetWindow*>(self)->release(); }

void SheetWindow::release() {
  if (!window_) return;
  // window_ is null before onClosed runs, so the callback sees no sheet and may present another.
  GtkWindow* window = std::exchange(window_, nullptr);
  g_signal_handlers_disconnect_by_data(window, this);
  adw_window_set_content(ADW_WINDOW(window), nullptr);  // the controller keeps its view
  if (onClosed) onClosed();
}

}  // namespace app::compose
