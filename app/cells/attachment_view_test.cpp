// Widget tests of attachment tiles and photo decks: structure, loading paths
// and input through the views' input methods; drags are inspected, not dropped.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <atomic>
#include <fstream>
#include <future>

#include "app/bridge/core_bridge.h"
#include "app/bridge/scripted_core.h"
#include "app/cells/attachment_view.h"
#include "app/cells/media_views.h"
#include "app/cells/photo_stack_view.h"
#include "app/images/image_cache.h"
#include "app/store/chat_store.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/mime/registry.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

namespace fs = std::filesystem;
using bridge::ScriptedCore;
using testkit::Drain;
using testkit::RunUntil;
using platform::mainloop::Task;
using Kind = model::Attachment::Kind;
using Texture = Glib::RefPtr<Gdk::Texture>;

// A store over the scripted core on a temporary data directory, a private
// image cache and a folder of pictures inside the data's media folder.
struct TileWorld {
  // Declared first so that it is destroyed last: the store, the bridge and the cache, which work
  // on files in this folder, are gone before it.
  testkit::TempDir data;
  // Borrowed. The bridge receives the owning pointer through its options, so this may be used only
  // until the bridge is reset.
  ScriptedCore* core = nullptr;
  platform::defaults::Defaults defaults;
  store::MemoryHistoryImporter importer;
  platform::mainloop::LoopEnv env;
  std::unique_ptr<bridge::CoreBridge> bridge;
  std::unique_ptr<store::ChatStore> store;
  std::unique_ptr<images::ImageCache> cache;
  fs::path media;

  TileWorld() {
    auto link = std::make_unique<ScriptedCore>();
    // Taken before the move below, which leaves `link` empty.
    core = link.get();
    bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bridge = std::make_unique<bridge::CoreBridge>(env, std::move(bo));
    bridge->start(data.path());
    // The options hold plain pointers to the bridge, the defaults and the importer, all members of
    // this world, so the store has to be destroyed before they are.
    store::ChatStore::Options o;
    o.core = bridge.get();
    o.defaults = &defaults;
    o.importer = &importer;
    o.fileTypes = &platform::mime::SystemRegistry();
    o.standardOutput = [](std::string_view) {};
    store = std::make_unique<store::ChatStore>(env, std::move(o));
    cache = std::make_unique<images::ImageCache>(images::ImageCacheOptions{});
    // Inside the directory the bridge was started with, so files put here count as local files a
    // tile may read, while files in another TempDir do not.
    media = data.path() / "media";
    fs::create_directories(media);
  }
  // The order matters. Work already queued runs first, then the core's requests are answered with
  // an error so that nothing keeps waiting for a reply, and a second drain delivers those errors
  // while the store and bridge still exist. The store goes before the bridge because it was given
  // a pointer to it.
  ~TileWorld() {
    Drain();
    for (const auto& r : core->Requests()) core->RespondError(r.id, "test over");
    Drain();
    store.reset();
    bridge.reset();
  }
  // A PNG of that size in the media folder.
  fs::path Png(const std::string& name, int w = 8, int h = 6) {
    // Three channels of 8 bits without alpha. The fill colour is written as RRGGBBAA, so its last
    // byte has no effect here.
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(p, 0x3366ccff);
    fs::path file = media / name;
    gdk_pixbuf_save(p, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
    return file;
  }
  static Texture Picture(int w = 4, int h = 4) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(p, 0xff0000ff);
    // The new texture comes with a reference that the wrapper takes over, so only the pixbuf has
    // to be released by hand.
    auto t = Glib::wrap(gdk_texture_new_for_pixbuf(p));
    g_object_unref(p);
    return t;
  }
  // Puts `picture` into the cache's memory tier under `key`.
  void Remember(const std::string& key, Texture picture) {
    // The loader returns a finished task, so no file or download is involved. The key must be the
    // one the tile will ask for, such as "m1/a1" for a message's attachment or cache->key(url) for
    // a preview. A failed ASSERT here leaves only this helper, not the test that called it.
    auto load = cache->image(key, [picture] { return Task<Texture>::Ready(picture); });
    ASSERT_TRUE(RunUntil([&] { return load.Done(); }));
    ASSERT_TRUE(cache->memoryImage(key));
  }
  int Downloads() const {
    int n = 0;
    // The comparison counts as 1 or 0, so the sum is the number of download requests the core
    // lists.
    for (const auto& r : core->Requests()) n += r.method == "media.download";
    return n;
  }
  AttachmentServices Services() {
    AttachmentServices s;
    // Only the required service is set. Tests that replace isPlayable or thumbnail do so on the
    // returned copy before they make the tile.
    s.cache = cache.get();
    return s;
  }
};

model::ChatMessage TileMessage() {
  model::ChatMessage m;
  // Together with an attachment's id this forms the cache key: attachment "a1" of this message is
  // "m1/a1".
  m.id = "m1";
  m.threadID = "t1";
  m.timestamp = 1'700'000'000'000;
  return m;
}

model::Attachment Attach(std::string id, Kind kind) {
  model::Attachment a;
  a.id = std::move(id);
  a.kind = kind;
  return a;
}

