// The application on a copy of the shipped demo, as a newcomer first sees it:
// the demo's photos and faces load from the demo folder, a photo opens in the
// media viewer, and the --screenshot picture is the window as drawn once
// those pictures are in.
#include <gtest/gtest.h>

#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/cells/attachment_view.h"
#include "app/cells/poll_option_bubble.h"
#include "app/main/app_delegate.h"
#include "app/main/application.h"
#include "app/main/demo_app_test.h"
#include "app/mainwindow/main_window.h"
#include "app/sheets/media_viewer.h"
#include "app/shell/demo_director.h"
#include "platform/ui/screenshot.h"
#include "testkit/main_loop.h"

namespace app::main {
namespace {

namespace fs = std::filesystem;
using testkit::RunUntil;

constexpr const char* kElena = "200001";
constexpr const char* kHike = "900001";

// Every widget of type T in the tree under `root`.
template <class T>
std::vector<T*> Find(Gtk::Widget& root) {
  std::vector<T*> out;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (auto* t = dynamic_cast<T*>(&w)) out.push_back(t);
    for (auto* child = w.get_first_child(); child; child = child->get_next_sibling()) walk(*child);
  };
  walk(root);
  return out;
}

// The colours of the pixels inside `widget`'s bounds in the window's
// picture, `inset` pixels in from each side.
std::set<uint32_t> ColoursIn(const platform::ui::WindowPixels& pixels, Gtk::Widget& widget, Gtk::Window& window,
                             int inset) {
  std::set<uint32_t> colours;
  graphene_rect_t b;
  if (!gtk_widget_compute_bounds(widget.gobj(), GTK_WIDGET(window.gobj()), &b)) return colours;
  int x0 = std::max(0, static_cast<int>(b.origin.x) + inset), y0 = std::max(0, static_cast<int>(b.origin.y) + inset);
  int x1 = std::min(pixels.width, static_cast<int>(b.origin.x + b.size.width) - inset);
  int y1 = std::min(pixels.height, static_cast<int>(b.origin.y + b.size.height) - inset);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint8_t* p = pixels.at(x, y);
      colours.insert(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
    }
  }
  return colours;
}

struct DemoPictures : DemoApp {
  void TearDown() override {
    auto& viewer = sheets::MediaViewer::shared();
    if (viewer.window()) {
      viewer.close();
      RunUntil([&] { return !viewer.window(); });
    }
    DemoApp::TearDown();
  }
  // Launches the application and waits for its main window with the chat list.
  void Launch() {
    app->launch();
    ASSERT_TRUE(RunUntil([&] {
      auto* m = app->delegate().mainWindow();
      return m && m->window().get_mapped() && !m->listedNames().empty();
    }));
  }
  mainwindow::MainWindowController& main() { return *app->delegate().mainWindow(); }
  // Shows the chat in the main window and waits for its cells.
  template <class T>
  std::vector<T*> Show(const std::string& threadID, const std::function<bool(const std::vector<T*>&)>& ready) {
    main().openConversation(threadID);
    std::vector<T*> found;
    EXPECT_TRUE(RunUntil([&] {
      found = Find<T>(main().window());
      return ready(found);
    })) << threadID;
    return found;
  }
  cells::AttachmentView* LakeTile() {
    auto tiles = Show<cells::AttachmentView>(kElena, [](const auto& all) {
      return std::any_of(all.begin(), all.end(), [](auto* t) { return t->attachment().id == "a-lake" && t->image(); });
    });
    auto it = std::find_if(tiles.begin(), tiles.end(), [](auto* t) { return t->attachment().id == "a-lake"; });
    return it == tiles.end() ? nullptr : *it;
  }
  // The main window's picture once it has drawn what it shows now.
  std::optional<platform::ui::WindowPixels> Picture() {
    bool drawn = false;
    platform::ui::AfterFrames(main().window(), 3, [&] { drawn = true; });
    EXPECT_TRUE(RunUntil([&] { return drawn; }));
    return platform::ui::ReadWindowPixels(main().window());
  }
};

