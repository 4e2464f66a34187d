// Location cards: texts, keys and geo links as tables (no display); the map
// pictures' two caches and the card's clicks (widget tests, a temporary data
// directory, the main loop turned until the idle drawing has run).
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <fstream>

#include "app/cells/attachment_rules.h"
#include "app/cells/location_card_view.h"
#include "app/cells/map_snapshots.h"
#include "app/images/oversized_picture_test.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

namespace fs = std::filesystem;
using testkit::Drain;
using testkit::RunUntil;

Location Place(std::optional<std::string> name = std::nullopt, std::optional<std::string> address = std::nullopt,
               std::optional<bool> live = std::nullopt) {
  Location l;
  l.latitude = 10.5;
  l.longitude = -20.25;
  l.name = std::move(name);
  l.address = std::move(address);
  l.live = live;
  return l;
}

size_t FilesIn(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".png";
  return n;
}

TEST(LocationRules, TitlesSubtitlesKeysAndGeoLinks) {
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  struct Case {
    const char* name;
    Location place;
    std::string title;
    std::string subtitle;
    std::string geo;
  };
  const Case cases[] = {
      {"empty name, no live flag", Place("", ""), "Shared Location", "10.50000, -20.25000",
       "geo:10.5,-20.25?q=Shared%20Location"},
      {"live without a name: the link still says Shared Location", Place(std::nullopt, std::nullopt, true),
       "Live Location", "10.50000, -20.25000", "geo:10.5,-20.25?q=Shared%20Location"},
      {"live false", Place(std::nullopt, std::nullopt, false), "Shared Location", "10.50000, -20.25000",
       "geo:10.5,-20.25?q=Shared%20Location"},
      {"a name and an address", Place("Caf\u00e9 Nord & Co", "1 Harbour Road"), "Caf\u00e9 Nord & Co",
       "1 Harbour Road", "geo:10.5,-20.25?q=Caf%C3%A9%20Nord%20%26%20Co"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locationTitle(c.place), c.title) << c.name;
    EXPECT_EQ(locationSubtitle(c.place), c.subtitle) << c.name;
    EXPECT_EQ(geoURI(c.place), c.geo) << c.name;
  }
  EXPECT_EQ(snapshotKey(Place(), 300, 150, Appearance::dark), "10.50000,-20.25000,300x150,d");
  EXPECT_EQ(snapshotKey(Place(), 250, 150, Appearance::light), "10.50000,-20.25000,250x150,l");
  EXPECT_EQ(locationCardWidth(420), 300);
  EXPECT_EQ(locationCardWidth(250), 250);
  // File names are 64 hexadecimal digits whatever the key.
  MapSnapshots maps(env, "/data");
  EXPECT_EQ(maps.file("x").filename().string().size(), 64u + 4u);
  EXPECT_EQ(maps.file("x").parent_path(), fs::path("/data/mapsnapshots"));
}

// Forces the light or dark appearance for the length of a test.
struct ForcedAppearance {
  explicit ForcedAppearance(Appearance a) {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), a == Appearance::dark
                                                                            ? ADW_COLOR_SCHEME_FORCE_DARK
                                                                            : ADW_COLOR_SCHEME_FORCE_LIGHT);
  }
  ~ForcedAppearance() { adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT); }
};

TEST(LocationCardView, MapPicturesAreDrawnOncePerKeyAndCached) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  ForcedAppearance light(Appearance::light);
  MapSnapshots maps(env, data.path());
  // Widths: 420 → a 300 card, 250 → 250.
  for (auto [maxWidth, key] : {std::pair{420.0, "10.50000,-20.25000,300x150,l"},
                               std::pair{250.0, "10.50000,-20.25000,250x150,l"}}) {
    LocationCardView card(Place(), maxWidth, maps);
    EXPECT_EQ(card.key(), key);
    EXPECT_FALSE(card.mapPicture());  // drawn on an idle turn, not while building
    ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(card.mapPicture()); })) << key;
    ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));  // written on the files' thread
    EXPECT_TRUE(fs::exists(maps.file(key))) << key;
    int minimum = 0, natural = 0, mb = 0, nb = 0;
    card.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
    EXPECT_EQ(natural, locationCardWidth(maxWidth));
    EXPECT_EQ(card.mapPicture()->get_width(), 2 * natural);  // drawn at twice the size for sharp screens
  }
  EXPECT_EQ(maps.drawings(), 2);
  // A second card with a known key shows the picture at once and draws nothing.
  {
    LocationCardView again(Place("Home"), 300, maps);
    EXPECT_TRUE(again.mapPicture());
    Drain();
    EXPECT_EQ(maps.drawings(), 2);
  }
  // A later run reads the file instead of drawing, off the main thread: not
  // while the card is built.
  {
    MapSnapshots later(env, data.path());
    LocationCardView fromDisk(Place(), 300, later);
    EXPECT_FALSE(fromDisk.mapPicture());
    ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(fromDisk.mapPicture()); }));
    EXPECT_EQ(later.drawings(), 0);
    EXPECT_EQ(later.cached(fromDisk.key()), fromDisk.mapPicture());
  }
  // Two cards built before the drawing share it.
  MapSnapshots fresh(env, data.path() / "other");
  {
    LocationCardView a(Place(), 200, fresh), b(Place(), 200, fresh);
    ASSERT_TRUE(RunUntil([&] { return a.mapPicture() && b.mapPicture(); }));
    EXPECT_EQ(fresh.drawings(), 1);
  }
  // A stored picture stating more pixels than the decoding bound is not taken:
  // the map is drawn again.
  {
    MapSnapshots planted(env, data.path() / "planted");
    const std::string key = "10.50000,-20.25000,300x150,l";
    fs::create_directories(planted.folder());
    std::ofstream(planted.file(key), std::ios::binary) << images::OversizedJpeg();
    EXPECT_FALSE(planted.cached(key));
    LocationCardView card(Place(), 420, planted);
    ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(card.mapPicture()); }));
    EXPECT_EQ(planted.drawings(), 1);
  }
  // The other appearance is another key and another file.
  EXPECT_EQ(FilesIn(maps.folder()), 2u);
  {
    ForcedAppearance dark(Appearance::dark);
    LocationCardView card(Place(), 300, maps);
    EXPECT_EQ(card.key(), "10.50000,-20.25000,300x150,d");
    ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(card.mapPicture()); }));
  }
  ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_EQ(FilesIn(maps.folder()), 3u);
  // Clearing removes the folder; the next card draws and writes again.
  maps.clear();
  ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_FALSE(fs::exists(maps.folder()));
  LocationCardView after(Place(), 300, maps);
  EXPECT_FALSE(after.mapPicture());
  ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(after.mapPicture()); }));
  ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_EQ(FilesIn(maps.folder()), 1u);
}