// The content formats a drag would offer.
struct DragRecorder {
  int drags = 0;
  std::vector<std::string> formats;
  bool hadIcon = false;
  // The returned function keeps a pointer to this recorder, so the recorder must stay alive and in
  // place for as long as a view may start a drag through it.
  DragStarter starter() {
    return [this](GdkContentProvider* content, Glib::RefPtr<Gdk::Paintable> icon) {
      ++drags;
      hadIcon = static_cast<bool>(icon);
      // This call returns a reference of its own, released below. The type and MIME arrays belong
      // to the formats object, so their names are copied into strings before that release.
      GdkContentFormats* f = gdk_content_provider_ref_formats(content);
      gsize n = 0;
      const GType* types = gdk_content_formats_get_gtypes(f, &n);
      for (gsize i = 0; i < n; ++i) formats.push_back(g_type_name(types[i]));
      // `n` is overwritten with the number of MIME types. GObject type names and MIME types end up
      // in one list, so a test can look for either "GdkFileList" or "text/uri-list".
      const char* const* mimes = gdk_content_formats_get_mime_types(f, &n);
      for (gsize i = 0; i < n; ++i) formats.push_back(mimes[i]);
      gdk_content_formats_unref(f);
      // The starter owns the reference it is handed. A real drag would consume it; here it has to
      // be dropped by hand.
      g_object_unref(content);
    };
  }
};

// ---------------------------------------------------------------- tiles

TEST(AttachmentView, StickerHasNoFrameButClicksAndDrags) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  auto a = Attach("s1", Kind::sticker);
  a.localPath = w.Png("sticker.png").string();
  AttachmentView sticker(a, TileMessage(), 280, *w.store, w.Services());
  // The attachment states no pixel size and the picture is 8 by 6, yet the tile is 140 by 140,
  // well below the 280 it is allowed.
  EXPECT_EQ(sticker.tileSize(), (TileSize{140, 140}));
  EXPECT_FALSE(sticker.hasPressFeedback());
  ASSERT_TRUE(sticker.imageView());
  EXPECT_EQ(sticker.imageView()->get_content_fit(), Gtk::ContentFit::CONTAIN);
  int opened = 0;
  sticker.onOpen = [&] { ++opened; };
  sticker.pointerPressed(5, 5, kNoModifiers);
  EXPECT_FALSE(sticker.pressed() && sticker.hasPressFeedback());
  sticker.pointerReleased();
  EXPECT_EQ(opened, 1);
  DragRecorder drag;
  sticker.startDrag = drag.starter();
  sticker.pointerPressed(5, 5, kNoModifiers);
  // From x = 5 to x = 30 is 25 px, past the 4 px limit, so the press becomes a drag. The release
  // that follows must not open as well, which is why `opened` is still 1 below.
  sticker.pointerMoved(30, 5);
  sticker.pointerReleased();
  EXPECT_EQ(drag.drags, 1);
  EXPECT_EQ(opened, 1);

  AttachmentView photo(Attach("p1", Kind::image), TileMessage(), 280, *w.store, w.Services());
  EXPECT_TRUE(photo.hasPressFeedback());
  // An ordinary picture fills its tile, whereas a sticker is fitted inside so that none of it is
  // cut or stretched.
  EXPECT_EQ(photo.imageView()->get_content_fit(), Gtk::ContentFit::FILL);
}

TEST(AttachmentView, RowTextsAndIcons) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  auto link = Attach("l1", Kind::link);
  // With neither title nor address the row falls back to a fixed word and hides its second line
  // instead of leaving it empty.
  AttachmentView bare(link, TileMessage(), 280, *w.store, w.Services());
  ASSERT_TRUE(bare.isRow());
  EXPECT_EQ(bare.titleLabel()->get_text(), "Link");
  EXPECT_FALSE(bare.subtitleLabel()->get_visible());
  EXPECT_FALSE(bare.imageView());

  // No host can be taken from this text, so the text itself becomes the title and the second line
  // stays hidden.
  link.url = "::no url::";
  AttachmentView unparsable(link, TileMessage(), 280, *w.store, w.Services());
  EXPECT_EQ(unparsable.titleLabel()->get_text(), "::no url::");
  EXPECT_FALSE(unparsable.subtitleLabel()->get_visible());

  link.url = "https://www.example.org/page";
  link.title = "A page";
  AttachmentView full(link, TileMessage(), 280, *w.store, w.Services());
  EXPECT_EQ(full.subtitleLabel()->get_text(), "www.example.org");
  EXPECT_TRUE(full.subtitleLabel()->get_visible());
  EXPECT_EQ(full.titleLabel()->get_ellipsize(), Pango::EllipsizeMode::MIDDLE);

  AttachmentView file(Attach("f1", Kind::file), TileMessage(), 280, *w.store, w.Services());
  EXPECT_EQ(file.titleLabel()->get_text(), "File");
  // The returned icon is borrowed from the image and must not be released. An attachment with
  // neither file name nor type gets the generic icon, looked up among all the names of the themed
  // icon because it may list several.
  GIcon* icon = gtk_image_get_gicon(file.icon()->gobj());
  ASSERT_TRUE(icon && G_IS_THEMED_ICON(icon));
  std::vector<std::string> names;
  for (const char* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); *n; ++n) names.push_back(*n);
  EXPECT_NE(std::find(names.begin(), names.end(), "application-octet-stream"), names.end());

  // A long title never widens the row beyond its limit; files are at least 38 high.
  auto longFile = Attach("f2", Kind::file);
  longFile.filename = std::string(300, 'x') + ".pdf";
  AttachmentView wide(longFile, TileMessage(), 200, *w.store, w.Services());
  int min = 0, nat = 0, mb = 0, nb = 0;
  // The for-size of -1 asks for the width without a given height. The title of 304 characters
  // would need far more than 200 px, so a natural width of exactly 200 shows that the limit, not
  // the text, decides.
  wide.measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, mb, nb);
  EXPECT_EQ(nat, 200);
  wide.measure(Gtk::Orientation::VERTICAL, 200, min, nat, mb, nb);
  EXPECT_GE(min, 38);
}

