// Map pictures from tiles: the tile source setting and the plan of tiles as
// tables; composition and fetching against a fake tile server on 127.0.0.1
// answering PNG tiles whose pixels tell where they are (red: x in the tile,
// green: y in the tile, blue: the tile's numbers), reached under a policy
// that admits only that server's port, and once under the production policy;
// the snapshots' two caches and the tile cache in a temporary data
// directory. No display: these also run under ThreadSanitizer.
#include "app/cells/map_tiles.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtkmm/init.h>

#include <atomic>
#include <regex>

#include "app/cells/location_card_view.h"
#include "app/cells/map_snapshots.h"
#include "platform/ui/screenshot.h"
#include "testkit/http_server.h"
#include "testkit/loopback_policy.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

namespace fs = std::filesystem;
using testkit::RunUntil;

const bool kWrappers = (Gtk::init_gtkmm_internals(), true);

// The PNG of a surface, which it destroys.
std::string PngOf(cairo_surface_t* s) {
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* bytes, unsigned int n) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

uint8_t TileMark(int x, int y) { return static_cast<uint8_t>((x * 7 + y * 13) & 255); }

// A 256 × 256 PNG tile: red = x in the tile, green = y in the tile, blue = TileMark.
std::string TilePng(int tx, int ty) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kTileSize, kTileSize);
  auto* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < kTileSize; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * stride);
    for (int x = 0; x < kTileSize; ++x) row[x] = uint32_t(x) << 16 | uint32_t(y) << 8 | TileMark(tx, ty);
  }
  cairo_surface_mark_dirty(s);
  return PngOf(s);
}

// The pixel (r, g, b) of a texture.
std::array<int, 3> PixelAt(const Glib::RefPtr<Gdk::Texture>& t, int x, int y) {
  std::vector<uint8_t> data(static_cast<size_t>(t->get_width()) * t->get_height() * 4);
  gdk_texture_download(t->gobj(), data.data(), static_cast<gsize>(t->get_width()) * 4);
  const uint8_t* p = data.data() + (static_cast<size_t>(y) * t->get_width() + x) * 4;
  return {p[2], p[1], p[0]};  // BGRA in memory
}

// A fake tile server: "/z/x/y.png" answers that tile; `fail` makes it answer 503.
struct TileServer {
  testkit::HTTPServer server{testkit::HTTPServerOptions{.tls = false}};
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  TileServer() {
    server.SetHandler([fail = fail](const testkit::RecordedRequest& r) {
      static const std::regex path(R"(/(\d+)/(\d+)/(\d+)\.png)");
      std::smatch m;
      if (*fail) return testkit::Reply(503, "busy");
      if (!std::regex_match(r.path, m, path)) return testkit::Reply(404, "no");
      return testkit::Reply(200, TilePng(std::stoi(m[2]), std::stoi(m[3])),
                            {{"Content-Type", "image/png"}, {"ETag", "\"t\""}});
    });
  }
  TileSource source() const { return {server.URL("/{z}/{x}/{y}.png"), "\u00a9 Test Tiles", 19}; }
  size_t requests() const { return server.Requests().size(); }
};

MapSnapshotsOptions TileOptions(const fs::path& data, const TileServer& tiles, bool production = false) {
  MapSnapshotsOptions o;
  o.dataDirectory = data;
  o.tiles = tiles.source();
  if (!production) o.fetch.http.allow_address = testkit::OnlyLoopbackPort(tiles.server.Port());
  return o;
}

Location Place(double lat, double lon) {
  Location l;
  l.latitude = lat;
  l.longitude = lon;
  return l;
}

struct Made {
  Glib::RefPtr<Gdk::Texture> picture;
  bool fromTiles = false;
  bool done = false;
  size_t writesAtDelivery = 0;  // files still to be written as the picture came
};

