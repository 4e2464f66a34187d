// Map pictures from map tiles: the tile source (a user-defaults setting), the
// tiles a card's picture needs at the zoom that fits the card with the place
// at its centre, their fetching into libshumate's file cache, and their
// composition into one picture drawn for light or dark, with the pin.
//
// Tiles are fetched by our own HTTP client (PlainClient), not by libshumate's
// tile downloader: the downloader's libsoup session cannot be given an
// address policy, and checking a host's addresses before handing it the URL
// would not bind the connection it makes afterwards (the name may resolve
// again, elsewhere). PlainClient decides on every connection's address, so
// only public addresses are used, as for link previews; a body longer than
// the limit fails the tile, and one deadline bounds the tiles of a picture.
// The tiles themselves are kept in libshumate's file cache (ShumateFileCache)
// in the account's "maptiles" folder, revalidated with their ETag after a week.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cells/palette.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/plain_client.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace app::cells {

// The user-defaults key of the tile source: a JSON object with "urlTemplate"
// ({z}, {x} and {y} stand for the tile), "attribution" and "maxZoom".
inline constexpr char kMapTileSourceKey[] = "MapTileSource";
// Names the program to tile servers, as their usage policies ask:
// "Orvane/<version> (hu.sollberk.Orvane; map pictures of shared places)",
// without "/<version>" when it is empty.
std::string mapUserAgent(std::string_view version);

struct TileSource {
  std::string urlTemplate;
  std::string attribution;
  int maxZoom = 19;
  bool operator==(const TileSource&) const = default;
};

// The OpenStreetMap standard layer.
TileSource defaultTileSource();
// The setting's JSON text: a valid source (an http or https template with
// all three placeholders, a maximum zoom of 0 to 22), else the default.
TileSource tileSourceFromSetting(const std::optional<std::string>& json);
std::string tileURL(const TileSource& source, int zoom, int x, int y);

inline constexpr int kTileSize = 256;

// The tiles of a picture of width × height points at `scale` device pixels
// per point, its centre on the place.
struct MapPlan {
  struct Tile {
    int x = 0, y = 0;          // the tile's numbers (x wrapped around the world)
    double left = 0, top = 0;  // where its top-left corner lands, in device pixels
    bool operator==(const Tile&) const = default;
  };
  int scale = 1;             // device pixels per point
  int zoom = 0;              // of the tiles
  double tileScale = 1;      // device pixels per tile pixel (above 1 past the source's maximum zoom)
  int pixelWidth = 0, pixelHeight = 0;
  std::vector<Tile> tiles;
};

// The zoom shows at least 800 m north to south and east to west, as close as
// whole zoom levels allow.
MapPlan planMap(double latitude, double longitude, double width, double height, int scale, int maxZoom);

// A decoded tile (cairo ARGB32) for composition; owns its surface.
struct TileImage {
  cairo_surface_t* surface = nullptr;
  TileImage() = default;
  explicit TileImage(cairo_surface_t* s) : surface(s) {}
  TileImage(TileImage&& o) noexcept;
  TileImage& operator=(TileImage&& o) noexcept;
  ~TileImage();
};
// PNG or JPEG bytes of a 256 × 256 tile; none for anything else.
std::optional<TileImage> decodeTile(std::string_view bytes);

// Composes the plan's tiles (in the plan's order) into one picture with the
// pin on the centre; dark turns the map's lightness around and keeps its hues.
// Returns an ARGB32 surface the caller destroys.
cairo_surface_t* composeMap(const MapPlan& plan, const std::vector<TileImage>& tiles, Appearance appearance);

// Draws the pin (a red disc of 30 points with a white pin), centred on (x, y) in points.
void drawMapPin(cairo_t* cr, double x, double y, Appearance appearance);

// libshumate's file cache of one tile source in `folder`, used on one thread
// at a time (its calls run to their end on a main context of their own).
class TileCache {
 public:
  TileCache(const std::filesystem::path& folder, const TileSource& source);
  ~TileCache();
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;

  struct Entry {
    std::string bytes;
    std::string etag;
    bool fresh = false;  // younger than a week
  };
  std::optional<Entry> get(int zoom, int x, int y);
  void store(int zoom, int x, int y, const std::string& bytes, const std::string& etag);
  void markFresh(int zoom, int x, int y);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TileFetchOptions {
  // allow_address null: public addresses only.
  platform::http::PlainSettings http;
  size_t maxTileBytes = size_t{1} << 20;
  std::string userAgent = mapUserAgent("");
};

// Blocking (a worker thread): each tile of the plan from the cache (when
// null: from the server only), else fetched and cached. Fails on the first
// tile that cannot be had.
platform::Result<std::vector<TileImage>> loadTiles(const platform::Context& ctx, const MapPlan& plan,
                                                   const TileSource& source, TileCache* cache,
                                                   const TileFetchOptions& options);

}  // namespace app::cells
