/*
 * Builds a small libadwaita window around one reply request and leads both Return in the entry and
 * the Send button to the same send step. The constructor wires everything up but shows nothing
 * until present() is called. GTK may destroy the window before the C++ object goes, and a weak
 * pointer then sets window_ to null. Later methods test window_ first, because entry_ and send_
 * are plain pointers that are not cleared with it.
 */
#include "app/system/reply_window.h"

#include <adwaita.h>

namespace app::system {

ReplyWindow::ReplyWindow(ReplyRequest request) : request_(std::move(request)) {
  window_ = adw_window_new();
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  gtk_window_set_title(GTK_WINDOW(window_), request_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 360, -1);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new(request_.title.c_str(), nullptr));
  gtk_box_append(GTK_BOX(box), header);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_start(content, 12);
  gtk_widget_set_margin_end(content, 12);
  gtk_widget_set_margin_top(content, 12);
  gtk_widget_set_margin_bottom(content, 12);
  if (!request_.quoted.empty()) {
    quote_ = gtk_label_new(request_.quoted.c_str());
    gtk_label_set_wrap(GTK_LABEL(quote_), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(quote_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(quote_), 0);
    gtk_label_set_selectable(GTK_LABEL(quote_), TRUE);
    // The limit works only together with wrapping and ellipsizing: a longer quote ends with an
    // ellipsis in its eighth line.
    gtk_label_set_lines(GTK_LABEL(quote_), 8);
    gtk_label_set_ellipsize(GTK_LABEL(quote_), PANGO_ELLIPSIZE_END);
    gtk_box_append(GTK_BOX(content), quote_);
  }
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  entry_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Message");
  gtk_widget_set_hexpand(entry_, TRUE);
  send_ = gtk_button_new_with_label("Send");
  gtk_widget_add_css_class(send_, "suggested-action");
  gtk_box_append(GTK_BOX(row), entry_);
  gtk_box_append(GTK_BOX(row), send_);
  gtk_box_append(GTK_BOX(content), row);
  gtk_box_append(GTK_BOX(box), content);
  adw_window_set_content(ADW_WINDOW(window_), box);

  auto onSend = +[](GtkWidget*, gpointer self) { static_cast<ReplyWindow*>(self)->send(); };
  g_signal_connect(entry_, "activate", G_CALLBACK(onSend), this);
  g_signal_connect(send_, "clicked", G_CALLBACK(onSend), this);
}

ReplyWindow::~ReplyWindow() {
  if (!window_) return;
  // The handlers carry this object as their data, so they go before it does. The weak pointer goes
  // too, as it holds the address of a member.
  g_signal_handlers_disconnect_by_data(entry_, this);
  g_signal_handlers_disconnect_by_data(send_, this);
  GtkWidget* w = window_;
  g_object_remove_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(&window_));
  gtk_window_destroy(GTK_WINDOW(w));
}

void ReplyWindow::present() {
  if (!window_) return;
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(entry_);
}

void ReplyWindow::send() {
  if (!window_) return;
  // Copied, since the entry owns the returned characters and goes with the window.
  std::string text = gtk_editable_get_text(GTK_EDITABLE(entry_));
  if (request_.send) request_.send(text);
  gtk_window_destroy(GTK_WINDOW(window_));
}

}  // namespace app::system
