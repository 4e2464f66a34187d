/*
 * Works out which map tiles a picture of a place needs, gets them from the tile server or a file
 * cache, and paints them into one image with the pin at its centre. planMap turns coordinates and
 * size into a zoom level and placed tiles, loadTiles fetches and decodes them in that order, and
 * composeMap pairs tiles and places by index. TileCache wraps libshumate's asynchronous file cache
 * as blocking calls, so the fetching belongs on a worker thread. Everything works in device pixels
 * except the pin, which is drawn in points and scaled.
 */
#include "app/cells/map_tiles.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <shumate/shumate.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/model/json.h"

namespace app::cells {

namespace fs = std::filesystem;

namespace {

constexpr double kEarthCircumference = 40075016.686;  // metres at the equator
constexpr double kMaxLatitude = 85.0511287798;        // where Web Mercator ends
// The least ground, in metres, that the picture's shorter side shows, apart from places so near a
// pole that even zoom 0 shows less.
constexpr double kSpanMetres = 800;
// The side of the pin's picture, in points (the disc is 30 with its white edge).
constexpr int kPinBox = 34;
// Tiles younger than this are used without asking the server.
constexpr auto kTileFreshFor = std::chrono::hours(24 * 7);
// libshumate's own default for a cache.
constexpr guint kTileCacheBytes = 100'000'000;

// The JSON form of a tile source. ModelFields ties each JSON name to its member for model::Decode;
// maxZoom is 64 bits wide here so that its range is checked before it is narrowed to int.
struct StoredTileSource {
  std::string urlTemplate;
  std::string attribution;
  int64_t maxZoom = 0;
  static auto ModelFields() {
    using model::Field;
    return std::tuple{Field("urlTemplate", &StoredTileSource::urlTemplate),
                      Field("attribution", &StoredTileSource::attribution),
                      Field("maxZoom", &StoredTileSource::maxZoom)};
  }
};

bool ValidTemplate(const std::string& t) {
  if (!t.starts_with("https://") && !t.starts_with("http://")) return false;
  return t.find("{z}") != std::string::npos && t.find("{x}") != std::string::npos &&
         t.find("{y}") != std::string::npos;
}

// The search goes on behind the inserted text, so a replacement that itself contains the
// placeholder is not replaced again and the loop ends. The searched text must not be empty.
void ReplaceAll(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// The first 16 hex digits of the SHA-256 of the URL template. Another template therefore gets its
// own cache entries, while a change of attribution or maximum zoom keeps the tiles already stored.
std::string CacheKey(const TileSource& source) {
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, source.urlTemplate.c_str(),
                                             static_cast<gssize>(source.urlTemplate.size()));
  std::string key(hex, 16);
  g_free(hex);
  return key;
}

// A pixbuf as a cairo surface (premultiplied, native-endian ARGB32).
cairo_surface_t* SurfaceOf(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* dst = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    // Both images may pad their rows, each in its own way, so every row starts from its own stride
    // and not from the width.
    const guchar* s = src + static_cast<size_t>(y) * rowstride;
    auto* d = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x, s += channels) {
      const uint32_t a = alpha ? s[3] : 255;
      // Cairo wants colours already multiplied by alpha: 200 at alpha 128 becomes 200 * 128 / 255
      // = 100.
      const uint32_t r = s[0] * a / 255, g = s[1] * a / 255, b = s[2] * a / 255;
      d[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  // The pixels were written behind cairo's back, so it has to be told before it uses the surface
  // as a source. The caller owns the surface returned.
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Runs libshumate's asynchronous cache calls to their end on a context of
// this thread's own, so a worker thread can use them as plain calls.
struct OwnContext {
  GMainContext* context = g_main_context_new();
  // GLib delivers an asynchronous result to the context that is the thread's default when the call
  // starts. An OwnContext must therefore be built before the call and destroyed on the same
  // thread.
  OwnContext() { g_main_context_push_thread_default(context); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  template <class Done>
  void runUntil(const Done& done) {
    while (!done()) g_main_context_iteration(context, TRUE);
  }
};

// The disc's radius of 15 and half of its 1.5 wide edge reach 15.75 points from the centre, within
// the 17 the box gives, so nothing is cut off.
cairo_surface_t* MakePin(Appearance appearance, int scale) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPinBox * scale, kPinBox * scale);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  drawMapPin(cr, kPinBox / 2.0, kPinBox / 2.0, appearance);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

// The map for dark: each pixel's lightness turned around (white streets
// become dark ones) while its hue and saturation stay, then a little dimmer.
// Adding the same amount to all three channels keeps their differences, so
// hue and saturation stay; 255 − max − min takes the lightness (max + min) / 2
// to its mirror. The picture is opaque here.
void TurnLightnessAround(cairo_surface_t* surface) {
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  constexpr int kDim = 210;  // of 256
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t p = row[x];
      const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      // For (200, 100, 50) the shift is 255 - 200 - 50 = 5, giving (205, 105, 55) and, dimmed by
      // 210 / 256, (168, 86, 45). White goes to 0, black to 209.
      const int shift = 255 - std::max({r, g, b}) - std::min({r, g, b});
      const auto turned = [&](int c) { return static_cast<uint32_t>(std::clamp(c + shift, 0, 255) * kDim >> 8); };
      row[x] = (p & 0xFF000000u) | turned(r) << 16 | turned(g) << 8 | turned(b);
    }
  }
}

// The pin drawn once per appearance and scale, then painted onto each map.
cairo_surface_t* PinPicture(Appearance appearance, int scale) {
  // Made on the first call, which C++ runs once even when threads meet here, and kept until the
  // process ends. The scale must be 1 to 4, as it is the index; composeMap clamps it. Callers must
  // not destroy the surface.
  static cairo_surface_t* const pins[2][4] = {
      {MakePin(Appearance::light, 1), MakePin(Appearance::light, 2), MakePin(Appearance::light, 3),
       MakePin(Appearance::light, 4)},
      {MakePin(Appearance::dark, 1), MakePin(Appearance::dark, 2), MakePin(Appearance::dark, 3),
       MakePin(Appearance::dark, 4)}};
  return pins[appearance == Appearance::dark ? 1 : 0][scale - 1];
}

}  // namespace

std::string mapUserAgent(std::string_view version) {
  std::string agent = "Orvane";
  if (!version.empty()) agent += "/" + std::string(version);
  return agent + " (hu.sollberk.Orvane; map pictures of shared places)";
}

TileSource defaultTileSource() {
  return {"https://tile.openstreetmap.org/{z}/{x}/{y}.png", "\u00a9 OpenStreetMap contributors", 19};
}

// One bad part rejects the whole setting: JSON that does not decode, a template without http(s) or
// one of the three placeholders, or a maximum zoom outside 0 to 22 gives the default source, never
// a mixture of the two.
TileSource tileSourceFromSetting(const std::optional<std::string>& json) {
  if (!json) return defaultTileSource();
  auto stored = model::Decode<StoredTileSource>(*json);
  if (!stored || !ValidTemplate(stored->urlTemplate) || stored->maxZoom < 0 || stored->maxZoom > 22) {
    return defaultTileSource();
  }
  return {stored->urlTemplate, stored->attribution, static_cast<int>(stored->maxZoom)};
}

std::string tileURL(const TileSource& source, int zoom, int x, int y) {
  std::string url = source.urlTemplate;
  ReplaceAll(url, "{z}", std::to_string(zoom));
  ReplaceAll(url, "{x}", std::to_string(x));
  ReplaceAll(url, "{y}", std::to_string(y));
  return url;
}

MapPlan planMap(double latitude, double longitude, double width, double height, int scale, int maxZoom) {
  MapPlan plan;
  plan.scale = std::max(1, scale);
  plan.pixelWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
  plan.pixelHeight = std::max(1, static_cast<int>(std::lround(height * scale)));
  // At the poles the cosine reaches 0 and the projection runs to infinity; the clamp keeps the
  // logarithms below finite. A place beyond the limit is shown at the map's edge.
  const double lat = std::clamp(latitude, -kMaxLatitude, kMaxLatitude);
  const double phi = lat * M_PI / 180;
  // Metres per point at zoom z (tiles of 256 points): circumference × cos φ / (256 × 2^z).
  const double shorter = std::max(1.0, std::min(width, height));
  // The zoom at which the shorter side spans exactly kSpanMetres. On the equator with 300 × 150
  // points this is log2(29352) = 14.84. Rounding down to 14 shows about 1433 m, where 15 would
  // show only 717 m.
  const double fits = std::log2(kEarthCircumference * std::cos(phi) * shorter / (kSpanMetres * kTileSize));
  const int pointZoom = std::max(0, static_cast<int>(std::floor(fits)));
  // More device pixels per point need finer tiles to stay sharp: scale 2 adds one level, so the 14
  // above becomes 15 and a tile pixel fills one device pixel.
  const int wanted = pointZoom + static_cast<int>(std::lround(std::log2(std::max(1, scale))));
  plan.zoom = std::clamp(wanted, 0, std::max(0, maxZoom));
  // When the source ends before the wanted zoom, its deepest tiles are enlarged: wanted 15 with a
  // maximum of 12 gives 2^3 = 8. Since wanted is never negative, the factor is at least 1.
  plan.tileScale = std::ldexp(1.0, wanted - plan.zoom);

  // The place in pixels of the whole world at this zoom, counted from the top left corner (180°
  // west, the northern limit). The y formula is Web Mercator's, with the equator at half the
  // world's height.
  const double world = std::ldexp(double(kTileSize), plan.zoom);
  const double cx = (longitude + 180) / 360 * world;
  const double cy = (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / M_PI) / 2 * world;
  // Half the picture measured in tile pixels, so enlarged tiles cover it with fewer of them.
  const double halfW = plan.pixelWidth / 2.0 / plan.tileScale, halfH = plan.pixelHeight / 2.0 / plan.tileScale;
  const int n = 1 << plan.zoom;
  // For 0°, 0° at zoom 15 and 600 pixels of width, cx is 4194304 and the columns run from 16382 to
  // 16385. Columns may leave 0 to n - 1 here, as the map goes on across the date line; rows are
  // cut at the first and last, as nothing lies past them.
  const int x0 = static_cast<int>(std::floor((cx - halfW) / kTileSize));
  const int x1 = static_cast<int>(std::floor((cx + halfW - 1e-9) / kTileSize));
  const int y0 = std::max(0, static_cast<int>(std::floor((cy - halfH) / kTileSize)));
  const int y1 = std::min(n - 1, static_cast<int>(std::floor((cy + halfH - 1e-9) / kTileSize)));
  for (int ty = y0; ty <= y1; ++ty) {
    for (int tx = x0; tx <= x1; ++tx) {
      MapPlan::Tile tile;
      // Wraps a column round the world: -1 with n = 4 becomes 3. The second addition is needed
      // because % keeps the sign in C++. The position below uses the unwrapped tx, or the tile
      // would land a whole world away.
      tile.x = ((tx % n) + n) % n;
      tile.y = ty;
      // The place itself falls on the picture's middle. In the example above column 16384 starts
      // at 300 and column 16382 at -212, partly outside the picture.
      tile.left = (tx * double(kTileSize) - cx) * plan.tileScale + plan.pixelWidth / 2.0;
      tile.top = (ty * double(kTileSize) - cy) * plan.tileScale + plan.pixelHeight / 2.0;
      plan.tiles.push_back(tile);
    }
  }
  return plan;
}

// The moved-from image is left with null, so the surface has one owner and is destroyed once.
TileImage::TileImage(TileImage&& o) noexcept : surface(std::exchange(o.surface, nullptr)) {}
TileImage& TileImage::operator=(TileImage&& o) noexcept {
  if (this != &o) {
    if (surface) cairo_surface_destroy(surface);
    surface = std::exchange(o.surface, nullptr);
  }
  return *this;
}
TileImage::~TileImage() {
  if (surface) cairo_surface_destroy(surface);
}

std::optional<TileImage> decodeTile(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  // Closing comes first in the expression so that it runs even after a failed write; a loader must
  // be closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<TileImage> out;
  // SurfaceOf reads three or four bytes per pixel and planMap places tiles by a fixed side, so
  // other sizes, depths and channel counts give no image.
  if (pixbuf && gdk_pixbuf_get_width(pixbuf) == kTileSize && gdk_pixbuf_get_height(pixbuf) == kTileSize &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_n_channels(pixbuf) >= 3) {
    out.emplace(SurfaceOf(pixbuf));
  }
  // The pixbuf belongs to the loader, so this has to follow the copy made by SurfaceOf.
  g_object_unref(loader);
  return out;
}

void drawMapPin(cairo_t* cr, double cx, double cy, Appearance appearance) {
  const Rgba red = namedColor(NamedColor::red, appearance);
  cairo_arc(cr, cx, cy, 15, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, red.red, red.green, red.blue, red.alpha);
  // Keeps the circle as the current path, so the white edge is stroked along it.
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  // With y pointing down, this arc runs over the top and stays open below; the line to the tip at
  // cy + 8 and the closing line make a drop shape, filled in the white still set.
  cairo_arc(cr, cx, cy - 3, 5, M_PI * 0.85, M_PI * 2.15);
  cairo_line_to(cr, cx, cy + 8);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy - 3, 2, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, red.red, red.green, red.blue, red.alpha);
  cairo_fill(cr);
}

