/*
 * Paints avatars along two separate paths. The GtkSnapshot path takes its geometry from
 * AvatarDisc, pushes a rounded clip, appends nodes inside it and pops it again, so pushes and pops
 * must stay balanced on each route out. The cairo path, drawAvatar, works out the initials itself,
 * clips to an ellipse and leaves that clip in place. Nothing is kept between calls: layouts, fonts
 * and pixel surfaces are made and released within one draw, except the font that
 * avatarInitialsFont hands to its caller.
 */
#include "app/widgets/avatar_drawing.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <vector>

#include "app/widgets/avatar_rules.h"

namespace app::widgets {
namespace {

GdkRGBA Grey(double white) {
  // GdkRGBA holds floats, and brace initialisation from a double would be a narrowing error, hence
  // the cast.
  auto w = static_cast<float>(white);
  return GdkRGBA{w, w, w, 1};
}

}  // namespace

// The spare length of the longer side is split evenly: 60 × 40 gives a 40 square at (10, 0).
graphene_rect_t AvatarDisc(float width, float height) {
  float d = std::min(width, height);
  return GRAPHENE_RECT_INIT((width - d) / 2, (height - d) / 2, d, d);
}

void DrawAvatar(GtkSnapshot* s, PangoContext* pango, float width, float height, const std::string& initials,
                GdkTexture* picture) {
  graphene_rect_t disc = AvatarDisc(width, height);
  float d = disc.size.width;
  // Leaves before the clip is pushed, so an empty area needs no matching pop.
  if (d <= 0) return;
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &disc, d / 2);
  gtk_snapshot_push_rounded_clip(s, &round);
  // The gradient is laid down even when a picture follows, so it shows through the picture's
  // transparent parts.
  GskColorStop stops[2] = {{0, Grey(kAvatarGradient[0])}, {1, Grey(kAvatarGradient[1])}};
  graphene_point_t top = GRAPHENE_POINT_INIT(width / 2, disc.origin.y);
  graphene_point_t bottom = GRAPHENE_POINT_INIT(width / 2, disc.origin.y + d);
  gtk_snapshot_append_linear_gradient(s, &disc, &top, &bottom, stops, 2);
  if (picture) {
    // Fill the disc, centred; the overflow is cut off by the clip.
    auto iw = static_cast<float>(gdk_texture_get_width(picture));
    auto ih = static_cast<float>(gdk_texture_get_height(picture));
    // The shorter side is scaled to the diameter so that no gap is left. A 200 × 100 picture on a
    // disc of 50 gets scale 0.5, becomes 100 × 50 and starts 25 left of the disc. The lower bound
    // of 1 keeps the divisor from being zero.
    float scale = d / std::max(1.0f, std::min(iw, ih));
    graphene_rect_t dest = GRAPHENE_RECT_INIT(disc.origin.x + (d - iw * scale) / 2, disc.origin.y + (d - ih * scale) / 2,
                                              iw * scale, ih * scale);
    gtk_snapshot_append_texture(s, picture, &dest);
  } else if (pango) {
    PangoLayout* layout = pango_layout_new(pango);
    pango_layout_set_text(layout, initials.c_str(), static_cast<int>(initials.size()));
    PangoFontDescription* font = pango_font_description_new();
    // Pango counts absolute sizes in 1/PANGO_SCALE of a pixel. The floor of 9 applies to discs
    // under 22.5: a disc of 20 would otherwise get 8.
    pango_font_description_set_absolute_size(font, std::max(d * 0.4, 9.0) * PANGO_SCALE);
    pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
    pango_layout_set_font_description(layout, font);
    // The layout has taken its own copy of the description, so it can go at once.
    pango_font_description_free(font);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    // Layouts are drawn from the origin, so the origin is moved to the text's top left corner, and
    // the restore keeps that shift from whatever is drawn next.
    gtk_snapshot_save(s);
    graphene_point_t at = GRAPHENE_POINT_INIT((width - lw) / 2, (height - lh) / 2);
    gtk_snapshot_translate(s, &at);
    GdkRGBA white{1, 1, 1, 1};
    gtk_snapshot_append_layout(s, layout, &white);
    gtk_snapshot_restore(s);
    g_object_unref(layout);
  }
  gtk_snapshot_pop(s);
}

