#include "app/widgets/avatar_drawing.h"

#include <algorithm>

#include "app/widgets/avatar_rules.h"

namespace app::widgets {
namespace {

GdkRGBA Grey(double white) {
  auto w = static_cast<float>(white);
  return GdkRGBA{w, w, w, 1};
}

}  // namespace

graphene_rect_t AvatarDisc(float width, float height) {
  float d = std::min(width, height);
  return GRAPHENE_RECT_INIT((width - d) / 2, (height - d) / 2, d, d);
}

void DrawAvatar(GtkSnapshot* s, PangoContext* pango, float width, float height, const std::string& initials,
                GdkTexture* picture) {
  graphene_rect_t disc = AvatarDisc(width, height);
  float d = disc.size.width;
  if (d <= 0) return;
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &disc, d / 2);
  gtk_snapshot_push_rounded_clip(s, &round);
  GskColorStop stops[2] = {{0, Grey(kAvatarGradient[0])}, {1, Grey(kAvatarGradient[1])}};
  graphene_point_t top = GRAPHENE_POINT_INIT(width / 2, disc.origin.y);
  graphene_point_t bottom = GRAPHENE_POINT_INIT(width / 2, disc.origin.y + d);
  gtk_snapshot_append_linear_gradient(s, &disc, &top, &bottom, stops, 2);
  if (picture) {
    // Fill the disc, centred; the overflow is cut off by the clip.
    auto iw = static_cast<float>(gdk_texture_get_width(picture));
    auto ih = static_cast<float>(gdk_texture_get_height(picture));
    float scale = d / std::max(1.0f, std::min(iw, ih));
    graphene_rect_t dest = GRAPHENE_RECT_INIT(disc.origin.x + (d - iw * scale) / 2, disc.origin.y + (d - ih * scale) / 2,
                                              iw * scale, ih * scale);
    gtk_snapshot_append_texture(s, picture, &dest);
  } else if (pango) {
    PangoLayout* layout = pango_layout_new(pango);
    pango_layout_set_text(layout, initials.c_str(), static_cast<int>(initials.size()));
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_absolute_size(font, std::max(d * 0.4, 9.0) * PANGO_SCALE);
    pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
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

void DrawMemberDisc(GtkSnapshot* s, float width, float height, bool dark) {
  GdkRGBA ring = Grey(avatarRingWhite(dark));
  graphene_rect_t disc = AvatarDisc(width, height);
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &disc, disc.size.width / 2);
  gtk_snapshot_push_rounded_clip(s, &round);
  gtk_snapshot_append_color(s, &ring, &disc);
  gtk_snapshot_pop(s);
}

void DrawFaceRing(GtkSnapshot* s, const graphene_rect_t& face, bool dark) {
  GdkRGBA ring = Grey(avatarRingWhite(dark));
  GskRoundedRect faceRound;
  gsk_rounded_rect_init_from_rect(&faceRound, &face, face.size.width / 2);
  float widths[4] = {1.5f, 1.5f, 1.5f, 1.5f};
  GdkRGBA colors[4] = {ring, ring, ring, ring};
  gtk_snapshot_append_border(s, &faceRound, widths, colors);
}

}  // namespace app::widgets
