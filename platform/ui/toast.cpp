/*
 * Shows toasts by finding or making a toast overlay as the window's content, then handing it a new
 * toast. The overlay is remembered on the window itself, so later calls reuse it. A button's
 * callback lives on the heap, tied to its signal connection.
 */
#include "platform/ui/toast.h"

#include <adwaita.h>
#include <gtkmm/window.h>

namespace platform::ui {
namespace {

constexpr char kOverlayKey[] = "orvane-toast-overlay";

// Carries the callback through the signal's untyped data pointer.
struct ButtonAction {
  std::function<void()> run;
};

// The window's content, wherever the window type keeps it.
GtkWidget* ContentOf(GtkWindow* window) {
  if (ADW_IS_APPLICATION_WINDOW(window)) return adw_application_window_get_content(ADW_APPLICATION_WINDOW(window));
  if (ADW_IS_WINDOW(window)) return adw_window_get_content(ADW_WINDOW(window));
  return gtk_window_get_child(window);
}

// Must pick the same branch as ContentOf: libadwaita's windows keep their content under their own
// child, so gtk_window_set_child is not for them.
void SetContent(GtkWindow* window, GtkWidget* content) {
  if (ADW_IS_APPLICATION_WINDOW(window)) {
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), content);
  } else if (ADW_IS_WINDOW(window)) {
    adw_window_set_content(ADW_WINDOW(window), content);
  } else {
    gtk_window_set_child(window, content);
  }
}

// The window's overlay: made once around its content, which stays the same widget.
AdwToastOverlay* OverlayOf(GtkWindow* window) {
  auto* overlay = static_cast<AdwToastOverlay*>(g_object_get_data(G_OBJECT(window), kOverlayKey));
  // A remembered overlay counts only while it is still the window's content.
  if (overlay && ContentOf(window) == GTK_WIDGET(overlay)) return overlay;
  GtkWidget* content = ContentOf(window);
  // Content that is itself a toast overlay is used directly, not wrapped in a second one.
  if (content && ADW_IS_TOAST_OVERLAY(content)) return ADW_TOAST_OVERLAY(content);
  overlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
  if (content) {
    // A widget has one parent, so the content must leave the window before the overlay takes it;
    // this reference keeps it alive in between.
    g_object_ref(content);
    SetContent(window, nullptr);
    adw_toast_overlay_set_child(overlay, content);
    g_object_unref(content);
  }
  SetContent(window, GTK_WIDGET(overlay));
  g_object_set_data(G_OBJECT(window), kOverlayKey, overlay);
  return overlay;
}

}  // namespace

void ShowToast(Gtk::Window& window, const std::string& title, const std::string& buttonLabel,
               std::function<void()> onButton) {
  AdwToast* toast = adw_toast_new(title.c_str());
  // Without a label there is no button, and `onButton` is dropped without being run.
  if (!buttonLabel.empty()) {
    adw_toast_set_button_label(toast, buttonLabel.c_str());
    auto* action = new ButtonAction{std::move(onButton)};  // freed with the toast
    g_signal_connect_data(
        toast, "button-clicked", G_CALLBACK(+[](AdwToast*, gpointer data) {
          if (auto& run = static_cast<ButtonAction*>(data)->run) run();
        }),
        action, [](gpointer data, GClosure*) { delete static_cast<ButtonAction*>(data); }, GConnectFlags(0));
  }
  adw_toast_overlay_add_toast(OverlayOf(window.gobj()), toast);  // takes the toast
}

}  // namespace platform::ui
