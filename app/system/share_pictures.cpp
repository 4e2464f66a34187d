#include "app/system/share_pictures.h"

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <tuple>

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

namespace {

// The outer circle of a composite of `side` at the surface's origin, as a clip.
void ClipToCircle(cairo_t* cr, double side) {
  cairo_save(cr);
  cairo_translate(cr, side / 2, side / 2);
  cairo_scale(cr, side / 2, side / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  cairo_restore(cr);
  cairo_clip(cr);
}

// The top left corner of a tile's square.
double TileLeft(const Tile& t) { return t.x - t.side / 2; }
double TileTop(const Tile& t) { return t.y - t.side / 2; }

// What the circle and one tile's oval both cover, as an A8 mask of the whole
// composite: the coverage a paint through both clips gets. Made once for
// each side and layout on each thread that draws, since every composite of a
// size has the same tiles.
class TileMasks {
 public:
  ~TileMasks() {
    for (auto& [key, mask] : masks_) cairo_surface_destroy(mask);
  }
  // The kept mask of tile `index` of `tiles` (none when it cannot be made).
  cairo_surface_t* mask(int side, int tiles, size_t index) {
    auto& mask = masks_[{side, tiles, index}];
    if (!mask) mask = Make(side, GroupTiles(tiles, side)[index]);
    return cairo_surface_status(mask) == CAIRO_STATUS_SUCCESS ? mask : nullptr;
  }

 private:
  static cairo_surface_t* Make(int side, const Tile& t) {
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, side, side);
    cairo_t* cr = cairo_create(mask);
    ClipToCircle(cr, side);
    cairo_save(cr);
    cairo_translate(cr, TileLeft(t) + t.side / 2, TileTop(t) + t.side / 2);
    cairo_scale(cr, t.side / 2, t.side / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_restore(cr);
    cairo_clip(cr);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(mask);
    return mask;
  }
  std::map<std::tuple<int, int, size_t>, cairo_surface_t*> masks_;
};

// One member's picture scaled into its tile's square and laid through its
// mask, over the pixels of the tile's square alone. The same pixels as a
// paint of the scaled picture through the circle's and the oval's clips,
// which composites the filtered picture once for each span along the
// ovals' antialiased edges: here it is one composite per tile.
bool DrawMaskedPicture(cairo_t* cr, GdkTexture* image, const Tile& t, cairo_surface_t* mask) {
  int iw = gdk_texture_get_width(image), ih = gdk_texture_get_height(image);
  if (iw <= 0 || ih <= 0) return true;
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  if (cairo_surface_status(pixels) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(pixels);
    return false;
  }
  gdk_texture_download(image, cairo_image_surface_get_data(pixels),
                       static_cast<gsize>(cairo_image_surface_get_stride(pixels)));
  cairo_surface_mark_dirty(pixels);
  const double left = TileLeft(t), top = TileTop(t);
  cairo_save(cr);
  // Whole pixels around the oval: a region, so the composite is one box.
  cairo_rectangle(cr, std::floor(left), std::floor(top), std::ceil(left + t.side) - std::floor(left),
                  std::ceil(top + t.side) - std::floor(top));
  cairo_clip(cr);
  cairo_translate(cr, left, top);
  cairo_scale(cr, t.side / iw, t.side / ih);
  cairo_set_source_surface(cr, pixels, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no faded border
  cairo_identity_matrix(cr);  // the source keeps the scale it was set with
  cairo_mask_surface(cr, mask, 0, 0);
  cairo_restore(cr);
  cairo_surface_destroy(pixels);
  return true;
}

// The whole pixels around a tile's oval.
struct Box {
  int x, y, width, height;
};
Box BoxOf(const Tile& t) {
  const double left = TileLeft(t), top = TileTop(t);
  const int x = static_cast<int>(std::floor(left)), y = static_cast<int>(std::floor(top));
  return {x, y, static_cast<int>(std::ceil(left + t.side)) - x, static_cast<int>(std::ceil(top + t.side)) - y};
}

}  // namespace

// A tile is kept as what DrawMaskedPicture lays onto a transparent square:
// the scaled picture already multiplied by the mask. Laying that over the
// composite (over, no mask) gives the same pixels as the masked paint, whose
// over operator multiplies by the mask first and then lays the result the
// same way. It is drawn on a square of the composite's own size, with the
// same calls, so that the scaling's transformation is the same to the bit.
struct ScaledTiles::Impl {
  struct Key {
    GdkTexture* image;
    int side, tiles;
    size_t index;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, cairo_surface_t*> tiles;  // the tiles' boxes
  cairo_surface_t* scratch = nullptr;  // a transparent square, reused

  ~Impl() {
    for (auto& [key, kept] : tiles) Forget(key, kept);
    if (scratch) cairo_surface_destroy(scratch);
  }
  static void Forget(const Key& key, cairo_surface_t* pixels) {
    cairo_surface_destroy(pixels);
    g_object_unref(key.image);  // held so that its address names it alone
  }

  // The kept tile, made when missing (none when it cannot be made).
  cairo_surface_t* tile(GdkTexture* image, int side, int count, size_t index, const Tile& t, cairo_surface_t* mask,
                        size_t& scaled) {
    const Key key{image, side, count, index};
    if (auto it = tiles.find(key); it != tiles.end()) return it->second;
    if (!scratch || cairo_image_surface_get_width(scratch) != side) {
      if (scratch) cairo_surface_destroy(scratch);
      scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    }
    if (cairo_surface_status(scratch) != CAIRO_STATUS_SUCCESS) return nullptr;
    const Box box = BoxOf(t);
    cairo_t* cr = cairo_create(scratch);
    bool drawn = DrawMaskedPicture(cr, image, t, mask) && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(scratch);
    cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, box.width, box.height);
    drawn = drawn && cairo_surface_status(pixels) == CAIRO_STATUS_SUCCESS;
    // The box's rows out of the square, which is left transparent again.
    unsigned char* from = cairo_image_surface_get_data(scratch);
    const int fromStride = cairo_image_surface_get_stride(scratch);
    unsigned char* to = drawn ? cairo_image_surface_get_data(pixels) : nullptr;
    const int toStride = drawn ? cairo_image_surface_get_stride(pixels) : 0;
    for (int y = 0; y < box.height; ++y) {
      const int sy = box.y + y;
      const int x0 = std::max(box.x, 0), x1 = std::min(box.x + box.width, side);
      if (sy < 0 || sy >= side || x0 >= x1) continue;
      unsigned char* row = from + static_cast<ptrdiff_t>(sy) * fromStride + static_cast<ptrdiff_t>(x0) * 4;
      const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
      if (to) std::memcpy(to + static_cast<ptrdiff_t>(y) * toStride + static_cast<ptrdiff_t>(x0 - box.x) * 4, row, bytes);
      std::memset(row, 0, bytes);
    }
    cairo_surface_mark_dirty(scratch);
    if (!drawn) {
      cairo_surface_destroy(pixels);
      return nullptr;
    }
    cairo_surface_mark_dirty(pixels);
    ++scaled;
    tiles.emplace(Key{static_cast<GdkTexture*>(g_object_ref(image)), side, count, index}, pixels);
    return pixels;
  }
};

ScaledTiles::ScaledTiles() : impl_(std::make_unique<Impl>()) {}
ScaledTiles::~ScaledTiles() = default;

size_t ScaledTiles::kept() const { return impl_->tiles.size(); }

void ScaledTiles::retain(const std::set<GdkTexture*>& pictures) {
  for (auto it = impl_->tiles.begin(); it != impl_->tiles.end();) {
    if (pictures.contains(it->first.image)) {
      ++it;
    } else {
      Impl::Forget(it->first, it->second);
      it = impl_->tiles.erase(it);
    }
  }
}

namespace {

// A kept tile laid over the composite at its box.
bool PaintTile(cairo_t* cr, cairo_surface_t* pixels, const Tile& t) {
  const Box box = BoxOf(t);
  cairo_rectangle(cr, box.x, box.y, box.width, box.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, pixels, box.x, box.y);
  cairo_paint(cr);
  return true;
}

}  // namespace

bool drawGroupPicture(const std::vector<PictureSource::Tile>& tiles, cairo_surface_t* square, ScaledTiles* scaled) {
  thread_local TileMasks masks;
  std::optional<ScaledTiles> own;  // the members scaled for this composite alone
  if (!scaled) scaled = &own.emplace();
  const int side = cairo_image_surface_get_width(square);
  cairo_t* cr = cairo_create(square);
  ClipToCircle(cr, side);
  auto layout = GroupTiles(static_cast<int>(tiles.size()), side);
  bool drawn = true;
  for (size_t i = 0; i < layout.size() && i < tiles.size() && drawn; ++i) {
    const Tile& t = layout[i];
    const auto& image = tiles[i].image;
    cairo_save(cr);
    // Drawn initials leave their text's position as the current point, and
    // the next oval's clip path then begins with a line from it, which
    // changes the coverage of a few of its edge pixels: such a picture is
    // drawn through the clips as before.
    if (image && !cairo_has_current_point(cr)) {
      cairo_reset_clip(cr);  // the mask holds the circle
      const int count = static_cast<int>(layout.size());
      cairo_surface_t* mask = masks.mask(side, count, i);
      cairo_surface_t* pixels =
          mask ? scaled->impl_->tile(image->gobj(), side, count, i, t, mask, scaled->scaled_) : nullptr;
      drawn = pixels && PaintTile(cr, pixels, t);
    } else {
      widgets::drawAvatar(cr, image ? image->gobj() : nullptr, tiles[i].name, TileLeft(t), TileTop(t), t.side, t.side, t.side);
    }
    cairo_restore(cr);
  }
  drawn = drawn && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(square);
  return drawn;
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

std::optional<std::string> RenderPicture(const PictureSource& source, ScaledTiles* tiles) {
  if (source.own) return pngThumbnail(source.own);
  if (source.tiles.empty()) return std::nullopt;
  const int side = static_cast<int>(kChatPictureSide);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  std::optional<std::string> png;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && drawGroupPicture(source.tiles, surface, tiles)) {
    png = encodePNG(surface);
  }
  cairo_surface_destroy(surface);
  return png;
}

}  // namespace app::system