TEST(AttachmentView, PressSequences) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  struct Case {
    const char* name;
    Gdk::ModifierType state;
    double dx;
    // How often each callback must run for the whole press, move and release. In each case exactly
    // one of the three is 1, since a press ends as an open, a selection or a drag.
    int opens, selects, drags;
  };
  // A modifier held at the press settles the outcome: even 120 px of movement selects once and
  // never drags. Without one the distance decides, and the limit itself still counts as a click: 4
  // is not more than 4, so it opens, while 4.5 drags.
  const Case cases[] = {
      {"Ctrl down, long drag, up", Gdk::ModifierType::CONTROL_MASK, 120, 0, 1, 0},
      {"exactly 4 px", kNoModifiers, 4, 1, 0, 0},
      {"just over 4 px", kNoModifiers, 4.5, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // A new tile for each case, so no press state carries over from the one before.
    AttachmentView tile(Attach("p1", Kind::image), TileMessage(), 280, *w.store, w.Services());
    DragRecorder drag;
    tile.startDrag = drag.starter();
    int opens = 0;
    std::vector<Gdk::ModifierType> selects;
    tile.onOpen = [&] { ++opens; };
    tile.onSelect = [&](Gdk::ModifierType m) { selects.push_back(m); };
    tile.pointerPressed(20, 20, c.state);
    EXPECT_TRUE(tile.pressed()) << c.name;
    // The pointer moves along x only, so the distance from the press point is exactly dx.
    tile.pointerMoved(20 + c.dx, 20);
    tile.pointerReleased();
    EXPECT_FALSE(tile.pressed()) << c.name;
    EXPECT_EQ(opens, c.opens) << c.name;
    ASSERT_EQ(selects.size(), static_cast<size_t>(c.selects)) << c.name;
    if (c.selects) {
      EXPECT_EQ(selects[0], Gdk::ModifierType::CONTROL_MASK) << c.name;
    }
    EXPECT_EQ(drag.drags, c.drags) << c.name;
    if (c.drags) {
      // This attachment has neither a local file nor a picture in the cache, and the drag still
      // carries an icon and offers a URI list.
      EXPECT_TRUE(drag.hadIcon);
      EXPECT_NE(std::find(drag.formats.begin(), drag.formats.end(), "text/uri-list"), drag.formats.end());
    }
  }
}

TEST(AttachmentView, PictureLoadPaths) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  auto msg = TileMessage();
  // A memory hit shows at once and downloads nothing.
  auto cached = Attach("a1", Kind::image);
  // Must come before the tile is made: the check below runs no main loop in between, so the
  // picture has to be found during construction.
  w.Remember("m1/a1", TileWorld::Picture());
  AttachmentView hit(cached, msg, 280, *w.store, w.Services());
  EXPECT_TRUE(hit.image());
  // A local file inside the data folders is not read while the tile is made:
  // the tile shows its placeholder, then the picture read on the load
  // threads, which stays out of the cache.
  auto local = Attach("a2", Kind::image);
  local.localPath = w.Png("local.png").string();
  AttachmentView fromDisk(local, msg, 280, *w.store, w.Services());
  EXPECT_FALSE(fromDisk.image());
  ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(fromDisk.image()); }));
  // The width of 8 is the default of Png, which tells this file from the 4 px picture remembered
  // above.
  EXPECT_EQ(fromDisk.image()->get_width(), 8);
  EXPECT_FALSE(w.cache->memoryImage("m1/a2"));
  EXPECT_EQ(w.Downloads(), 0);
  // A local file outside them is not read: the tile downloads instead.
  testkit::TempDir elsewhere;
  auto outside = Attach("a3", Kind::image);
  GdkPixbuf* small = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  gdk_pixbuf_fill(small, 0);
  gdk_pixbuf_save(small, (elsewhere.path() / "x.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(small);
  outside.localPath = (elsewhere.path() / "x.png").string();
  w.core->On("media.download",
             [](const ScriptedCore::Sent&) -> platform::Result<std::string> { return platform::Fail("gone"); });
  AttachmentView failed(outside, msg, 280, *w.store, w.Services());
  EXPECT_FALSE(failed.image());
  // Waiting for the request alone would be too early, because its failure might not have come back
  // yet. Once no load is under way and the queue is drained, an empty image means that the tile
  // has handled the failure.
  ASSERT_TRUE(RunUntil([&] { return w.Downloads() == 1 && w.cache->loadsUnderWay() == 0; }));
  Drain();
  EXPECT_FALSE(failed.image());  // the placeholder stays
  // A download that works lands in the tile and in memory.
  w.core->On("media.download", [&](const ScriptedCore::Sent&) -> platform::Result<std::string> {
    return R"({"path":")" + w.Png("downloaded.png", 3, 3).string() + R"("})";
  });
  AttachmentView downloaded(Attach("a4", Kind::image), msg, 280, *w.store, w.Services());
  ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(downloaded.image()); }));
  // Unlike the local file "m1/a2" above, a downloaded picture is kept in memory under its message
  // and attachment ids.
  EXPECT_TRUE(w.cache->memoryImage("m1/a4"));
}