// The picture, once its file (if any) is written.
Made Render(MapSnapshots& maps, const Location& place, Appearance look, double width = 300) {
  Made made;
  maps.render(snapshotKey(place, width, kLocationMapHeight, look), place, width, kLocationMapHeight, look,
              [&made, &maps](const Glib::RefPtr<Gdk::Texture>& p, bool fromTiles) {
                made = {p, fromTiles, true, maps.writesUnderWay()};
              });
  EXPECT_TRUE(RunUntil([&] { return made.done && maps.writesUnderWay() == 0; }));
  return made;
}

size_t FilesUnder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

TEST(TileSource, SettingsFallBackToTheOpenStreetMapLayer) {
  const TileSource osm = defaultTileSource();
  EXPECT_EQ(osm.urlTemplate, "https://tile.openstreetmap.org/{z}/{x}/{y}.png");
  EXPECT_EQ(osm.attribution, "\u00a9 OpenStreetMap contributors");
  struct Case {
    std::optional<std::string> json;
    TileSource source;
  };
  const TileSource own{"https://tiles.example.org/{z}/{x}/{y}.png", "\u00a9 Example", 17};
  const Case cases[] = {
      {std::nullopt, osm},
      {R"({"urlTemplate":"https://tiles.example.org/{z}/{x}/{y}.png","attribution":"\u00a9 Example","maxZoom":17})",
       own},
      {R"({"urlTemplate":"file:///tmp/{z}/{x}/{y}.png","attribution":"x","maxZoom":17})", osm},
      {R"({"urlTemplate":"https://tiles.example.org/{z}/{x}.png","attribution":"x","maxZoom":17})", osm},
      {R"({"urlTemplate":"https://tiles.example.org/{z}/{x}/{y}.png","attribution":"x","maxZoom":40})", osm},
      {R"({"urlTemplate":"https://tiles.example.org/{z}/{x}/{y}.png"})", osm},
      {"[1,2]", osm},
  };
  for (const auto& c : cases) EXPECT_EQ(tileSourceFromSetting(c.json), c.source) << c.json.value_or("none");
  EXPECT_EQ(tileURL(own, 15, 16383, 9), "https://tiles.example.org/15/16383/9.png");
}

TEST(MapPlan, TheZoomFitsTheCardAndThePlaceIsTheCentre) {
  struct Case {
    const char* name;
    double lat, lon, width;
    int maxZoom;
    int zoom;
    double tileScale;
    size_t tiles;
  };
  const Case cases[] = {
      // 150 points show 800 m: zoom 14 in points, 15 in the tiles drawn at two pixels a point.
      {"the equator", 0, 0, 300, 19, 15, 1, 8},
      {"far north, where a tile spans less", 60, 10, 300, 19, 14, 1, 0},
      {"a narrow card", 0, 0, 60, 19, 14, 1, 0},
      {"past the source's deepest zoom", 0, 0, 300, 13, 13, 4, 0},
  };
  for (const auto& c : cases) {
    MapPlan plan = planMap(c.lat, c.lon, c.width, 150, 2, c.maxZoom);
    EXPECT_EQ(plan.zoom, c.zoom) << c.name;
    EXPECT_EQ(plan.tileScale, c.tileScale) << c.name;
    EXPECT_EQ(plan.pixelWidth, int(c.width * 2)) << c.name;
    EXPECT_EQ(plan.pixelHeight, 300) << c.name;
    if (c.tiles) {
      EXPECT_EQ(plan.tiles.size(), c.tiles) << c.name;
    }
    // Every pixel of the picture is covered.
    const double edge = kTileSize * plan.tileScale;
    for (double y : {0.0, plan.pixelHeight - 1.0}) {
      for (double x : {0.0, plan.pixelWidth - 1.0}) {
        bool covered = false;
        for (const auto& t : plan.tiles) covered |= x >= t.left && x < t.left + edge && y >= t.top && y < t.top + edge;
        EXPECT_TRUE(covered) << c.name << " at " << x << "," << y;
      }
    }
  }
  // Across the date line the tile numbers wrap around.
  MapPlan wrapped = planMap(0, 179.999, 300, 150, 2, 19);
  int n = 1 << wrapped.zoom;
  bool first = false, last = false;
  for (const auto& t : wrapped.tiles) first |= t.x == 0, last |= t.x == n - 1;
  EXPECT_TRUE(first && last);
}

TEST(MapSnapshots, TilesFromTheServerMakeAPictureWhoseCentreIsThePin) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  TileServer tiles;
  MapSnapshots maps(env, TileOptions(data.path(), tiles));
  // At (0, 0) four tiles meet in the middle of the picture.
  Made made = Render(maps, Place(0, 0), Appearance::light);
  ASSERT_TRUE(made.picture);
  EXPECT_TRUE(made.fromTiles);
  EXPECT_EQ(made.picture->get_width(), 600);
  EXPECT_EQ(made.picture->get_height(), 300);
  const int half = 1 << 14;  // zoom 15
  struct Probe {
    int dx, dy;
    std::array<int, 3> rgb;
  };
  const Probe probes[] = {
      {40, 40, {40, 40, TileMark(half, half)}},
      {-40, -40, {216, 216, TileMark(half - 1, half - 1)}},
      {100, -60, {100, 196, TileMark(half, half - 1)}},
      {-299, 149, {-43 + 256, 149, TileMark(half - 2, half)}},
  };
  for (const auto& p : probes) {
    EXPECT_EQ(PixelAt(made.picture, 300 + p.dx, 150 + p.dy), p.rgb) << p.dx << "," << p.dy;
  }
  // The pin's red disc, above the white pin in its middle.
  const Rgba red = namedColor(NamedColor::red, Appearance::light);
  const auto disc = PixelAt(made.picture, 300, 150 - 24);
  EXPECT_NEAR(disc[0], red.red * 255, 2);
  EXPECT_NEAR(disc[1], red.green * 255, 2);
  EXPECT_NEAR(disc[2], red.blue * 255, 2);
  // Fetched as the program, at zoom 15.
  auto requests = tiles.server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_TRUE(r.path.starts_with("/15/")) << r.path;
    EXPECT_EQ(r.Header("User-Agent"), "Orvane (hu.sollberk.Orvane; map pictures of shared places)");
  }
  EXPECT_EQ(maps.compositions(), 1);
  EXPECT_EQ(maps.drawings(), 0);
}

TEST(MapSnapshots, PicturesAreKeptUnderTheirKeyAndTheTilesInTheFileCache) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  TileServer tiles;
  const Location place = Place(47.4979, 19.0402);
  {
    MapSnapshots maps(env, TileOptions(data.path(), tiles));
    Made light = Render(maps, place, Appearance::light);
    ASSERT_TRUE(light.fromTiles);
    EXPECT_EQ(light.writesAtDelivery, 1u);  // encoded and written off the main thread
    const std::string key = snapshotKey(place, 300, kLocationMapHeight, Appearance::light);
    EXPECT_EQ(key, "47.49790,19.04020,300x150,l");
    EXPECT_TRUE(fs::exists(maps.file(key)));
    EXPECT_EQ(maps.cached(key), light.picture);
    const size_t fetched = tiles.requests();
    EXPECT_GT(FilesUnder(maps.tilesFolder()), fetched);  // the tiles and libshumate's index
    // The dark picture is another key and another file, from the cached tiles.
    Made dark = Render(maps, place, Appearance::dark);
    ASSERT_TRUE(dark.fromTiles);
    EXPECT_TRUE(fs::exists(maps.file(snapshotKey(place, 300, kLocationMapHeight, Appearance::dark))));
    EXPECT_EQ(tiles.requests(), fetched);
    EXPECT_NE(PixelAt(dark.picture, 20, 20), PixelAt(light.picture, 20, 20));
  }
  // A later run reads the file (on a thread of its own, not in cached()):
  // nothing is fetched or composed.
  const size_t before = tiles.requests();
  MapSnapshots later(env, TileOptions(data.path(), tiles));
  const std::string key = snapshotKey(place, 300, kLocationMapHeight, Appearance::light);
  EXPECT_FALSE(later.cached(key));
  Made stored = Render(later, place, Appearance::light);
  ASSERT_TRUE(stored.picture);
  EXPECT_TRUE(stored.fromTiles);
  EXPECT_EQ(later.cached(key), stored.picture);
  EXPECT_EQ(tiles.requests(), before);
  EXPECT_EQ(later.compositions(), 0);
}

TEST(MapSnapshots, WithoutTilesTheDrawnPictureShowsAndTheTilesAreTriedAgain) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  struct Case {
    const char* name;
    std::function<void(TileServer&, MapSnapshotsOptions&)> breakIt;
    std::function<void(TileServer&, MapSnapshotsOptions&)> mend;
  };
  const Case cases[] = {
      {"the server fails", [](TileServer& t, MapSnapshotsOptions&) { *t.fail = true; },
       [](TileServer& t, MapSnapshotsOptions&) { *t.fail = false; }},
      {"no server there (offline)",
       [](TileServer&, MapSnapshotsOptions& o) {
         uint16_t port = 0;
         {
           testkit::HTTPServer gone{testkit::HTTPServerOptions{.tls = false}};
           port = gone.Port();
         }
         o.tiles->urlTemplate = "http://127.0.0.1:" + std::to_string(port) + "/{z}/{x}/{y}.png";
         o.fetch.http.allow_address = testkit::OnlyLoopbackPort(port);
       },
       [](TileServer& t, MapSnapshotsOptions& o) {
         o.tiles = t.source();
         o.fetch.http.allow_address = testkit::OnlyLoopbackPort(t.server.Port());
       }},
      {"a tile over the size limit", [](TileServer&, MapSnapshotsOptions& o) { o.fetch.maxTileBytes = 100; },
       [](TileServer&, MapSnapshotsOptions& o) { o.fetch.maxTileBytes = size_t{1} << 20; }},
  };
  const Location place = Place(10.5, -20.25);
  const std::string key = snapshotKey(place, 300, kLocationMapHeight, Appearance::light);
  for (const auto& c : cases) {
    testkit::TempDir data;
    TileServer tiles;
    MapSnapshotsOptions options = TileOptions(data.path(), tiles);
    c.breakIt(tiles, options);
    {
      MapSnapshots maps(env, options);
      Made made = Render(maps, place, Appearance::light);
      ASSERT_TRUE(made.picture) << c.name;  // never a blank card
      EXPECT_FALSE(made.fromTiles) << c.name;
      EXPECT_EQ(maps.drawings(), 1) << c.name;
      EXPECT_FALSE(maps.cached(key)) << c.name;
      EXPECT_FALSE(fs::exists(maps.file(key))) << c.name;
      EXPECT_EQ(maps.fallback(key), made.picture) << c.name;
      // Shown again while still failing: tried again, drawn again.
      Made again = Render(maps, place, Appearance::light);
      EXPECT_FALSE(again.fromTiles) << c.name;
    }
    c.mend(tiles, options);
    MapSnapshots maps(env, options);
    Made mended = Render(maps, place, Appearance::light);
    EXPECT_TRUE(mended.fromTiles) << c.name;
    EXPECT_TRUE(fs::exists(maps.file(key))) << c.name;
    EXPECT_FALSE(maps.fallback(key)) << c.name;
  }
}