TEST(LocationCardView, ACardFreedEarlyStillCachesItsPictureUnlessCleared) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  testkit::TempDir data;
  ForcedAppearance light(Appearance::light);
  MapSnapshots maps(env, data.path());
  std::string key;
  {
    LocationCardView card(Place(), 300, maps);
    key = card.key();
  }
  ASSERT_TRUE(RunUntil([&] { return maps.drawings() == 1 && maps.writesUnderWay() == 0; }));
  EXPECT_TRUE(fs::exists(maps.file(key)));
  EXPECT_TRUE(maps.cached(key));
  // Freed, then the account logs out before the drawing: nothing is written.
  maps.clear();
  {
    LocationCardView card(Place(), 280, maps);
  }
  EXPECT_EQ(maps.pending(), 1u);
  maps.clear();
  EXPECT_EQ(maps.pending(), 0u);
  Drain();
  ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_EQ(maps.drawings(), 1);
  EXPECT_FALSE(fs::exists(maps.folder()));
}

// clear() removes the pictures' and the tiles' folders on the files' thread,
// after what was written before and before what is written after: as it
// returns the removal is still to come, and a picture stored meanwhile lands
// in a fresh folder once the old one went.
TEST(LocationCardView, ClearRemovesTheFoldersOnTheFilesThread) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;
  testkit::TempDir data;
  MapSnapshots maps(env, data.path());
  fs::create_directories(maps.folder());
  std::ofstream(maps.folder() / "old.png") << "png";
  fs::create_directories(maps.tilesFolder());
  std::ofstream(maps.tilesFolder() / "tile.png") << "png";
  maps.clear();
  EXPECT_EQ(maps.writesUnderWay(), 1u) << "removed on the main thread";
  maps.store(drawMapPicture(30, 20, Appearance::light), "after");
  ASSERT_TRUE(RunUntil([&] { return maps.writesUnderWay() == 0; }));
  EXPECT_FALSE(fs::exists(maps.tilesFolder()));
  EXPECT_FALSE(fs::exists(maps.folder() / "old.png"));
  EXPECT_TRUE(fs::exists(maps.file("after")));
  EXPECT_EQ(FilesIn(maps.folder()), 1u);
}

TEST(LocationCardView, Clicks) {
  ORVANE_WIDGET_TEST();
  platform::mainloop::LoopEnv env;  // the snapshots' idle drawing
  MapSnapshots maps{env, fs::path()};
  struct Case {
    const char* name;
    Gdk::ModifierType state;
    bool withSelect;
    std::vector<std::string> opened;
    std::vector<Gdk::ModifierType> selects;
  };
  const std::string geo = "geo:10.5,-20.25?q=Pier";
  const Case cases[] = {
      {"a plain click opens the place", kNoModifiers, true, {geo}, {}},
      {"Shift selects", Gdk::ModifierType::SHIFT_MASK, true, {}, {Gdk::ModifierType::SHIFT_MASK}},
      {"Ctrl selects", Gdk::ModifierType::CONTROL_MASK, true, {}, {Gdk::ModifierType::CONTROL_MASK}},
      {"Shift without onSelect does nothing", Gdk::ModifierType::SHIFT_MASK, false, {}, {}},
      {"Alt opens", Gdk::ModifierType::ALT_MASK, true, {geo}, {}},
  };
  for (const auto& c : cases) {
    LocationCardView card(Place("Pier"), 300, maps);
    std::vector<std::string> opened;
    std::vector<Gdk::ModifierType> selects;
    card.openURI = [&](const std::string& uri) { opened.push_back(uri); };
    if (c.withSelect) card.onSelect = [&](Gdk::ModifierType m) { selects.push_back(m); };
    card.click(c.state);
    EXPECT_EQ(opened, c.opened) << c.name;
    EXPECT_EQ(selects, c.selects) << c.name;
    EXPECT_EQ(card.titleLabel()->get_text().raw(), "Pier") << c.name;
    EXPECT_EQ(card.subtitleLabel()->get_text().raw(), "10.50000, -20.25000") << c.name;
  }
  Drain();
}

}  // namespace
}  // namespace app::cells