TEST(AttachmentView, GifPlaysOrFallsBackToThePicture) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  // A 1 × 1 GIF.
  const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  fs::path file = w.media / "loop.gif";
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // any tile looks for them.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
  auto a = Attach("g1", Kind::gif);
  a.localPath = file.string();
  for (bool playable : {true, false}) {
    auto services = w.Services();
    // Declared before the tile because the probe writes to it by reference, and the tile,
    // destroyed first, may call the probe as long as it lives.
    std::vector<fs::path> probed;
    services.isPlayable = [&probed, playable](fs::path f) {
      probed.push_back(f);
      return Task<bool>::Ready(playable);
    };
    AttachmentView tile(a, TileMessage(), 280, *w.store, services);
    // The probe happens after construction, so the loop has to run. Its answer is a task that is
    // already finished, so the playing view is expected below without another wait.
    ASSERT_TRUE(RunUntil([&] { return !probed.empty(); })) << playable;
    EXPECT_EQ(probed[0], file);
    if (playable) {
      ASSERT_TRUE(tile.gifView());
      EXPECT_TRUE(tile.gifView()->get_parent());
      EXPECT_TRUE(tile.gifView()->stream()->get_muted());
      EXPECT_TRUE(tile.gifView()->stream()->get_loop());
    } else {
      // The still is read on the load threads.
      EXPECT_FALSE(tile.gifView());
      // The picture view exists as soon as the probe has said no; only its content arrives later,
      // hence the wait on the paintable and not on the view.
      ASSERT_TRUE(tile.imageView());
      EXPECT_TRUE(RunUntil([&] { return static_cast<bool>(tile.imageView()->get_paintable()); }));
    }
  }
  // A failed download leaves the placeholder and asks nothing about playing.
  w.core->On("media.download",
             [](const ScriptedCore::Sent&) -> platform::Result<std::string> { return platform::Fail("gone"); });
  auto services = w.Services();
  int probes = 0;
  services.isPlayable = [&probes](fs::path) {
    ++probes;
    return Task<bool>::Ready(true);
  };
  AttachmentView missing(Attach("g2", Kind::gif), TileMessage(), 280, *w.store, services);
  // The request shows that the download was tried, and the drain delivers its failure. Only then
  // do zero probes mean that playing was never considered.
  ASSERT_TRUE(RunUntil([&] { return w.Downloads() == 1; }));
  Drain();
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(missing.gifView());
  // A GIF tile makes its picture view only when it has a file to show, so with none there is
  // neither a video nor a picture view.
  EXPECT_FALSE(missing.imageView());
}

TEST(AttachmentView, MediaBackendRefusesANonVideo) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir;
  // The name ends in .gif but the content is text, so a probe that went by the extension would
  // wrongly accept it. This test calls the real mediaPlayable, not a replacement.
  fs::path file = dir.path() / "text.gif";
  std::ofstream(file) << "plain text, no frames";
  auto probe = mediaPlayable(file);
  ASSERT_TRUE(RunUntil([&] { return probe.Done(); }));
  EXPECT_FALSE(probe.Get());
}

TEST(AttachmentView, VideoPreviews) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  const std::string url = "https://media.example.test/preview.jpg";
  // A preview is stored under the key derived from its address, not under the message and
  // attachment ids. The widths tell the sources apart: 5 is the preview, 7 the local thumbnail.
  w.Remember(w.cache->key(url), TileWorld::Picture(5, 5));
  fs::path localVideo = w.media / "clip.mp4";
  std::ofstream(localVideo) << "video bytes";
  auto services = w.Services();
  std::vector<fs::path> thumbnailsAsked;
  services.thumbnail = [&](const fs::path& f) {
    thumbnailsAsked.push_back(f);
    return TileWorld::Picture(7, 7);
  };
  auto withPreview = Attach("v1", Kind::video);
  withPreview.previewURL = url;
  AttachmentView cached(withPreview, TileMessage(), 280, *w.store, services);
  EXPECT_TRUE(cached.hasPlayBadge());
  // The badge is an image named "Play" for assistive technologies.
  auto named = [](GtkWidget* w, const char* label) {
    // GTK returns null when the property has the expected value and otherwise a newly allocated
    // description of the difference, which has to be freed.
    char* problem = gtk_test_accessible_check_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, label);
    g_free(problem);
    return problem == nullptr;
  };
  int namedPlay = 0;
  for (auto* child = cached.get_first_child(); child; child = child->get_next_sibling()) {
    GtkWidget* w = GTK_WIDGET(child->gobj());
    // The second name check guards the first: it shows that the helper can also say no, so a check
    // that accepted every label would not pass.
    if (gtk_test_accessible_has_role(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_ROLE_IMG) && named(w, "Play") &&
        !named(w, "something else")) {
      ++namedPlay;
    }
  }
  EXPECT_EQ(namedPlay, 1);
  ASSERT_TRUE(cached.image());
  EXPECT_EQ(cached.image()->get_width(), 5);

  auto localOnly = Attach("v2", Kind::video);
  localOnly.localPath = localVideo.string();
  // The thumbnail is read on the load threads, not while the tile is made.
  AttachmentView thumb(localOnly, TileMessage(), 280, *w.store, services);
  EXPECT_FALSE(thumb.image());
  ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(thumb.image()); }));
  EXPECT_EQ(thumb.image()->get_width(), 7);
  // Exactly one request, for this file. The tile before it had its preview in memory and did not
  // ask for a thumbnail.
  EXPECT_EQ(thumbnailsAsked, std::vector<fs::path>{localVideo});

  auto neither = Attach("v3", Kind::video);
  // An address that cannot be used and no local file leave nothing to show. The badge does not
  // depend on a picture, and the thumbnail service is not asked, so the count stays at 1.
  neither.previewURL = "::bad::";
  AttachmentView bare(neither, TileMessage(), 280, *w.store, services);
  EXPECT_TRUE(bare.hasPlayBadge());
  EXPECT_FALSE(bare.image());
  EXPECT_EQ(thumbnailsAsked.size(), 1u);
}