TEST(MapSnapshots, TheTimeLimitEndsASlowServer) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  testkit::HTTPServer slow{testkit::HTTPServerOptions{.tls = false}};
  slow.SetHandler([](const testkit::RecordedRequest&) {
    testkit::CannedResponse r = testkit::Reply(200, TilePng(0, 0));
    r.body_delay = std::chrono::seconds(30);
    return r;
  });
  MapSnapshotsOptions o;
  o.dataDirectory = data.path();
  o.tiles = TileSource{slow.URL("/{z}/{x}/{y}.png"), "x", 19};
  o.fetch.http.allow_address = testkit::OnlyLoopbackPort(slow.Port());
  o.fetchTimeout = std::chrono::milliseconds(300);
  MapSnapshots maps(env, o);
  Made made = Render(maps, Place(1, 1), Appearance::light);
  EXPECT_FALSE(made.fromTiles);
  EXPECT_TRUE(made.picture);
  slow.Stop();
}

TEST(MapSnapshots, ATileServerOnAPrivateAddressIsRefusedUnderTheProductionPolicy) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  TileServer tiles;
  MapSnapshots maps(env, TileOptions(data.path(), tiles, /*production=*/true));
  Made made = Render(maps, Place(0, 0), Appearance::light);
  EXPECT_FALSE(made.fromTiles);
  EXPECT_EQ(tiles.requests(), 0u);
  EXPECT_EQ(FilesUnder(maps.folder()), 0u);
}