// Entry i of tiles belongs at entry i of plan.tiles. Missing or empty entries leave the background
// visible. The caller owns the surface returned.
cairo_surface_t* composeMap(const MapPlan& plan, const std::vector<TileImage>& tiles, Appearance appearance) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, plan.pixelWidth, plan.pixelHeight);
  cairo_t* cr = cairo_create(surface);
  // Outside the world's tiles (past the poles) and under a missing tile: the bubble's tone.
  bool covered = !plan.tiles.empty() && tiles.size() >= plan.tiles.size();
  const double edge = kTileSize * plan.tileScale;
  double top = 1e9, bottom = -1e9;
  for (size_t i = 0; i < plan.tiles.size() && covered; ++i) {
    covered = tiles[i].surface != nullptr;
    top = std::min(top, plan.tiles[i].top);
    bottom = std::max(bottom, plan.tiles[i].top + edge);
  }
  // Only rows can leave a gap at the edges, since planMap's columns wrap round and fill the width.
  if (!covered || top > 0 || bottom < plan.pixelHeight) {
    // The light tone is right for the dark appearance too, because the whole picture, background
    // included, is turned around further down.
    const Rgba land = incomingBubbleColor(Appearance::light);
    cairo_set_source_rgb(cr, land.red, land.green, land.blue);
    cairo_paint(cr);
  }
  for (size_t i = 0; i < plan.tiles.size() && i < tiles.size(); ++i) {
    if (!tiles[i].surface) continue;
    if (plan.tileScale == 1) {
      cairo_set_source_surface(cr, tiles[i].surface, plan.tiles[i].left, plan.tiles[i].top);
      cairo_paint(cr);
      continue;
    }
    cairo_save(cr);
    // Moving and scaling before the source is set lets the tile be painted at its own 0, 0 in its
    // own pixels; the rectangle keeps the fill to this tile.
    cairo_translate(cr, plan.tiles[i].left, plan.tiles[i].top);
    cairo_scale(cr, plan.tileScale, plan.tileScale);
    cairo_set_source_surface(cr, tiles[i].surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, kTileSize, kTileSize);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  if (appearance == Appearance::dark) {
    // Cairo must finish its drawing before the pixels are changed directly, and be told of the
    // change afterwards.
    cairo_surface_flush(surface);
    TurnLightnessAround(surface);
    cairo_surface_mark_dirty(surface);
  }
  cairo_identity_matrix(cr);
  // The pin comes after the darkening, so it keeps its own colours. Above scale 4 the largest pin
  // is enlarged: at scale 6 and 1800 pixels of width the factor is 1.5 and pinX is 900 / 6 * 4 =
  // 600, which lands on pixel 900, the middle.
  const int pinScale = std::clamp(plan.scale, 1, 4);
  cairo_scale(cr, double(plan.scale) / pinScale, double(plan.scale) / pinScale);
  const double pinX = plan.pixelWidth / 2.0 / plan.scale * pinScale, pinY = plan.pixelHeight / 2.0 / plan.scale * pinScale;
  cairo_set_source_surface(cr, PinPicture(appearance, pinScale), pinX - kPinBox / 2.0 * pinScale,
                           pinY - kPinBox / 2.0 * pinScale);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

// ---- the file cache ----

struct TileCache::Impl {
  // The one reference held here, released by TileCache's destructor.
  ShumateFileCache* cache = nullptr;
};

TileCache::TileCache(const fs::path& folder, const TileSource& source) : impl_(std::make_unique<Impl>()) {
  impl_->cache = shumate_file_cache_new_full(kTileCacheBytes, CacheKey(source).c_str(), folder.c_str());
}

TileCache::~TileCache() { g_object_unref(impl_->cache); }

std::optional<TileCache::Entry> TileCache::get(int zoom, int x, int y) {
  // Must precede the call below, whose callback is delivered through it. The callback writes into
  // got on this stack, so the function may not return before done is set.
  OwnContext own;
  struct Got {
    bool done = false;
    GBytes* bytes = nullptr;
    char* etag = nullptr;
    GDateTime* modified = nullptr;
  } got;
  shumate_file_cache_get_tile_async(
      impl_->cache, x, y, zoom, nullptr,
      [](GObject* cache, GAsyncResult* result, gpointer data) {
        auto* g = static_cast<Got*>(data);
        g->bytes = shumate_file_cache_get_tile_finish(SHUMATE_FILE_CACHE(cache), &g->etag, &g->modified, result, nullptr);
        g->done = true;
      },
      &got);
  own.runUntil([&] { return got.done; });
  std::optional<Entry> out;
  if (got.bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(got.bytes, &size));
    out = Entry{std::string(data, size), got.etag ? got.etag : "", false};
    if (got.modified) {
      GDateTime* now = g_date_time_new_now_utc();
      const GTimeSpan age = g_date_time_difference(now, got.modified);
      // Ages are in microseconds. A time in the future, as after the clock was set back, counts as
      // stale, and so does a tile without a time: the server is asked again.
      out->fresh = age >= 0 && age < std::chrono::duration_cast<std::chrono::microseconds>(kTileFreshFor).count();
      g_date_time_unref(now);
    }
    g_bytes_unref(got.bytes);
  }
  g_free(got.etag);
  if (got.modified) g_date_time_unref(got.modified);
  return out;
}

