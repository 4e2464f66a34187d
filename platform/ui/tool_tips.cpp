/*
 * Turns tool tips off around a popover's source on "show" and back on at "hide". Each popover
 * carries a Watch listing the widgets it affected, and each of those carries a count shared by all
 * popovers, so overlapping ones can close in any order.
 */
#include "platform/ui/tool_tips.h"

#include <gtk/gtk.h>
#include <gtkmm/popover.h>

#include <memory>
#include <vector>

namespace platform::ui {
namespace {

// On a widget whose tool tip is off: how many open popovers turned it off.
constexpr char kOffCount[] = "orvane-tool-tip-off";
// On a popover: its source, and what it turned off while it is shown.
constexpr char kWatch[] = "orvane-tool-tip-watch";

struct Watch {
  GWeakRef source;  // none: the popover's parent when it opens
  // GObject records a weak reference's address, so each has its own allocation and stays put when
  // the vector grows.
  std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> off;
  Watch() { g_weak_ref_init(&source, nullptr); }
  ~Watch() { g_weak_ref_clear(&source); }
};

void FreeRef(GWeakRef* ref) {
  g_weak_ref_clear(ref);
  delete ref;
}

void TurnOff(Watch& watch, GtkWidget* w) {
  // A widget already off reports no tool tip, so its count is checked too. With two popovers the
  // count goes 1, 2, then 1 (still off) and 0 (on again).
  if (!gtk_widget_get_has_tooltip(w) && !g_object_get_data(G_OBJECT(w), kOffCount)) return;
  auto count = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kOffCount));
  g_object_set_data(G_OBJECT(w), kOffCount, GINT_TO_POINTER(count + 1));
  if (count == 0) gtk_widget_set_has_tooltip(w, FALSE);
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, w);
  watch.off.emplace_back(ref, FreeRef);
}

void TurnOffInside(Watch& watch, GtkWidget* w) {
  TurnOff(watch, w);
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) {
    // Popovers are children of the widget they are attached to; skipping them keeps the tool tips
    // inside them working.
    if (!GTK_IS_POPOVER(c)) TurnOffInside(watch, c);
  }
}

void Opened(GtkWidget* popover, gpointer) {
  auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(popover), kWatch));
  // A filled list means this opening was already counted; counting twice would leave an extra
  // entry per widget.
  if (!watch || !watch->off.empty()) return;
  GtkWidget* source = static_cast<GtkWidget*>(g_weak_ref_get(&watch->source));
  // Takes a reference like g_weak_ref_get does, so one unref below fits both cases.
  if (!source && gtk_widget_get_parent(popover)) source = GTK_WIDGET(g_object_ref(gtk_widget_get_parent(popover)));
  if (!source) return;
  TurnOffInside(*watch, source);
  // Ancestors are turned off singly, so the source's siblings keep their tool tips.
  for (GtkWidget* up = gtk_widget_get_parent(source); up; up = gtk_widget_get_parent(up)) TurnOff(*watch, up);
  // A tool tip up now is asked for again, and finds none.
  gtk_widget_trigger_tooltip_query(source);
  g_object_unref(source);
}

void Closed(GtkWidget* popover, gpointer) {
  auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(popover), kWatch));
  if (!watch) return;
  for (auto& ref : watch->off) {
    auto* w = static_cast<GtkWidget*>(g_weak_ref_get(ref.get()));
    if (!w) continue;
    auto count = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), kOffCount));
    // Storing null removes the entry, so TurnOff later sees an untouched widget.
    g_object_set_data(G_OBJECT(w), kOffCount, count > 1 ? GINT_TO_POINTER(count - 1) : nullptr);
    if (count == 1) gtk_widget_set_has_tooltip(w, TRUE);
    g_object_unref(w);
  }
  watch->off.clear();
}

}  // namespace

void HideToolTipsWhileOpen(Gtk::Popover& popover) {
  GObject* object = G_OBJECT(popover.gobj());
  // A second call must not connect the handlers again or replace a Watch in use.
  if (g_object_get_data(object, kWatch)) return;
  g_object_set_data_full(object, kWatch, new Watch, [](gpointer p) { delete static_cast<Watch*>(p); });
  g_signal_connect(object, "show", G_CALLBACK(Opened), nullptr);
  g_signal_connect(object, "hide", G_CALLBACK(Closed), nullptr);
}

void HideToolTipsWhileOpen(Gtk::Popover& popover, Gtk::Widget& source) {
  HideToolTipsWhileOpen(popover);
  auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(popover.gobj()), kWatch));
  g_weak_ref_set(&watch->source, source.gobj());
}

}  // namespace platform::ui