TEST(MapSnapshots, ClearingEmptiesThePicturesAndTheTilesAndDropsWhatIsUnderWay) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  TileServer tiles;
  MapSnapshots maps(env, TileOptions(data.path(), tiles));
  const Location place = Place(0, 0);
  ASSERT_TRUE(Render(maps, place, Appearance::light).fromTiles);
  const size_t fetched = tiles.requests();
  ASSERT_TRUE(fs::exists(maps.folder()));
  ASSERT_TRUE(fs::exists(maps.tilesFolder()));
  maps.clear();
  ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_FALSE(fs::exists(maps.folder()));
  EXPECT_FALSE(fs::exists(maps.tilesFolder()));
  EXPECT_FALSE(maps.cached(snapshotKey(place, 300, kLocationMapHeight, Appearance::light)));
  // The next picture fetches its tiles again.
  ASSERT_TRUE(Render(maps, place, Appearance::light).fromTiles);
  EXPECT_EQ(tiles.requests(), 2 * fetched);
  // A picture under way when the account logs out is dropped, and nothing is written.
  bool called = false;
  const Location other = Place(30, 30);
  maps.render(snapshotKey(other, 300, 150, Appearance::light), other, 300, 150, Appearance::light,
              [&](const Glib::RefPtr<Gdk::Texture>&, bool) { called = true; });
  maps.clear();
  testkit::Drain();
  ASSERT_TRUE(testkit::RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(maps.pending(), 0u);
  EXPECT_FALSE(fs::exists(maps.folder()));
  EXPECT_FALSE(fs::exists(maps.tilesFolder()));
}

