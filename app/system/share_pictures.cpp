#include "app/system/share_pictures.h"

#include <cairo.h>
#include <glib.h>

#include <cmath>
#include <numbers>

#include "app/system/png_thumbnail.h"
#include "app/widgets/avatar_drawing.h"
#include "app/widgets/avatar_rules.h"

namespace app::system {
namespace {

bool IsAddress(const std::string& text) { return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr); }

bool UsesComposite(const model::Conversation& chat) {
  return chat.isGroup && (!chat.avatarURL || chat.avatarURL->empty());
}

}  // namespace

std::vector<Tile> GroupTiles(int tiles, double side) {
  // Angles counter-clockwise from the x axis with y up; drawn with y down.
  struct Layout {
    std::vector<double> angles;
    double tileSide;
    double distance;
  };
  Layout layout = tiles == 2 ? Layout{{135, -45}, 0.56, 0.2} : Layout{{90, 210, 330}, 0.52, 0.24};
  std::vector<Tile> out;
  for (double angle : layout.angles) {
    double r = angle * std::numbers::pi / 180;
    out.push_back({side / 2 + std::cos(r) * layout.distance * side, side / 2 - std::sin(r) * layout.distance * side,
                   layout.tileSide * side});
  }
  return out;
}

SharePictures::Texture SharePictures::cachedImage(const std::optional<std::string>& url) const {
  if (!url || !IsAddress(*url) || !memoryImage) return {};
  return memoryImage(*url);
}

std::vector<model::Participant> SharePictures::groupMembers(const model::Conversation& chat) const {
  auto members = widgets::orderedMembers(chat, accountID);
  if (members.size() > 3) members.resize(3);
  return members;
}

std::vector<std::string> SharePictures::pictureURLs(const model::Conversation& chat) const {
  std::vector<std::string> out;
  if (UsesComposite(chat)) {
    for (const auto& m : groupMembers(chat)) {
      if (m.avatarURL && IsAddress(*m.avatarURL)) out.push_back(*m.avatarURL);
    }
  } else if (chat.avatarURL && IsAddress(*chat.avatarURL)) {
    out.push_back(*chat.avatarURL);
  }
  return out;
}

std::vector<PictureSource::Tile> SharePictures::groupTiles(const std::vector<model::Participant>& members,
                                                           const model::Conversation& chat) const {
  size_t count = members.size() == 1 ? 2 : members.size();
  std::vector<PictureSource::Tile> tiles;
  for (size_t i = 0; i < count; ++i) {
    if (i < members.size()) {
      tiles.push_back({cachedImage(members[i].avatarURL), members[i].name});
    } else {
      tiles.push_back({Texture(), chat.name});
    }
  }
  return tiles;
}

bool drawGroupPicture(const std::vector<PictureSource::Tile>& tiles, cairo_t* cr, double x, double y, double side) {
  cairo_save(cr);
  cairo_save(cr);
  cairo_translate(cr, x + side / 2, y + side / 2);
  cairo_scale(cr, side / 2, side / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(cr);
  cairo_clip(cr);
  auto layout = GroupTiles(static_cast<int>(tiles.size()), side);
  for (size_t i = 0; i < layout.size() && i < tiles.size(); ++i) {
    const Tile& t = layout[i];
    const auto& image = tiles[i].image;
    cairo_save(cr);
    widgets::drawAvatar(cr, image ? image->gobj() : nullptr, tiles[i].name, x + t.x - t.side / 2,
                        y + t.y - t.side / 2, t.side, t.side, t.side);
    cairo_restore(cr);
  }
  cairo_restore(cr);
  return true;
}

bool SharePictures::hasPicture(const model::Conversation& chat) const {
  if (UsesComposite(chat)) return !groupMembers(chat).empty();
  return static_cast<bool>(cachedImage(chat.avatarURL));
}

std::optional<PictureSource> SharePictures::source(const model::Conversation& chat) const {
  if (UsesComposite(chat)) {
    auto members = groupMembers(chat);
    if (members.empty()) return std::nullopt;
    return PictureSource{Texture(), groupTiles(members, chat)};
  }
  auto image = cachedImage(chat.avatarURL);
  if (!image) return std::nullopt;
  return PictureSource{image, {}};
}

std::optional<std::string> SharePictures::picture(const model::Conversation& chat) const {
  auto s = source(chat);
  return s ? RenderPicture(*s) : std::nullopt;
}

bool PictureSource::sameAs(const PictureSource& other) const {
  if (own != other.own || tiles.size() != other.tiles.size()) return false;
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (tiles[i].image != other.tiles[i].image || tiles[i].name != other.tiles[i].name) return false;
  }
  return true;
}

std::optional<std::string> RenderPicture(const PictureSource& source) {
  if (source.own) return pngThumbnail(source.own);
  if (source.tiles.empty()) return std::nullopt;
  const int side = static_cast<int>(kChatPictureSide);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  std::optional<std::string> png;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surface);
    drawGroupPicture(source.tiles, cr, 0, 0, kChatPictureSide);
    bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (drawn) png = encodePNG(surface);
  }
  cairo_surface_destroy(surface);
  return png;
}

}  // namespace app::system
