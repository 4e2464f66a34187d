// Widget tests that look at what a widget draws: the widget rendered now by
// its window's renderer (as its parent draws it: nothing outside the widget
// is clipped away), read back as pixels, and the luminance contrast of two
// colours. Header only, like widget_test.h: the test binary links GTK.
//
//   testkit::Pixels p = testkit::RenderWidget(cell, {-50, 0, 700, 80});
//   testkit::Pixel at = p.at(x, y);  // x, y in the widget's coordinates
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace testkit {

// Straight (not premultiplied) colour, each component 0 to 1.
struct Pixel {
  double red = 0, green = 0, blue = 0, alpha = 0;
};

// The relative luminance of an opaque colour.
inline double Luminance(const Pixel& p) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(p.red) + 0.7152 * lin(p.green) + 0.0722 * lin(p.blue);
}

// 1 for equal luminances, 21 for black on white.
inline double Contrast(const Pixel& a, const Pixel& b) {
  double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Pixels {
  double x = 0, y = 0;  // the area's origin in the widget's coordinates
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;  // premultiplied, as GDK hands them out

  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  // The pixel at a point in the widget's coordinates; transparent outside the area.
  Pixel at(double px, double py) const {
    if (!contains(px, py)) return {};
    const size_t i = (static_cast<size_t>(py - y) * static_cast<size_t>(width) + static_cast<size_t>(px - x)) * 4;
    Pixel p;
    p.alpha = bgra[i + 3] / 255.0;
    if (p.alpha > 0) {
      p.red = bgra[i + 2] / 255.0 / p.alpha;
      p.green = bgra[i + 1] / 255.0 / p.alpha;
      p.blue = bgra[i] / 255.0 / p.alpha;
    }
    return p;
  }
  // Calls `f` for every pixel of the rectangle (widget coordinates) that lies in the area.
  void each(graphene_rect_t r, const std::function<void(double, double, const Pixel&)>& f) const {
    for (int py = static_cast<int>(std::floor(r.origin.y)); py < static_cast<int>(std::ceil(r.origin.y + r.size.height));
         ++py) {
      for (int px = static_cast<int>(std::floor(r.origin.x));
           px < static_cast<int>(std::ceil(r.origin.x + r.size.width)); ++px) {
        if (contains(px, py)) f(px, py, at(px, py));
      }
    }
  }
};

// Renders `widget` (mapped, in a window) as its parent draws it, over
// `area` in the widget's coordinates. Without a parent, its own drawing.
inline Pixels RenderWidget(GtkWidget* widget, graphene_rect_t area) {
  Pixels out;
  out.x = std::floor(area.origin.x);
  out.y = std::floor(area.origin.y);
  out.width = static_cast<int>(std::ceil(area.size.width));
  out.height = static_cast<int>(std::ceil(area.size.height));
  GtkNative* native = gtk_widget_get_native(widget);
  if (!native || out.width <= 0 || out.height <= 0) return out;
  GtkSnapshot* snapshot = gtk_snapshot_new();
  graphene_point_t shift = GRAPHENE_POINT_INIT(static_cast<float>(-out.x), static_cast<float>(-out.y));
  gtk_snapshot_translate(snapshot, &shift);
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
    // The parent's snapshot_child puts the child's origin where it is; undo that.
    graphene_point_t zero = GRAPHENE_POINT_INIT(0, 0), origin;
    if (gtk_widget_compute_point(widget, parent, &zero, &origin)) {
      graphene_point_t back = GRAPHENE_POINT_INIT(-origin.x, -origin.y);
      gtk_snapshot_translate(snapshot, &back);
    }
    gtk_widget_snapshot_child(parent, widget, snapshot);
  } else {
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    gdk_paintable_snapshot(paintable, snapshot, gtk_widget_get_width(widget), gtk_widget_get_height(widget));
    g_object_unref(paintable);
  }
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  out.bgra.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  if (!node) return out;
  graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(out.width), static_cast<float>(out.height));
  GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(native), node, &all);
  gdk_texture_download(texture, out.bgra.data(), static_cast<size_t>(out.width) * 4);
  g_object_unref(texture);
  gsk_render_node_unref(node);
  return out;
}

// The bounds of `widget` in `in`'s coordinates (empty when they share no root).
inline graphene_rect_t BoundsIn(GtkWidget* widget, GtkWidget* in) {
  graphene_rect_t r = GRAPHENE_RECT_INIT(0, 0, 0, 0);
  if (!gtk_widget_compute_bounds(widget, in, &r)) return GRAPHENE_RECT_INIT(0, 0, 0, 0);
  return r;
}

}  // namespace testkit