TEST(AttachmentView, FileRowShowsItsIconUntilTheThumbnailIsRead) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  fs::path doc = w.media / "report.pdf";
  std::ofstream(doc) << "%PDF";
  auto services = w.Services();
  // Atomic because the thumbnail service runs on a load thread while the test reads the count on
  // the main thread.
  std::atomic<int> asked{0};
  services.thumbnail = [&asked](const fs::path&) {
    ++asked;
    return TileWorld::Picture(9, 9);
  };
  auto a = Attach("f1", Kind::file);
  a.localPath = doc.string();
  AttachmentView row(a, TileMessage(), 280, *w.store, services);
  // No main loop has run since the tile was made, so this is the state before any thumbnail could
  // arrive. The storage type then changes to PAINTABLE when the picture replaces the icon.
  EXPECT_EQ(row.icon()->get_storage_type(), Gtk::Image::Type::GICON);  // the file type's icon
  ASSERT_TRUE(RunUntil([&] { return row.icon()->get_storage_type() == Gtk::Image::Type::PAINTABLE; }));
  EXPECT_EQ(asked.load(), 1);
}

// Whether a tile's local file is here and inside the data folders is found
// on the load threads as the file is read, not while the tile is made: with
// the one load thread held until after the tiles are made, a file written
// meanwhile is found, and a path that has meanwhile become a link leading
// out of the folders is not read.
TEST(AttachmentView, LocalFilesAreCheckedOnTheLoadThreads) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  images::ImageCacheOptions oneThread;
  oneThread.workerThreads = 1;
  // The cache is replaced before Services() is called below, because the services hold a plain
  // pointer to the current one.
  w.cache = std::make_unique<images::ImageCache>(oneThread);
  std::promise<void> open;
  // Shared because the job captures it by value, and a plain future cannot be copied.
  auto opened = open.get_future().share();
  // This job occupies the only load thread until the promise is set, so the reads asked for by the
  // tiles below have to queue behind it.
  auto held = w.cache->readOffMain([opened] {
    opened.wait();
    return Texture();
  });
  auto services = w.Services();
  std::atomic<int> asked{0};
  services.thumbnail = [&asked](const fs::path&) {
    ++asked;
    return TileWorld::Picture(9, 9);
  };
  w.core->On("media.download",
             [](const ScriptedCore::Sent&) -> platform::Result<std::string> { return platform::Fail("gone"); });

  auto doc = Attach("f1", Kind::file);
  // Nothing exists at this path yet. A check made during construction would find no file and the
  // row would keep its icon for good.
  doc.localPath = (w.media / "later.pdf").string();
  AttachmentView row(doc, TileMessage(), 280, *w.store, services);
  auto picture = Attach("p1", Kind::image);
  picture.localPath = (w.media / "out.png").string();
  AttachmentView tile(picture, TileMessage(), 280, *w.store, services);
  // A picture downloaded before, whose file is back by the time it is looked for.
  auto again = Attach("p2", Kind::image);
  // The store's record of finished downloads joins the two ids with "|", unlike the "/" of the
  // cache keys. The attachment itself names no local path, so this record is the only way to the
  // file.
  w.store->downloadedFiles[TileMessage().id + "|p2"] = w.media / "again.png";
  AttachmentView downloaded(again, TileMessage(), 280, *w.store, services);

  std::ofstream(w.media / "later.pdf") << "%PDF";
  testkit::TempDir elsewhere;
  GdkPixbuf* outside = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  gdk_pixbuf_fill(outside, 0);
  gdk_pixbuf_save(outside, (elsewhere.path() / "secret.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(outside);
  // The link's own path lies inside the media folder, so comparing paths as text would accept it.
  // Only resolving the link shows that it leads outside.
  fs::create_symlink(elsewhere.path() / "secret.png", w.media / "out.png");
  w.Png("again.png", 5, 5);
  // All the files and the link must be in place before this line, since the waiting reads may
  // start at once.
  open.set_value();

  ASSERT_TRUE(RunUntil([&] { return row.icon()->get_storage_type() == Gtk::Image::Type::PAINTABLE; }));
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(downloaded.image()); }));
  EXPECT_EQ(downloaded.image()->get_width(), 5);
  // The link is not followed: the tile downloads instead, which fails here
  // (the one download asked for).
  ASSERT_TRUE(RunUntil([&] { return w.Downloads() == 1 && w.cache->loadsUnderWay() == 0; }));
  Drain();
  EXPECT_FALSE(tile.image());
  ASSERT_TRUE(RunUntil([&] { return held.Done(); }));
}