void TileCache::store(int zoom, int x, int y, const std::string& bytes, const std::string& etag) {
  OwnContext own;
  bool done = false;
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  shumate_file_cache_store_tile_async(
      impl_->cache, x, y, zoom, data, etag.empty() ? nullptr : etag.c_str(), nullptr,
      [](GObject* cache, GAsyncResult* result, gpointer done) {
        // A tile that could not be written is fetched again next time.
        shumate_file_cache_store_tile_finish(SHUMATE_FILE_CACHE(cache), result, nullptr);
        *static_cast<bool*>(done) = true;
      },
      &done);
  // Waits for the callback, which writes to done on this stack.
  own.runUntil([&] { return done; });
  g_bytes_unref(data);
}

void TileCache::markFresh(int zoom, int x, int y) { shumate_file_cache_mark_up_to_date(impl_->cache, x, y, zoom); }

// ---- fetching ----

platform::Result<std::vector<TileImage>> loadTiles(const platform::Context& ctx, const MapPlan& plan,
                                                   const TileSource& source, TileCache* cache,
                                                   const TileFetchOptions& options) {
  platform::http::PlainSettings settings = options.http;
  // A caller's own address rule wins; without one, IsPublicAddress decides which addresses the
  // client may connect to.
  if (!settings.allow_address) settings.allow_address = platform::http::IsPublicAddress;
  platform::http::PlainClient client(settings);
  std::vector<TileImage> images;
  // Tiles are fetched one after another, and the first that cannot be had fails the whole picture.
  // The context is looked at before each tile, so a cancel also stops a run served from the cache.
  for (const auto& tile : plan.tiles) {
    if (ctx.Done()) return platform::Fail(ctx.Err());
    std::optional<TileCache::Entry> cached = cache ? cache->get(plan.zoom, tile.x, tile.y) : std::nullopt;
    std::string bytes;
    if (cached && cached->fresh) {
      bytes = std::move(cached->bytes);
    } else {
      platform::http::Request request{"GET", tileURL(source, plan.zoom, tile.x, tile.y)};
      request.headers.Add("User-Agent", options.userAgent);
      request.headers.Add("Accept", "image/png,image/jpeg;q=0.9,*/*;q=0.5");
      // With the stored ETag the server can answer 304 without a body when the tile has not
      // changed.
      if (cached && !cached->etag.empty()) request.headers.Add("If-None-Match", cached->etag);
      request.body_limit = options.maxTileBytes;
      auto response = client.Do(ctx, request);
      // The stored bytes are used again, and marking them lets later pictures take the tile
      // without asking.
      if (response && response->status == 304 && cached) {
        cache->markFresh(plan.zoom, tile.x, tile.y);
        bytes = std::move(cached->bytes);
      } else if (response && response->status == 200) {
        bytes = std::move(response->body);
        if (cache) cache->store(plan.zoom, tile.x, tile.y, bytes, response->headers.Get("ETag"));
      } else if (cached) {
        bytes = std::move(cached->bytes);  // a stale tile rather than none
      } else if (!response) {
        return platform::Fail(response.error());
      } else {
        return platform::Fail("the tile server answered " + std::to_string(response->status));
      }
    }
    auto image = decodeTile(bytes);
    if (!image) return platform::Fail("a tile is not a 256 × 256 picture");
    // Pushed in the order of plan.tiles, which composeMap relies on.
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace app::cells