TEST(LocationCardView, APictureOfTilesShowsTheAttributionAndADrawnOneDoesNot) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_FORCE_LIGHT);
  testkit::TempDir data;
  TileServer tiles;
  MapSnapshots maps(env, TileOptions(data.path(), tiles));
  *tiles.fail = true;
  {
    LocationCardView card(Place(10.5, -20.25), 300, maps);
    EXPECT_FALSE(card.mapPicture());  // composed on the worker, not while building
    ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(card.mapPicture()); }));
    ASSERT_NE(card.attributionLabel(), nullptr);
    EXPECT_FALSE(card.attributionLabel()->get_visible());
  }
  *tiles.fail = false;
  LocationCardView card(Place(10.5, -20.25), 300, maps);
  // The drawn picture at once while the tiles are tried again.
  EXPECT_EQ(card.mapPicture(), maps.fallback(card.key()));
  ASSERT_TRUE(RunUntil([&] { return card.attributionLabel()->get_visible(); }));
  EXPECT_EQ(card.attributionLabel()->get_text().raw(), "\u00a9 Test Tiles");
  EXPECT_EQ(card.mapPicture(), maps.cached(card.key()));
  // Known now: the next card shows it, with the attribution, while it is built.
  LocationCardView again(Place(10.5, -20.25), 300, maps);
  EXPECT_EQ(again.mapPicture(), card.mapPicture());
  EXPECT_TRUE(again.attributionLabel()->get_visible());
  // Without a tile source there is no attribution.
  MapSnapshots drawnOnly{env, fs::path()};
  LocationCardView drawn(Place(1, 2), 300, drawnOnly);
  EXPECT_EQ(drawn.attributionLabel(), nullptr);
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
}