TEST(AttachmentView, ThumbnailFromTheDesktopCache) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir;
  fs::path file = dir.path() / "report.pdf";
  std::ofstream(file) << "%PDF";
  EXPECT_FALSE(cachedThumbnail(file));
  // Desktop thumbnails are named after the MD5 sum of the file's URI, so the test builds the same
  // URI and hash to place a picture where GIO looks for it.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  gchar* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri, -1);
  fs::path folder = fs::path(g_get_user_cache_dir()) / "thumbnails" / "normal";
  fs::create_directories(folder);
  fs::path thumb = folder / (std::string(md5) + ".png");
  g_free(md5);
  g_free(uri);
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 12, 9);
  gdk_pixbuf_fill(p, 0);
  gdk_pixbuf_save(p, thumb.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  auto texture = cachedThumbnail(file);
  // Removed before the assertion, which would leave the test on failure and so leave the file
  // behind in the user's thumbnail folder.
  fs::remove(thumb);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->get_width(), 12);
}

// ---------------------------------------------------------------- decks

std::vector<model::Attachment> Cards(int n, Kind kind = Kind::image) {
  std::vector<model::Attachment> out;
  for (int i = 0; i < n; ++i) {
    auto a = Attach("c" + std::to_string(i), kind);
    // A ratio of 4:3 and far larger than any deck in these tests, so the width limit decides the
    // card's size.
    a.width = 4000;
    a.height = 3000;
    out.push_back(a);
  }
  return out;
}

// The final true marks a touchpad step; wheel steps pass false. A positive dx moves the front card
// left, so a swipe of 30 gives an offset of -30.
DeckScrollStep Swipe(DeckScrollStep::Phase phase, double dx, double dy = 0) { return {phase, dx, dy, true}; }

TEST(PhotoDeck, StackLabelAndSizes) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  auto list = Cards(3);
  // One video among the pictures changes the label from photos to items. The deck of two pictures
  // below keeps "2 Photos".
  list[1].kind = Kind::video;
  PhotoStackView own(list, TileMessage(), true, 500, *w.store, *w.cache);
  EXPECT_EQ(own.title(), "3 Items");
  EXPECT_EQ(own.label().get_halign(), Gtk::Align::END);
  EXPECT_EQ(own.deck().cardSize(), (TileSize{400, 300}));
  int min = 0, nat = 0, mb = 0, nb = 0;
  own.deck().measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, mb, nb);
  // The deck is larger than its 400 by 300 card, by 52 px in width and 16 px in height, which
  // leaves room for the cards behind the front one.
  EXPECT_EQ(nat, 452);
  own.deck().measure(Gtk::Orientation::VERTICAL, -1, min, nat, mb, nb);
  EXPECT_EQ(nat, 316);
  std::vector<std::string> opened;
  own.onOpen = [&](const model::Attachment& a) { opened.push_back(a.id); };
  g_signal_emit_by_name(own.label().gobj(), "clicked");
  EXPECT_EQ(opened, std::vector<std::string>{"c0"});
  PhotoStackView theirs(Cards(2), TileMessage(), false, 500, *w.store, *w.cache);
  EXPECT_EQ(theirs.title(), "2 Photos");
  EXPECT_EQ(theirs.label().get_halign(), Gtk::Align::START);
}

TEST(PhotoDeck, GesturesOnAnUnmappedDeck) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  using P = DeckScrollStep::Phase;
  struct Case {
    const char* name;
    int startAt;
    std::vector<DeckScrollStep> steps;
    std::vector<bool> taken;
    // The offset just before the last step. It has to be read there because the last step ends the
    // gesture and puts the offset back to 0.
    double offsetBeforeEnd;
    int current;
  };
  // With no card in the pull's direction only a quarter counts: -40 and -20 make a pull of 60,
  // shown as 15. Otherwise the offset follows in full, and the release flips from 50 px on, so 30
  // + 19 = 49 springs back and 30 + 20 = 50 flips. The first step with movement gives the whole
  // gesture to the deck or the chat.
  const Case cases[] = {
      {"pull right at the first card moves a quarter and springs back",
       0, {Swipe(P::began, -40), Swipe(P::changed, -20), Swipe(P::ended, 0)}, {true, true, true}, 15, 0},
      {"pull left at the last card moves a quarter",
       2, {Swipe(P::began, 40), Swipe(P::ended, 0)}, {true, true}, -10, 2},
      {"release at -49 springs back", 0, {Swipe(P::began, 30), Swipe(P::changed, 19), Swipe(P::ended, 0)},
       {true, true, true}, -49, 0},
      {"release at -50 flips forward", 0, {Swipe(P::began, 30), Swipe(P::changed, 20), Swipe(P::ended, 0)},
       {true, true, true}, -50, 1},
      {"release at +50 flips back", 1, {Swipe(P::began, -50), Swipe(P::ended, 0)}, {true, true}, 50, 0},
      {"vertical scroll and its stop go to the chat", 0,
       {Swipe(P::began, 1, 20), Swipe(P::changed, 30, 40), Swipe(P::ended, 0, 0)}, {false, false, false}, 0, 0},
      {"a stop with no movement goes to the chat", 0, {Swipe(P::ended, 0, 0)}, {false}, 0, 0},
      {"the first movement decides, later vertical ones stay the deck's", 0,
       {Swipe(P::began, 0, 0), Swipe(P::changed, 30, 1), Swipe(P::changed, 0, 80), Swipe(P::ended, 0)},
       {false, true, true, true}, -30, 0},
  };
  for (const auto& c : cases) {
    PhotoDeckView deck(Cards(3), TileMessage(), 500, *w.store, *w.cache);
    // On a deck that is not mapped a flip settles at once, so the starting card is reached without
    // running the main loop.
    for (int i = 0; i < c.startAt; ++i) deck.flip(true);
    ASSERT_EQ(deck.current(), c.startAt) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (i + 1 == c.steps.size()) {
        EXPECT_DOUBLE_EQ(deck.offset(), c.offsetBeforeEnd) << c.name;
      }
      EXPECT_EQ(deck.handleScroll(c.steps[i]), c.taken[i]) << c.name << " step " << i;
    }
    EXPECT_EQ(deck.current(), c.current) << c.name;
    EXPECT_EQ(deck.offset(), 0) << c.name;
    EXPECT_EQ(deck.gesture(), PhotoDeckView::Gesture::none) << c.name;
    EXPECT_FALSE(deck.animating()) << c.name;
    // Every card rests at its place.
    for (int i : deck.liveCards()) {
      EXPECT_EQ(deck.shownPlacement(i), placeCard(i, deck.current(), 0, deck.cardSize())) << c.name << " card " << i;
    }
  }
  // While a gesture is under way the front card follows it at once.
  PhotoDeckView deck(Cards(3), TileMessage(), 500, *w.store, *w.cache);
  deck.handleScroll(Swipe(P::began, 12));
  // The front card rests with its x at 226, half the deck's width of 452, and follows the swipe
  // without a delay.
  EXPECT_DOUBLE_EQ(deck.shownPlacement(0)->x, 226 - 12);
  // A wheel step flips one card per horizontal step; vertical steps go to the chat.
  EXPECT_TRUE(deck.handleScroll({P::changed, 1, 0, false}));
  EXPECT_EQ(deck.current(), 1);
  EXPECT_FALSE(deck.handleScroll({P::changed, 0, 1, false}));
  EXPECT_TRUE(deck.handleScroll({P::changed, -1, 0, false}));
  EXPECT_EQ(deck.current(), 0);
  // The step is still reported as taken, so the chat does not scroll when the deck is at its first
  // card.
  EXPECT_TRUE(deck.handleScroll({P::changed, -1, 0, false}));  // no previous card: nothing happens
  EXPECT_EQ(deck.current(), 0);
}

