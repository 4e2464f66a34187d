/*
 * Checks the recent-chats widget from the published file up to the cells on screen. The provider
 * and layout tests are tables of cases that need no window: files go into a temporary shared
 * folder and the chats read back are compared, or sizes go in and frames come out. The view tests
 * put a real view in a window through a fixture and wait on the main loop until it has been laid
 * out. The last test joins the application's writer to a whole widget with only the shared folder
 * between them, the writer on a clock the test moves and the widget on the real one.
 */
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/store/scripted_store_test.h"
#include "app/system/share_handoff.h"
#include "app/system/share_support.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/timers.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"
#include "widget/layout.h"
#include "widget/orvane_widget.h"
#include "widget/provider.h"
#include "widget/widget_view.h"

namespace widget {
namespace {

namespace fs = std::filesystem;
namespace handoff = app::system::ShareHandoff;

// A real PNG of the given size.
std::string Png(int width, int height) {
  // Four bytes per pixel, so 8 × 8 gives 256. The cast comes first so that the product is computed
  // in size_t and not in int.
  std::string rgba(static_cast<size_t>(width) * height * 4, '\x80');
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(width, height, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(width) * 4);
  g_bytes_unref(bytes);
  GBytes* png = gdk_texture_save_to_png_bytes(t);
  g_object_unref(t);
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(png, &size));
  // Copied before the unref below, since `data` points into the GBytes.
  std::string out(data, size);
  g_bytes_unref(png);
  return out;
}

// A PNG's start announcing a size; the decoder would allocate for it.
std::string PngHeader(uint32_t width, uint32_t height) {
  // The length is spelled out because the literal holds NULs: 8 bytes of signature, 4 of chunk
  // length and 4 of chunk type. Built without it, the string would end at the first NUL.
  std::string h("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {width, height}) {
    // PNG stores its sizes with the highest byte first: 4097 is 0x1001 and becomes 00 00 10 01.
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  // Zero filler in place of the rest of the header and the pixels, so the result announces a size
  // but cannot be decoded.
  return h + std::string(64, '\0');
}

// Makes missing parent folders, so a case may write into Avatars without creating it. The stream
// is a temporary: the file is closed when the statement ends, before anyone reads it.
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Names carry the index ("Chat 0", "Chat 1", …), so a test can tell from a cell's text which chat
// it got and in what order.
std::vector<WidgetChat> Chats(int n) {
  std::vector<WidgetChat> out;
  for (int i = 0; i < n; ++i) out.push_back({"c" + std::to_string(i), "Chat " + std::to_string(i), std::nullopt});
  return out;
}

// Each case starts from an emptied folder, sets up its files and states the exact list expected,
// in order. Where a picture must be refused for its place, the file behind it is a good PNG, so
// only the place can explain its absence.
TEST(Provider, LoadChats) {
  testkit::TempDir root{"widget-root"};
  const std::string group = "group.widget";
  fs::path container = root.path() / group;
  const std::string good = Png(8, 8);
  struct Case {
    const char* what;
    bool hasContainer;
    std::function<void()> setUp;
    std::vector<WidgetChat> chats;
    // Runs between the lookup and the provider's first read, which lets a case change the folder
    // just after it was found.
    std::function<void()> afterLookup = [] {};  // run each time the container has been looked up
  } cases[] = {
      {"no container", false, [] {}, {}},
      {"no file", true, [] {}, {}},
      {"a malformed element", true,
       [&] { Write(container / "RecentChats.json", R"([{"id":"1","name":"A","hasAvatar":true},{"id":"2","name":"B"}])"); },
       {}},
      {"an empty array", true, [&] { Write(container / "RecentChats.json", "[]"); }, {}},
      {"pictures as announced", true,
       [&] {
         // Three ways to go: chat 1 is announced and has a file, chat 2 is announced without one
         // and comes back with no picture, and chat 3 has a file but is not announced.
         Write(container / "RecentChats.json",
               R"([{"id":"1","name":"Ana","hasAvatar":true},{"id":"2","name":"Bo","hasAvatar":true},)"
               R"({"id":"3","name":"Cy","hasAvatar":false}])");
         Write(container / "Avatars" / "1.png", good);
         Write(container / "Avatars" / "3.png", good);  // not announced: not read
       },
       {{"1", "Ana", good}, {"2", "Bo", std::nullopt}, {"3", "Cy", std::nullopt}}},
      {"an ID that names no picture file", true,
       [&] {
         Write(container / "RecentChats.json", R"([{"id":"../secret","name":"X","hasAvatar":true}])");
         // Where "Avatars/../secret.png" would lead. With the file really there, an absent picture
         // shows that the ID was refused and not that nothing was found.
         Write(container / "secret.png", good);
       },
       {{"../secret", "X", std::nullopt}}},
      {"oversized pictures", true,
       [&] {
         Write(container / "RecentChats.json",
               R"([{"id":"wide","name":"W","hasAvatar":true},{"id":"big","name":"B","hasAvatar":true},)"
               R"({"id":"text","name":"T","hasAvatar":true},{"id":"edge","name":"E","hasAvatar":true}])");
         // One pixel over kMaxPictureSide in width alone; the height of 10 is well inside.
         Write(container / "Avatars" / "wide.png", PngHeader(4097, 10));
         // A valid 8 × 8 PNG followed by 4 MiB of zeros: its sides are fine, so the byte limit
         // alone must turn it away.
         Write(container / "Avatars" / "big.png", good + std::string(kMaxPictureBytes, '\0'));
         Write(container / "Avatars" / "text.png", "not a picture");
         // Exactly at the limit on both sides, so it is kept. It has no pixel data, and its bytes
         // are still expected back whole: the provider judges the header and leaves decoding to
         // the view.
         Write(container / "Avatars" / "edge.png", PngHeader(4096, 4096));
       },
       {{"wide", "W", std::nullopt}, {"big", "B", std::nullopt}, {"text", "T", std::nullopt},
        {"edge", "E", PngHeader(4096, 4096)}}},
      {"a linked picture", true,
       [&] {
         Write(container / "RecentChats.json", R"([{"id":"1","name":"Ana","hasAvatar":true}])");
         Write(root.path() / "elsewhere.png", good);
         // Needed here because create_symlink, unlike Write, makes no parent folders.
         fs::create_directories(container / "Avatars");
         fs::create_symlink(root.path() / "elsewhere.png", container / "Avatars" / "1.png");
       },
       {{"1", "Ana", std::nullopt}}},
      {"a linked avatars folder", true,
       [&] {
         Write(container / "RecentChats.json", R"([{"id":"1","name":"Ana","hasAvatar":true}])");
         Write(root.path() / "elsewhere" / "1.png", good);
         // Here the picture itself is an ordinary file and the folder above it is the link; the
         // chats are still listed, without the picture.
         fs::create_symlink(root.path() / "elsewhere", container / "Avatars");
       },
       {{"1", "Ana", std::nullopt}}},
      // A link put in place of the checked container before it is read.
      {"a container swapped for a link", true,
       [&] {
         // A complete container in the wrong place: if the link were followed, Ana would show up
         // with her picture, so the empty list proves it was not.
         Write(root.path() / "elsewhere" / "RecentChats.json", R"([{"id":"1","name":"Ana","hasAvatar":true}])");
         Write(root.path() / "elsewhere" / "Avatars" / "1.png", good);
       },
       {},
       [&] {
         // The container is looked up again for the timeline below, and by then the link is
         // already in place.
         if (fs::is_symlink(container)) return;
         // The folder has to go first, as a link cannot be created under a name that is taken.
         fs::remove_all(container);
         fs::create_directory_symlink(root.path() / "elsewhere", container);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers of the case before would change the next one. When the container is a link,
    // remove_all deletes the link and leaves its target, which the next line removes.
    fs::remove_all(container);
    fs::remove_all(root.path() / "elsewhere");
    fs::remove(root.path() / "elsewhere.png");
    // The lambda refers to the loop's `c`, so the provider is made anew for each case and does not
    // outlive it.
    Provider provider([&]() -> std::optional<fs::path> {
      if (!c.hasContainer) return std::nullopt;
      auto found = handoff::containerURL(root.path(), group);
      c.afterLookup();
      return found;
    });
    if (c.hasContainer) {
      // Asked just after the clean-up, when nothing stands at `container`: the lookup must still
      // yield a path. It runs before setUp, so the case's files come on top of whatever the lookup
      // leaves there.
      ASSERT_TRUE(handoff::containerURL(root.path(), group));
    }
    c.setUp();
    EXPECT_EQ(provider.loadChats(), c.chats);
    // A second, separate read of the same files, which must give the same chats.
    auto timeline = provider.timeline();
    EXPECT_EQ(timeline.entry.chats, c.chats);
    // Measured from the entry's own date, so the result does not depend on when the test runs.
    EXPECT_EQ(timeline.renewAt - timeline.entry.date, std::chrono::seconds(1800));
  }
  auto placeholder = Provider().placeholder().chats;
  ASSERT_EQ(placeholder.size(), 12u);
  for (size_t i = 0; i < placeholder.size(); ++i) {
    // IDs run from "0" to "11". They are unique although the names are all empty.
    EXPECT_EQ(placeholder[i], (WidgetChat{std::to_string(i), "", std::nullopt}));
  }
}

// Characters with a meaning in a URL must be escaped, or an ID holding "&" or "#" would end the
// parameter early. "é" is two bytes in UTF-8 and becomes %C3%A9. An empty ID still gets its "id=",
// while the byte 0xff, which valid UTF-8 cannot contain, drops the parameter altogether.
TEST(Provider, ChatLinks) {
  struct Case {
    std::string id;
    std::string url;
  } cases[] = {
      {"31600000003", "orvane://chat?id=31600000003"},
      {"a b&c=d/é?#", "orvane://chat?id=a%20b%26c%3Dd%2F%C3%A9%3F%23"},
      {"", "orvane://chat?id="},
      {"\xff", "orvane://chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(chatURL({c.id, "", std::nullopt}), c.url) << c.id;
}

TEST(Layout, FamiliesAndAvatarSides) {
  struct Family_ {
    const char* name;
    GridSize grid;
  } families[] = {{"small", {2, 2}}, {"medium", {4, 2}}, {"large", {4, 4}}, {"extra-large", {6, 3}}};
  for (const auto& f : families) {
    auto family = ParseFamily(f.name);
    ASSERT_TRUE(family) << f.name;
    EXPECT_EQ(gridSize(*family), f.grid) << f.name;
  }
  // An unknown name gives no family at all; there is no fallback to a default one.
  EXPECT_EQ(ParseFamily("huge"), std::nullopt);

  struct Side {
    double width, height;
    GridSize grid;
    double side;
  } sides[] = {
      {364, 170, {4, 2}, 67},     // bounded by the height
      {170, 170, {2, 2}, 67},
      {364, 382, {4, 4}, 75.5},
      {780, 382, {6, 3}, 108},
      {200, 800, {4, 2}, 44},     // bounded by the width
      {50, 50, {4, 2}, 20},       // the floor
      {0, 0, {2, 2}, 20},
  };
  // The sides follow from gaps of 8 and 14 below each avatar for its name. For 364 × 170 with 4 ×
  // 2 cells, the height allows (170 − 8) / 2 − 14 = 67 and the width (364 − 24) / 4 = 85, and the
  // smaller wins. At 50 × 50 the width would leave 6.5, so the floor of 20 applies.
  for (const auto& s : sides) {
    EXPECT_DOUBLE_EQ(avatarSide(s.width, s.height, s.grid), s.side) << s.width << "×" << s.height;
  }

  // Three chats in a large widget: one row in the first three of four
  // columns, centred vertically, the side that of the full grid.
  auto frames = cellFrames(364, 382, {4, 4}, 3, 12);
  ASSERT_EQ(frames.size(), 3u);
  // 85 here, so the three frames start at 0, 93 and 186 and the fourth column stays empty.
  double columnWidth = (364 - 3 * 8) / 4.0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(frames[i].x, i * (columnWidth + 8));
    EXPECT_DOUBLE_EQ(frames[i].width, columnWidth);
    EXPECT_DOUBLE_EQ(frames[i].height, 75.5 + 14);
    // 89.5 high in 382 leaves 146.25 above and as much below.
    EXPECT_DOUBLE_EQ(frames[i].y, (382 - frames[i].height) / 2);
  }
  // Two rows of a small widget: rows 8 apart, the block centred.
  frames = cellFrames(170, 170, {2, 2}, 4, 12);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_DOUBLE_EQ(frames[2].y - frames[0].y, 67 + 14 + 8);
  // The space above the first row equals the space below the last. Here both are 0, as two rows of
  // 81 and a gap of 8 fill the 170 exactly.
  EXPECT_DOUBLE_EQ(frames[0].y, 170 - (frames[3].y + frames[3].height));
  // Nine chats in a grid of four: the surplus gets no frame.
  EXPECT_EQ(cellFrames(170, 170, {2, 2}, 9, 12).size(), 4u);
}

// ---- the view, under a display ----

struct ViewFixture : ::testing::Test {
  // Links the view asked to open, in order; nothing is really launched.
  std::vector<std::string> opened;
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<OrvaneWidgetView> view;

  // Takes the view out of the window before either is destroyed, because the fixture owns the view
  // and not the window. Does nothing when no window is open, so Show and TearDown can both call
  // it.
  void Close() {
    if (!window) return;
    window->unset_child();
    window->destroy();
    window.reset();
    view.reset();
  }
  // Replaces whatever was shown before, so a reference from an earlier call is dead after the next
  // one. Returns only once the view has a real size.
  OrvaneWidgetView& Show(Family family, std::vector<WidgetChat> chats, int width = 364, int height = 170) {
    Close();
    window = std::make_unique<Gtk::Window>();
    view = std::make_unique<OrvaneWidgetView>(family, [this](const std::string& url) { opened.push_back(url); });
    view->setEntry({std::chrono::system_clock::now(), std::move(chats)});
    window->set_child(*view);
    window->set_default_size(width, height);
    window->present();
    // Sizes are 0 until the window's first layout. With no chats there is no cell to wait for, so
    // the view's own width is enough. An EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(testkit::RunUntil(
        [&] { return view->get_width() > 0 && (view->cellCount() == 0 || view->cell(0).get_width() > 0); }));
    testkit::Drain();
    return *view;
  }
  void TearDown() override { Close(); }
};

TEST_F(ViewFixture, EachFamilyShowsItsFirstChatsInFileOrder) {
  ORVANE_WIDGET_TEST();
  struct Case {
    Family family;
    size_t shown;
  } cases[] = {{Family::small, 4}, {Family::medium, 8}, {Family::large, 16}, {Family::extraLarge, 18}};
  for (const auto& c : cases) {
    // Twenty chats are more than the largest grid holds (6 × 3 = 18), so every family has to leave
    // some out.
    auto& view = Show(c.family, Chats(20));
    ASSERT_EQ(view.cellCount(), c.shown);
    for (size_t i = 0; i < c.shown; ++i) {
      EXPECT_EQ(std::string(view.cellName(i).get_text()), "Chat " + std::to_string(i));
    }
    EXPECT_FALSE(view.showsEmptyState());
  }
  auto& empty = Show(Family::medium, {});
  EXPECT_TRUE(empty.showsEmptyState());
  EXPECT_EQ(empty.emptyLabel().get_text(), kEmptyText);
  EXPECT_TRUE(empty.emptyLabel().get_mapped());
}

TEST_F(ViewFixture, CellsNamesInitialsAndLinks) {
  ORVANE_WIDGET_TEST();
  // One chat per concern: a name too long for its column, no name, a real picture with an ID that
  // needs escaping, and bytes that are no image.
  std::vector<WidgetChat> chats = {
      {"1", "A name far too long to fit in one column of the widget", std::nullopt},
      {"2", "", std::nullopt},
      {"3 & 4", "Cy Dunn", Png(16, 16)},
      {"5", "Broken", std::string("not a picture")},
  };
  auto& view = Show(Family::medium, chats);
  ASSERT_EQ(view.cellCount(), 4u);
  auto& name = view.cellName(0);
  EXPECT_EQ(name.get_ellipsize(), Pango::EllipsizeMode::END);
  EXPECT_TRUE(name.get_single_line_mode());
  // The mode checked above only permits an ellipsis; this asks Pango whether the text was really
  // cut.
  EXPECT_TRUE(pango_layout_is_ellipsized(name.get_layout()->gobj()));
  EXPECT_FALSE(pango_layout_is_ellipsized(view.cellName(2).get_layout()->gobj()));
  EXPECT_EQ(view.cellInitials(1), "?");  // the grey disc with "?"
  EXPECT_FALSE(view.cellHasPicture(1));
  EXPECT_TRUE(view.cellHasPicture(2));
  EXPECT_FALSE(view.cellHasPicture(3));  // bytes that are no image: the initials
  EXPECT_EQ(view.cellInitials(3), "B");
  // Avatars are S × S for the grid inside its margins and the name line as
  // tall as it is: the height of the area decides here.
  int minimum = 0, nameLine = 0, b1 = 0, b2 = 0;
  // The line's height depends on the fonts installed, so it is taken from the live label and not
  // written down as a number.
  view.cellName(0).measure(Gtk::Orientation::VERTICAL, -1, minimum, nameLine, b1, b2);
  EXPECT_DOUBLE_EQ(view.avatarSide(), avatarSide(view.get_width() - 2 * kGridMargin,
                                                 view.get_height() - 2 * kGridMargin, {4, 2}, nameLine));

  view.cell(2).activate();
  // The click need not have been emitted when activate() returns, so the main loop runs until the
  // link arrives.
  ASSERT_TRUE(testkit::RunUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{"orvane://chat?id=3%20%26%204"});
}

// A full widget of each family at its size: every cell, its name line
// included, lies inside the widget with the grid's margin on every side,
// and each name is as tall as its line (nothing of it cut).
TEST_F(ViewFixture, EveryFamilysNamesFitInsideTheWidget) {
  ORVANE_WIDGET_TEST();
  for (Family family : {Family::small, Family::medium, Family::large, Family::extraLarge}) {
    const Size size = defaultSize(family);
    // Filled to capacity, so the outermost rows and columns are occupied and every margin is put
    // to the test.
    auto& view = Show(family, Chats(gridSize(family).capacity()), size.width, size.height);
    ASSERT_EQ(view.cellCount(), static_cast<size_t>(gridSize(family).capacity()));
    // The size the view really got, which may differ from the one asked for.
    const double w = view.get_width(), h = view.get_height();
    for (size_t i = 0; i < view.cellCount(); ++i) {
      graphene_rect_t cell, name;
      // Both rectangles are in the view's coordinates, so they compare directly with its width and
      // height.
      ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(view.cell(i).gobj()), GTK_WIDGET(view.gobj()), &cell));
      ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(view.cellName(i).gobj()), GTK_WIDGET(view.gobj()), &name));
      EXPECT_GE(cell.origin.x, kGridMargin) << i;
      EXPECT_GE(cell.origin.y, kGridMargin) << i;
      EXPECT_LE(cell.origin.x + cell.size.width, w - kGridMargin) << i;
      EXPECT_LE(name.origin.y + name.size.height, h - kGridMargin) << i;
      int minimum = 0, natural = 0, b1 = 0, b2 = 0;
      view.cellName(i).measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, b1, b2);
      // A label squeezed below its natural height would pass the checks above and still lose part
      // of its text.
      EXPECT_GE(name.size.height, natural) << i;
    }
  }
}

