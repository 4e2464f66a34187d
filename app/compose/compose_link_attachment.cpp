/*
 * Draws a link's preview as a chip with cairo: the title and site on the bubble colour, below a
 * picture area if the preview has one. `linkChipSize` alone decides the height, and both the
 * paintable's reported size and the drawing use it, so the two agree. The drawing routine works at
 * that fixed size on whatever context it is given; the paintable scales the context to the box it
 * is asked to fill.
 */
#include "app/compose/compose_link_attachment.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/cells/bubble_view.h"
#include "platform/ui/fonts.h"

namespace app::compose {

namespace {

void SetColor(cairo_t* cr, const cells::Rgba& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Traces four quarter arcs clockwise from the top right; cairo joins them with the straight sides.
// The new sub-path keeps a line from being drawn from an earlier current point to the first arc.
void RoundedRect(cairo_t* cr, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -std::numbers::pi / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, std::numbers::pi / 2);
  cairo_arc(cr, r, h - r, r, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, r, r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
}

// The texture as a cairo surface (premultiplied ARGB32).
cairo_surface_t* SurfaceOf(GdkTexture* texture) {
  // The caller owns the surface and must destroy it.
  const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  gdk_texture_download(texture, cairo_image_surface_get_data(surface), size_t(cairo_image_surface_get_stride(surface)));
  // The pixels were written behind cairo's back, so it has to be told before the surface is used
  // as a source.
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Draws one line cut with an ellipsis at `width`; `x` and `y` are the top left corner of the text,
// not its baseline.
void DrawLine(cairo_t* cr, const std::string& text, double pointSize, PangoWeight weight, const cells::Rgba& color,
              double x, double y, double width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = platform::ui::NewInterfaceFont(pointSize, weight);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_set_width(layout, int(std::max(0.0, width) * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  cairo_move_to(cr, x, y);
  SetColor(cr, color);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

}  // namespace

PictureSize linkChipSize(const cells::LinkPreview& preview) {
  // A known image size is enough to reserve the picture area, so the chip keeps its height when
  // the image itself is set later.
  const bool picture = preview.image || preview.imageSize;
  return {kLinkChipWidth, kLinkChipTextHeight + (picture ? kLinkChipPictureHeight : 0)};
}

void linkChipImage(cairo_t* cr, const cells::LinkPreview& preview, cells::Appearance appearance) {
  const PictureSize size = linkChipSize(preview);
  // The height of the picture area, zero without one; the text lines below are offset by it.
  const double h = size.height - kLinkChipTextHeight;
  // Paired with the restore at the end, so that the rounded clip does not stay on the caller's
  // context.
  cairo_save(cr);
  RoundedRect(cr, size.width, size.height, kLinkChipRadius);
  cairo_clip(cr);
  SetColor(cr, cells::incomingBubbleColor(appearance));
  cairo_paint(cr);
  if (h > 0) {
    GdkTexture* image = preview.image ? preview.image->gobj() : nullptr;
    const int iw = image ? gdk_texture_get_width(image) : 0, ih = image ? gdk_texture_get_height(image) : 0;
    // An image without extent would divide by zero in the scale, so it gets the plain fill, as
    // does one that is not there yet.
    if (iw > 0 && ih > 0) {
      // Cover-fit: the larger scale fills the area, the picture centred.
      const double scale = std::max(kLinkChipWidth / iw, kLinkChipPictureHeight / ih);
      cairo_surface_t* surface = SurfaceOf(image);
      cairo_save(cr);
      // The scaled picture can be larger than its area, and without this clip it would cover the
      // text below.
      cairo_rectangle(cr, 0, 0, kLinkChipWidth, kLinkChipPictureHeight);
      cairo_clip(cr);
      // A negative offset crops both sides evenly. For example, a picture of 400 × 100 in an area
      // of 200 × 100 has scale 1 and starts at x = -100, losing 100 on the left and on the right.
      cairo_translate(cr, (kLinkChipWidth - iw * scale) / 2, (kLinkChipPictureHeight - ih * scale) / 2);
      cairo_scale(cr, scale, scale);
      cairo_set_source_surface(cr, surface, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(surface);
    } else {
      SetColor(cr, cells::namedColor(cells::NamedColor::quaternaryLabel, appearance));
      cairo_rectangle(cr, 0, 0, kLinkChipWidth, kLinkChipPictureHeight);
      cairo_fill(cr);
    }
  }
  // The width leaves the same margin of 10 on the right as on the left.
  DrawLine(cr, preview.title, 12, PANGO_WEIGHT_SEMIBOLD, cells::namedColor(cells::NamedColor::label, appearance), 10,
           h + 7, size.width - 20);
  DrawLine(cr, preview.site.value_or(""), 11, PANGO_WEIGHT_NORMAL,
           cells::namedColor(cells::NamedColor::secondaryLabel, appearance), 10, h + 24, size.width - 20);
  cairo_restore(cr);
}

ComposeLinkAttachment::ComposeLinkAttachment(std::string url, cells::LinkPreview preview)
    : Glib::ObjectBase(typeid(ComposeLinkAttachment)),
      Gdk::Paintable(),
      Glib::Object(),
      url_(std::move(url)),
      preview_(std::move(preview)) {}

ComposeLinkAttachment::~ComposeLinkAttachment() = default;

Glib::RefPtr<ComposeLinkAttachment> ComposeLinkAttachment::create(std::string url, cells::LinkPreview preview) {
  return Glib::make_refptr_for_instance(new ComposeLinkAttachment(std::move(url), std::move(preview)));
}

// Gives null for a paintable that is not a link chip; the pointer returned is borrowed.
ComposeLinkAttachment* ComposeLinkAttachment::from(GdkPaintable* paintable) {
  if (!paintable) return nullptr;
  return dynamic_cast<ComposeLinkAttachment*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(paintable)));
}

// The size is announced as well as the contents, since the height depends on whether the preview
// has a picture.
void ComposeLinkAttachment::redraw() {
  invalidate_size();
  invalidate_contents();
}

int ComposeLinkAttachment::get_intrinsic_width_vfunc() const { return int(linkChipSize(preview_).width); }
int ComposeLinkAttachment::get_intrinsic_height_vfunc() const { return int(linkChipSize(preview_).height); }

void ComposeLinkAttachment::snapshot_vfunc(const Glib::RefPtr<Gdk::Snapshot>& snapshot, double width,
                                           double height) {
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  cairo_t* cr = gtk_snapshot_append_cairo(GTK_SNAPSHOT(snapshot->gobj()), &bounds);
  const PictureSize size = linkChipSize(preview_);
  // Stretches the fixed layout to the box given: at twice the chip's width and height, text and
  // corners double too.
  cairo_scale(cr, width / size.width, height / size.height);
  linkChipImage(cr, preview_, cells::currentAppearance());
  cairo_destroy(cr);
}

}  // namespace app::compose