// "Élena Voss" shows the lake photo of the demo folder, and a click on it
// opens the media viewer on that picture (the alert "The attachment couldn't
// be opened" came instead).
TEST_F(DemoPictures, TheLakePhotoShowsAndOpensInTheViewer) {
  Launch();
  cells::AttachmentView* tile = LakeTile();
  ASSERT_TRUE(tile && tile->image());
  EXPECT_EQ(tile->image()->get_width(), 320);
  auto pixels = Picture();
  ASSERT_TRUE(pixels.has_value());
  // The frames drawn may have configured the cell again, with new tiles.
  tile = LakeTile();
  ASSERT_TRUE(tile);
  // Ink in the tile: the photo's sky, ridge and water, not the one grey of the placeholder.
  EXPECT_GE(ColoursIn(*pixels, *tile, main().window(), 16).size(), 16u);

  tile->pointerPressed(10, 10, Gdk::ModifierType(0));
  tile->pointerReleased();
  auto& viewer = sheets::MediaViewer::shared();
  ASSERT_TRUE(RunUntil([&] {
    return viewer.window() && viewer.imageView() && viewer.visibleView() == viewer.imageView() &&
           viewer.imageView()->image().picture();
  }));
  ASSERT_EQ(viewer.items().size(), 1u);
  // Shown from the tile's picture at first (a larger copy), then from the demo folder's file.
  EXPECT_TRUE(RunUntil([&] {
    auto picture = viewer.imageView()->image().picture();
    return viewer.items()[0] &&
           fs::weakly_canonical(viewer.items()[0]->url) == fs::weakly_canonical(folder / "pictures" / "lake.png") &&
           picture && picture->get_width() == 320 && picture->get_height() == 200;
  }));
  bool drawn = false;
  platform::ui::AfterFrames(*viewer.window(), 3, [&] { drawn = true; });
  ASSERT_TRUE(RunUntil([&] { return drawn; }));
  platform::ui::SaveWindowScreenshot(*viewer.window(), fs::path(::testing::TempDir()) / "demo-viewer-lake.png");
}

// "Weekend hike": the poll's facepiles show the voters' pictures, not only their initials.
TEST_F(DemoPictures, ThePollShowsTheVotersFaces) {
  Launch();
  auto piles = Show<cells::PollFacepile>(kHike, [](const auto& all) {
    size_t faces = 0;
    for (auto* p : all) {
      for (size_t i = 0; i < p->voters().size(); ++i) faces += p->showsPicture(i) ? 1 : 0;
    }
    return all.size() == 2 && faces == 3;
  });
  ASSERT_EQ(piles.size(), 2u);
  std::vector<std::string> names;
  for (auto* p : piles) {
    for (const auto& v : p->voters()) names.push_back(v.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Mira Castell", "Yuki Haraldsen", "Élena Voss"}));
}

// --screenshot in dark mode: the picture is dark behind the window's content
// (a fixed light grey was painted under it), and it was taken once the
// photo in view had been decoded.
TEST_F(DemoPictures, TheDarkScreenshotIsTheWindowAsDrawn) {
  Launch();
  {
    std::ofstream(folder / "command") << "appearance dark\nselect " << kElena << "\n";
  }
  env.advance(shell::DemoDirector::kPollInterval);
  env.advance(shell::DemoDirector::kDonePause);
  ASSERT_TRUE(RunUntil([&] { return shot.has_value(); }));
  ASSERT_TRUE(shot->has_value());
  EXPECT_TRUE(quit);

  GdkTexture* png = gdk_texture_new_from_filename((*shot)->c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  platform::ui::WindowPixels pixels;
  pixels.width = gdk_texture_get_width(png);
  pixels.height = gdk_texture_get_height(png);
  pixels.bgra.resize(static_cast<size_t>(pixels.width) * pixels.height * 4);
  gdk_texture_download(png, pixels.bgra.data(), static_cast<size_t>(pixels.width) * 4);
  g_object_unref(png);
  EXPECT_EQ(pixels.width, main().window().get_width());

  std::vector<double> light;
  light.reserve(pixels.bgra.size() / 4);
  for (size_t i = 0; i + 3 < pixels.bgra.size(); i += 4) {
    light.push_back((0.0722 * pixels.bgra[i] + 0.7152 * pixels.bgra[i + 1] + 0.2126 * pixels.bgra[i + 2]) / 255);
  }
  std::nth_element(light.begin(), light.begin() + light.size() / 2, light.end());
  EXPECT_LT(light[light.size() / 2], 0.3) << "the picture's middle lightness";

  auto tiles = Find<cells::AttachmentView>(main().window());
  auto lake = std::find_if(tiles.begin(), tiles.end(), [](auto* t) { return t->attachment().id == "a-lake"; });
  ASSERT_NE(lake, tiles.end());
  EXPECT_GE(ColoursIn(pixels, **lake, main().window(), 16).size(), 16u) << "the photo in the saved picture";
}

}  // namespace
}  // namespace app::main