// The placeholder has twelve chats and a small widget shows four. Without a name the initials fall
// back to "?" and the name line stays, empty.
TEST_F(ViewFixture, ThePlaceholderShowsNamelessChats) {
  ORVANE_WIDGET_TEST();
  auto& view = Show(Family::small, Provider().placeholder().chats);
  ASSERT_EQ(view.cellCount(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(view.cellInitials(i), "?");
    EXPECT_EQ(view.cellName(i).get_text(), "");
  }
}

// ---- following the application's writer ----

struct FollowFixture : ::testing::Test, app::store::ScriptedChatStore {
  testkit::TempDir dir{"widget-store"};
  testkit::TempDir root{"widget-root"};
  // The clock of the store and the writer, moved by the test through advance().
  platform::mainloop::FakeEnv env;
  const std::string group = "group.follow";

  void SetUp() override {
    StartScriptedStore({dir.path(), {}, {}, &env});
    core->Event("state", R"({"state":"connected","account":{"id":"me","name":"Mia"}})");
    testkit::Drain();
  }
  // The store was handed `dir` and `env`, so it is stopped here, while these members still exist.
  void TearDown() override { StopScriptedStore(); }
  // Given to both the writer and the widget, which is how they meet in one folder.
  std::optional<fs::path> Container() { return handoff::containerURL(root.path(), group); }
};

TEST_F(FollowFixture, TheWidgetFollowsPublicationsAndTheirEnd) {
  ORVANE_WIDGET_TEST();
  app::system::ShareSupport::Options so;
  so.store = store.get();
  so.container = [this] { return Container(); };
  // No pictures from memory or from loading, so the test is about the list of chats alone.
  so.memoryImage = [](const std::string&) { return Glib::RefPtr<Gdk::Texture>(); };
  so.loadImage = [](std::string) -> platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> {
    co_return Glib::RefPtr<Gdk::Texture>();
  };
  so.confirm = [](app::system::ShareConfirmationText) -> platform::mainloop::Task<app::system::ShareAnswer> {
    co_return app::system::ShareAnswer::later;
  };
  so.log = [](std::string_view) {};
  app::system::ShareSupport writer(env, std::move(so));

  platform::mainloop::LoopEnv widgetEnv;  // the widget's settling runs on the real clock
  OrvaneWidget widget(widgetEnv, {Family::medium, [this] { return Container(); }, [](const std::string&) {}});
  widget.window().present();
  EXPECT_TRUE(widget.view().showsEmptyState());
  // Taken after the widget's first look, so that a higher count later can only come from a further
  // reload.
  int before = widget.reloads();

  app::model::Conversation ana;
  ana.id = "1";
  ana.name = "Ana";
  // Ana is the more recently active, 2000 against Bo's 1000, and is expected first.
  ana.lastActivity = 2000;
  UpdateChat(ana);
  app::model::Conversation bo = ana;
  bo.id = "2";
  bo.name = "Bo";
  bo.lastActivity = 1000;
  UpdateChat(bo);
  writer.start();
  // The writer waits for this delay on the fake clock, so without the push it would not publish.
  env.advance(app::system::ShareSupport::kPublishDelay);
  // The publication's files are written on the writer's thread.
  ASSERT_TRUE(testkit::RunUntil([&] { return fs::exists(*Container() / "RecentChats.json"); }));
  // The file alone is not enough: the widget notices it and settles on its own clock before the
  // cells change.
  ASSERT_TRUE(testkit::RunUntil([&] { return widget.view().cellCount() == 2; }));
  EXPECT_GT(widget.reloads(), before);
  EXPECT_EQ(widget.view().cellName(0).get_text(), "Ana");
  EXPECT_EQ(widget.view().cellName(1).get_text(), "Bo");

  // Stopping the writer must end the publication too: the widget has to go back to its empty state
  // by itself.
  writer.stop();
  ASSERT_TRUE(testkit::RunUntil([&] { return widget.view().showsEmptyState(); }));
}

}  // namespace
}  // namespace widget
