#include "platform/ui/screenshot.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <memory>

#include "platform/ui/after_paint.h"

namespace platform::ui {

bool SaveWindowScreenshot(Gtk::Window& window, const std::filesystem::path& file) {
  GtkWidget* w = GTK_WIDGET(window.gobj());
  int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
  if (width <= 0 || height <= 0 || !gtk_widget_get_mapped(w)) return false;
  GtkSnapshot* snapshot = gtk_snapshot_new();
  // The window's own background (its parts draw only theirs): the style's
  // light or dark window colour.
  const bool dark = adw_style_manager_get_dark(adw_style_manager_get_default());
  GdkRGBA background = dark ? GdkRGBA{0x24 / 255.f, 0x24 / 255.f, 0x24 / 255.f, 1} : GdkRGBA{0.98f, 0.98f, 0.98f, 1};
  graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  gtk_snapshot_append_color(snapshot, &background, &all);
  // Every part of the window: title bar, menu bar (an application window's) and content.
  for (GtkWidget* part = gtk_widget_get_first_child(w); part; part = gtk_widget_get_next_sibling(part)) {
    graphene_rect_t bounds;
    if (!gtk_widget_get_mapped(part) || !gtk_widget_compute_bounds(part, w, &bounds)) continue;
    GdkPaintable* paintable = gtk_widget_paintable_new(part);
    gtk_snapshot_save(snapshot);
    gtk_snapshot_translate(snapshot, &bounds.origin);
    gdk_paintable_snapshot(paintable, snapshot, bounds.size.width, bounds.size.height);
    gtk_snapshot_restore(snapshot);
    g_object_unref(paintable);
  }
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!node) return false;
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(w));
  if (!renderer) {
    gsk_render_node_unref(node);
    return false;
  }
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &all);
  bool ok = gdk_texture_save_to_png(texture, file.c_str());
  g_object_unref(texture);
  gsk_render_node_unref(node);
  return ok;
}

namespace {
struct FrameWait {
  int left;
  std::function<void()> done;
};
}  // namespace

unsigned AfterFrames(Gtk::Window& window, int frames, std::function<void()> done) {
  auto* wait = new FrameWait{frames, std::move(done)};  // freed with the tick callback
  return gtk_widget_add_tick_callback(
      GTK_WIDGET(window.gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer p) -> gboolean {
        auto* w = static_cast<FrameWait*>(p);
        if (--w->left > 0) return G_SOURCE_CONTINUE;
        // Only once this frame is painted does every widget hold the picture
        // it was drawn with (one that asked to be drawn again has none before).
        auto* paint = new AfterPaint;
        paint->start(clock, [paint, done = std::move(w->done)] {
          std::unique_ptr<AfterPaint> own(paint);
          if (done) done();
        });
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer p) { delete static_cast<FrameWait*>(p); });
}

}  // namespace platform::ui