struct ShownDeck {
  Gtk::Window window;
  PhotoDeckView* deck;
  ShownDeck(TileWorld& w, int n) {
    // A managed widget belongs to its parent, so the window owns the deck and `deck` is valid only
    // while the window lives. The world must outlive both.
    deck = Gtk::make_managed<PhotoDeckView>(Cards(n), TileMessage(), 500, *w.store, *w.cache);
    window.set_child(*deck);
    window.present();
  }
  // Presenting the window does not map it at once. Tests of animation wait for this, because an
  // unmapped deck flips without animating.
  bool Mapped() { return RunUntil([&] { return deck->get_mapped(); }); }
};

TEST(PhotoDeck, FlipsAnimateAndDropWheelStepsMeanwhile) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  using P = DeckScrollStep::Phase;
  {
    ShownDeck shown(w, 4);
    ASSERT_TRUE(shown.Mapped());
    PhotoDeckView& deck = *shown.deck;
    EXPECT_TRUE(deck.handleScroll({P::changed, 1, 0, false}));
    EXPECT_TRUE(deck.animating());
    EXPECT_EQ(deck.current(), 0);  // the front card slides out first
    // Taken but without effect: the deck ends at card 1 below, not at card 2.
    EXPECT_TRUE(deck.handleScroll({P::changed, 1, 0, false}));  // dropped
    // A touchpad gesture that begins during a flip is the chat's.
    EXPECT_FALSE(deck.handleScroll(Swipe(P::began, 30)));
    // The end of a gesture follows its beginning. As the chat received the start, it must receive
    // the stop too, even though the deck is idle again later.
    EXPECT_FALSE(deck.handleScroll(Swipe(P::ended, 0)));
    // A press during a flip is ignored.
    int opens = 0;
    deck.onOpen = [&](const model::Attachment&) { ++opens; };
    deck.pointerPressed(100, 100, kNoModifiers);
    deck.pointerReleased();
    EXPECT_EQ(opens, 0);
    ASSERT_TRUE(RunUntil([&] { return !deck.animating(); }));
    EXPECT_EQ(deck.current(), 1);
  }
  {
    // A release at -50 slides the card out before it settles; one beyond -(W + 16) settles at once.
    ShownDeck shown(w, 4);
    ASSERT_TRUE(shown.Mapped());
    PhotoDeckView& deck = *shown.deck;
    deck.handleScroll(Swipe(P::began, 50));
    deck.handleScroll(Swipe(P::ended, 0));
    EXPECT_EQ(deck.current(), 0);
    EXPECT_TRUE(deck.animating());
    ASSERT_TRUE(RunUntil([&] { return !deck.animating(); }));
    EXPECT_EQ(deck.current(), 1);
    // For a card 400 px wide this is 416, at which the front card has already left the deck. There
    // is nothing left to slide out, so the current card changes in the same call.
    const double far = deck.cardSize().width + 16;
    deck.handleScroll(Swipe(P::began, far));
    deck.handleScroll(Swipe(P::ended, 0));
    EXPECT_EQ(deck.current(), 2);
    ASSERT_TRUE(RunUntil([&] { return !deck.animating(); }));
    // A release at -49 springs back.
    deck.handleScroll(Swipe(P::began, 49));
    deck.handleScroll(Swipe(P::ended, 0));
    // Springing back does not count as animating, so the deck can take the next flip or press
    // right away.
    EXPECT_FALSE(deck.animating());
    EXPECT_EQ(deck.current(), 2);
    EXPECT_EQ(deck.offset(), 0);
  }
}