// The caller owns the result and frees it with pango_font_description_free. Unlike DrawAvatar
// there is no smallest size: a side of 20 gives 8 pixels.
PangoFontDescription* avatarInitialsFont(double side) {
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, "Sans");
  pango_font_description_set_absolute_size(font, side * 0.4 * PANGO_SCALE);
  pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
  return font;
}

bool drawAvatar(cairo_t* cr, GdkTexture* image, const std::string& name, double x, double y, double width,
                double height, double side) {
  // An empty rectangle returns with the clip untouched; scaling by zero would put the cairo
  // context into an error state.
  if (width <= 0 || height <= 0) return true;
  // The unit circle is traced under a scaled matrix, which makes it an ellipse. cairo_restore
  // brings back the matrix but keeps the path, so the clip can be set after it and outlast the
  // call. The context should come in without a current point, because cairo_arc would join it to
  // the arc with a line.
  cairo_save(cr);
  cairo_translate(cr, x + width / 2, y + height / 2);
  cairo_scale(cr, width / 2, height / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
  cairo_restore(cr);
  cairo_clip(cr);
  if (image) {
    int iw = gdk_texture_get_width(image), ih = gdk_texture_get_height(image);
    if (iw > 0 && ih > 0) {
      cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
      // The download writes premultiplied pixels in cairo's ARGB32 layout straight into the
      // surface's memory; cairo has to be told through mark_dirty before it reads them.
      gdk_texture_download(image, cairo_image_surface_get_data(pixels),
                           static_cast<gsize>(cairo_image_surface_get_stride(pixels)));
      cairo_surface_mark_dirty(pixels);
      cairo_save(cr);
      cairo_translate(cr, x, y);
      // The axes scale separately, so a picture whose proportions differ from the rectangle's is
      // stretched, not cropped as in DrawAvatar.
      cairo_scale(cr, width / iw, height / ih);
      cairo_set_source_surface(cr, pixels, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded border
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(pixels);
    }
    return true;
  }
  cairo_set_source_rgba(cr, 0.6, 0.6, 0.6, 1);
  // Fills the whole rectangle; the clip set above makes it round.
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
  std::string text = initials(name);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // `side` sets the font size and nothing else; position comes from the rectangle.
  PangoFontDescription* font = avatarInitialsFont(side);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int lw = 0, lh = 0;
  pango_layout_get_pixel_size(layout, &lw, &lh);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_move_to(cr, x + width / 2 - lw / 2.0, y + height / 2 - lh / 2.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  return true;
}

void DrawMemberDisc(GtkSnapshot* s, float width, float height, bool dark) {
  GdkRGBA ring = Grey(avatarRingWhite(dark));
  graphene_rect_t disc = AvatarDisc(width, height);
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &disc, disc.size.width / 2);
  gtk_snapshot_push_rounded_clip(s, &round);
  gtk_snapshot_append_color(s, &ring, &disc);
  gtk_snapshot_pop(s);
}

// The border runs inwards from the outline, so the ring covers the outer 1.5 units of the face and
// must be drawn after it.
void DrawFaceRing(GtkSnapshot* s, const graphene_rect_t& face, bool dark) {
  GdkRGBA ring = Grey(avatarRingWhite(dark));
  GskRoundedRect faceRound;
  gsk_rounded_rect_init_from_rect(&faceRound, &face, face.size.width / 2);
  float widths[4] = {1.5f, 1.5f, 1.5f, 1.5f};
  GdkRGBA colors[4] = {ring, ring, ring, ring};
  gtk_snapshot_append_border(s, &faceRound, widths, colors);
}

}  // namespace app::widgets