// A street map's kind of tile: blocks on a light ground, a park and two roads.
std::string StreetTilePng(int tx, int ty) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kTileSize, kTileSize);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.95, 0.94, 0.91);
  cairo_paint(cr);
  for (int y = 6; y < kTileSize; y += 42) {
    for (int x = 6; x < kTileSize; x += 42) {
      const bool park = (x / 42 + y / 42 + tx + ty) % 7 == 0;
      if (park) {
        cairo_set_source_rgb(cr, 0.78, 0.9, 0.74);
      } else {
        cairo_set_source_rgb(cr, 0.85, 0.82, 0.79);
      }
      cairo_rectangle(cr, x, y, 34, 34);
      cairo_fill(cr);
    }
  }
  cairo_set_source_rgb(cr, 0.98, 0.82, 0.55);
  cairo_set_line_width(cr, 7);
  cairo_move_to(cr, 0, 128 + (ty % 2) * 40);
  cairo_line_to(cr, kTileSize, 90 + (tx % 3) * 30);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.66, 0.8, 0.94);
  cairo_set_line_width(cr, 10);
  cairo_move_to(cr, 200 - (tx % 2) * 60, 0);
  cairo_line_to(cr, 160, kTileSize);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return PngOf(s);
}

// Cards of the same place in light and in dark: two keys, two pictures.
// Saves location-card-light.png and location-card-dark.png in the test's
// temporary folder.
TEST(LocationCardView, LightAndDarkCardsOfTiles) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  testkit::HTTPServer server{testkit::HTTPServerOptions{.tls = false}};
  server.SetHandler([](const testkit::RecordedRequest& r) {
    static const std::regex path(R"(/(\d+)/(\d+)/(\d+)\.png)");
    std::smatch m;
    if (!std::regex_match(r.path, m, path)) return testkit::Reply(404, "no");
    return testkit::Reply(200, StreetTilePng(std::stoi(m[2]), std::stoi(m[3])), {{"Content-Type", "image/png"}});
  });
  MapSnapshotsOptions o;
  o.dataDirectory = data.path();
  o.tiles = TileSource{server.URL("/{z}/{x}/{y}.png"), "\u00a9 OpenStreetMap contributors", 19};
  o.fetch.http.allow_address = testkit::OnlyLoopbackPort(server.Port());
  MapSnapshots maps(env, o);
  Location place = Place(47.4979, 19.0402);
  place.name = "Harbour Market";
  place.address = "12 Quay Street";
  std::vector<std::string> keys;
  for (auto [scheme, name] : {std::pair{ADW_COLOR_SCHEME_FORCE_LIGHT, "light"}, std::pair{ADW_COLOR_SCHEME_FORCE_DARK, "dark"}}) {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), scheme);
    Gtk::Window window;
    auto* card = Gtk::make_managed<LocationCardView>(place, 300, maps);
    card->set_halign(Gtk::Align::CENTER);
    card->set_valign(Gtk::Align::CENTER);
    window.set_child(*card);
    window.set_default_size(340, 240);
    window.present();
    ASSERT_TRUE(RunUntil([&] { return card->attributionLabel()->get_visible(); })) << name;
    keys.push_back(card->key());
    bool drawn = false;
    platform::ui::AfterFrames(window, 3, [&] { drawn = true; });
    ASSERT_TRUE(RunUntil([&] { return drawn; }));
    platform::ui::SaveWindowScreenshot(window, fs::path(::testing::TempDir()) / ("location-card-" + std::string(name) + ".png"));
    window.destroy();
  }
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
  EXPECT_EQ(keys, (std::vector<std::string>{"47.49790,19.04020,300x150,l", "47.49790,19.04020,300x150,d"}));
  EXPECT_NE(maps.cached(keys[0]), maps.cached(keys[1]));
  EXPECT_EQ(maps.compositions(), 2);
}

}  // namespace
}  // namespace app::cells