TEST(PhotoDeck, ClicksSelectionAndDrag) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  struct Case {
    const char* name;
    Gdk::ModifierType state;
    double dx;
    std::vector<std::string> opened;
    int selects, drags;
  };
  const auto none = kNoModifiers;
  const Case cases[] = {
      {"click opens the front card", none, 0, {"c1"}, 0, 0},
      {"4 px is still a click", none, 4, {"c1"}, 0, 0},
      {"Ctrl click selects", Gdk::ModifierType::CONTROL_MASK, 0, {}, 1, 0},
      {"Shift click selects", Gdk::ModifierType::SHIFT_MASK, 0, {}, 1, 0},
      {"Ctrl drag does not drag", Gdk::ModifierType::CONTROL_MASK, 80, {}, 1, 0},
      {"plain drag drags the front card", none, 10, {}, 0, 1},
  };
  for (const auto& c : cases) {
    PhotoDeckView deck(Cards(3), TileMessage(), 500, *w.store, *w.cache);
    // Brings card "c1" to the front, so a deck that always opened its first card would fail.
    deck.flip(true);
    DragRecorder drag;
    deck.startDrag = drag.starter();
    std::vector<std::string> opened;
    std::vector<Gdk::ModifierType> selects;
    deck.onOpen = [&](const model::Attachment& a) { opened.push_back(a.id); };
    deck.onSelect = [&](Gdk::ModifierType m) { selects.push_back(m); };
    deck.pointerPressed(100, 100, c.state);
    EXPECT_TRUE(deck.pressed()) << c.name;
    deck.pointerMoved(100 + c.dx, 100);
    deck.pointerReleased();
    EXPECT_FALSE(deck.pressed()) << c.name;
    EXPECT_EQ(opened, c.opened) << c.name;
    ASSERT_EQ(selects.size(), static_cast<size_t>(c.selects)) << c.name;
    if (c.selects) {
      // Compared after pressModifiers, the same reduction to the modifiers that matter for a
      // press, instead of with the raw state.
      EXPECT_EQ(selects[0], pressModifiers(c.state)) << c.name;
    }
    EXPECT_EQ(drag.drags, c.drags) << c.name;
    if (c.drags) {
      EXPECT_TRUE(drag.hadIcon);
      EXPECT_NE(std::find(drag.formats.begin(), drag.formats.end(), "GdkFileList"), drag.formats.end());
    }
  }
}

TEST(PhotoDeck, LiveWindowPicturesAndAppearance) {
  ORVANE_WIDGET_TEST();
  TileWorld w;
  auto list = Cards(10);
  // The first ten cards get different sources: "c0" a local file, "c2" a picture in memory, index
  // 8 a video with id "v", and the rest nothing but a download.
  list[0].localPath = w.Png("first.png", 10, 10).string();
  w.Remember("m1/c2", TileWorld::Picture(6, 6));
  auto video = Attach("v", Kind::video);
  list[8] = video;
  PhotoDeckView deck(list, TileMessage(), 500, *w.store, *w.cache);
  // Cards are kept up to six places from the current one, cut off at the ends of the list: 0 to 6
  // at card 0, and 7 - 6 = 1 up to the last index 9 at card 7.
  EXPECT_EQ(deck.liveCards(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // The memory hit shows at once, the local file once read on the load
  // threads (never while the card is made), the others download.
  EXPECT_TRUE(deck.image("c2"));
  EXPECT_FALSE(deck.image("c0"));
  ASSERT_TRUE(RunUntil([&] { return static_cast<bool>(deck.image("c0")); }));
  EXPECT_EQ(deck.image("c0")->get_width(), 10);
  EXPECT_FALSE(deck.image("c1"));
  // The video is at index 8, outside the live range 0 to 6, so it has no card yet. An id that is
  // not in the list gives no picture either.
  EXPECT_FALSE(deck.image("v"));
  EXPECT_FALSE(deck.image("unknown"));
  for (int i = 0; i < 7; ++i) deck.flip(true);
  EXPECT_EQ(deck.current(), 7);
  EXPECT_EQ(deck.liveCards(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(deck.image("c0"));  // its card and picture are gone (the file is not in memory)
  EXPECT_TRUE(deck.image("c2"));
  deck.show("c0");
  EXPECT_EQ(deck.current(), 0);
  EXPECT_EQ(deck.liveCards(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(deck.image("c0"));
  EXPECT_TRUE(RunUntil([&] { return static_cast<bool>(deck.image("c0")); }));  // read again as the card came back

  AdwStyleManager* style = adw_style_manager_get_default();
  // The style manager is shared by the whole process, so the scheme is saved here and put back at
  // the end. The checks in between are EXPECTs, which do not leave the test, so the last line is
  // reached even when one fails.
  AdwColorScheme before = adw_style_manager_get_color_scheme(style);
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_LIGHT);
  Rgba light = deck.cardBackground(), lightBorder = deck.cardBorder();
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_DARK);
  EXPECT_NE(deck.cardBackground(), light);
  EXPECT_NE(deck.cardBorder(), lightBorder);
  EXPECT_EQ(deck.cardBackground(), namedColor(NamedColor::quaternaryLabel, Appearance::dark));
  adw_style_manager_set_color_scheme(style, before);
}

}  // namespace
}  // namespace app::cells

