// Small questions the chat pane asks about its window and the clock, shared
// by its feature files.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

namespace app::chat {

// Whether a modal window is attached to `window` and shown.
inline bool hasAttachedDialog(GtkWindow* window) {
  GListModel* toplevels = gtk_window_get_toplevels();
  bool found = false;
  for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !found; ++i) {
    auto* w = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    found = w != window && gtk_window_get_transient_for(w) == window && gtk_window_get_modal(w) &&
            gtk_widget_get_visible(GTK_WIDGET(w));
    g_object_unref(w);
  }
  return found;
}

inline bool isEditableWidget(GtkWidget* widget) {
  if (!widget) return false;
  if (GTK_IS_EDITABLE(widget)) return gtk_editable_get_editable(GTK_EDITABLE(widget));
  if (GTK_IS_TEXT_VIEW(widget)) return gtk_text_view_get_editable(GTK_TEXT_VIEW(widget));
  return false;
}

// The monotonic clock in seconds (the cells' selection stamps).
inline double monotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

}  // namespace app::chat
