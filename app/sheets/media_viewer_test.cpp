/*
 * Drives the viewer, and in one test its picture view alone, through real widgets. Most tests open
 * the viewer through the fixture, whose ScriptedLoader answers at once or, when slow, holds each
 * load on a Waiter until finish() resumes it; SlowAnalyzer does the same for analyses. That lets a
 * test choose the order in which loads, steps, closes and new openings meet, and Drain() then runs
 * what the main loop still holds, such as the end of a close. The drawing tests render the window
 * to a PNG, and one of them counts the picture's pixels there.
 */
#include "app/sheets/media_viewer.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <coroutine>
#include <map>

#include "app/chat/testing/recording_viewer.h"
#include "app/sheets/live_text_pictures_test.h"
#include "app/sheets/tesseract_image_analyzer.h"
#include "platform/ui/screenshot.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using chat::MediaViewerItem;
using testkit::Drain;
using testkit::RunUntil;
using platform::mainloop::Task;

// The close tests expect a single Drain() to carry a fade to its end. The setting belongs to the
// process's default settings object, so it stays off for the tests that follow.
void AnimationsOff() {
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
}

std::filesystem::path WritePicture(const std::filesystem::path& path, int width, int height) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  // PictureInk() recognises this colour: it comes out as red 51 and blue 204, within its limits of
  // below 100 and above 150. A new colour here needs new limits there.
  cairo_set_source_rgb(cr, 0.2, 0.5, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  return path;
}

// The file need not exist: tests using these entries look at slots, positions, titles and URLs,
// not at pixels.
MediaViewerItem Picture(const std::string& name) {
  return {std::filesystem::path("/nowhere") / name, name, chat::PixelSize{640, 480}};
}

// Waits in a coroutine until the test resumes it.
struct Waiter {
  // Set only once the coroutine has suspended; before that there is nothing to resume.
  std::coroutine_handle<> handle;
  // False makes the co_await suspend even when nothing has to be waited for, so the test stays in
  // control.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { handle = h; }
  void await_resume() const noexcept {}
};

// A loader answering from `answers` (none for positions not in it), at once
// or, when slow, once the test finishes that position.
class ScriptedLoader {
 public:
  std::map<int, MediaViewerItem> answers;
  bool slow = false;
  // Positions in the order they were asked for, repeats and unanswered ones included.
  std::vector<int> asked;

  chat::MediaViewerLoader loader() {
    // Captures this, so the ScriptedLoader must outlive every load the viewer starts with it.
    return [this](int position) { return load(position); };
  }
  // Lets the first waiting load of `position` end.
  void finish(int position) {
    auto it = waiting_.find(position);
    ASSERT_NE(it, waiting_.end()) << "no load of " << position << " waits";
    // The handle is copied and the entry erased before resuming, because resuming ends the load
    // and destroys the Waiter the entry points to.
    auto h = it->second->handle;
    waiting_.erase(it);
    h.resume();
  }
  bool waits(int position) const { return waiting_.contains(position); }

 private:
  Task<std::optional<MediaViewerItem>> load(int position) {
    asked.push_back(position);
    if (slow) {
      // Lives in the coroutine's frame; the map holds only its address, which is why Forget must
      // remove the entry when the frame goes.
      Waiter w;
      auto entry = waiting_.emplace(position, &w);
      struct Forget {
        std::multimap<int, Waiter*>& map;
        std::multimap<int, Waiter*>::iterator entry;
        Waiter* w;
        // Runs when the load ends and also when it is cancelled while waiting. It searches by the
        // Waiter's address: several loads may share a position, and after finish() the entry is
        // already gone, so nothing is found.
        ~Forget() {
          for (auto it = map.begin(); it != map.end(); ++it)
            if (it->second == w) {
              map.erase(it);
              break;
            }
        }
      } forget{waiting_, entry, &w};
      co_await w;
    }
    // Looked up after the wait, so a test can change an answer while the load is still held.
    auto it = answers.find(position);
    if (it == answers.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::multimap<int, Waiter*> waiting_;
};

class MediaViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_WIDGET_TEST();
    AnimationsOff();
  }
  void TearDown() override {
    // The viewer goes while the loader is still alive, since cancelled loads erase their entries
    // from the loader's map. Left to member destruction, the loader, declared later, would go
    // first.
    viewer.reset();
    Drain();
  }
  void Open(const MediaViewerItem& item, int index, int count, chat::MediaViewerSourceProvider source = {}) {
    // With no parent window, the size is worked out from the display's first monitor.
    viewer->show(item, index, count, nullptr, loader.loader(), std::move(source));
  }

  std::unique_ptr<MediaViewer> viewer = std::make_unique<MediaViewer>();
  ScriptedLoader loader;
  testkit::TempDir dir;
};

TEST_F(MediaViewerTest, ChoosesTheViewAndTitle) {
  struct Case {
    const char* name;
    MediaViewerItem item;
    int index, count;
    const char* view;
    std::string title;
  };
  // The extension decides for the movie although it has a pixel size; otherwise a pixel size makes
  // a picture and its absence a file. Positions in titles count from one, so index 2 of 5 reads "3
  // of 5", and a single entry shows none.
  const Case cases[] = {
      {"movie with a pixel size", {"/m/clip.mp4", "Clip", chat::PixelSize{1920, 1080}}, 0, 1, "movie", "Clip"},
      {"unknown extension with a pixel size", {"/m/p.zzz", "Photo", chat::PixelSize{10, 10}}, 2, 5, "picture",
       "Photo (3 of 5)"},
      {"no pixel size", {"/m/report.pdf", "Report", std::nullopt}, 1, 2, "file", "Report (2 of 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round opens over the window of the round before, so replacing an opening is covered
    // too.
    Open(c.item, c.index, c.count);
    ASSERT_NE(viewer->window(), nullptr);
    std::string shown = viewer->visibleView() == viewer->imageView()   ? "picture"
                        : viewer->visibleView() == viewer->movieView() ? "movie"
                        : viewer->visibleView() == viewer->fileCard()  ? "file"
                                                                       : "?";
    EXPECT_EQ(shown, c.view);
    EXPECT_EQ(std::string(viewer->window()->get_title()), c.title);
    EXPECT_TRUE(viewer->window()->get_visible());
  }
}

TEST_F(MediaViewerTest, FileCardOpensThroughThePreviewer) {
  chat::testing::RecordingFilePreviewer previewer;
  viewer->filePreviewer = &previewer;
  Open({"/m/report.pdf", "Report", std::nullopt}, 0, 1);
  // The card's last child is its Open button.
  auto* button = dynamic_cast<Gtk::Button*>(viewer->fileCard()->get_last_child());
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(std::string(button->get_label()), "Open");
  // Emission is synchronous, so the handler has run by the time the next line looks.
  g_signal_emit_by_name(button->gobj(), "clicked");
  EXPECT_EQ(previewer.previewed, std::vector<std::filesystem::path>{"/m/report.pdf"});
}

TEST_F(MediaViewerTest, InvalidOpeningsDoNothing) {
  // Below the list, one past its end, and an empty list where even index 0 is outside.
  for (auto [index, count] : {std::pair{-1, 3}, {3, 3}, {0, 0}}) {
    Open(Picture("a.png"), index, count);
    EXPECT_EQ(viewer->window(), nullptr);
  }
}

TEST_F(MediaViewerTest, StepsPastTheEndsClearOnlyThePendingIndex) {
  loader.slow = true;
  loader.answers = {{2, Picture("c.png")}};
  Open(Picture("b.png"), 1, 3);
  viewer->step(1);
  EXPECT_EQ(viewer->pendingIndex(), 2);
  viewer->step(1);  // beyond the last, counted from the position being loaded
  EXPECT_EQ(viewer->pendingIndex(), std::nullopt);
  EXPECT_EQ(viewer->index(), 1);
  // The load of 2 is still of this opening, so its entry is kept, but no pending position is left
  // to move to.
  loader.finish(2);  // stored, not shown
  EXPECT_TRUE(viewer->items()[2].has_value());
  EXPECT_EQ(viewer->index(), 1);

  Open(Picture("a.png"), 0, 3);
  viewer->step(-1);
  EXPECT_EQ(viewer->pendingIndex(), std::nullopt);
  EXPECT_EQ(viewer->index(), 0);
  // Only the first step reached the loader: the two openings had no source provider, and the steps
  // past the ends asked for nothing.
  EXPECT_EQ(loader.asked, std::vector<int>{2});
}

TEST_F(MediaViewerTest, StepsWhileLoadingAddUp) {
  loader.slow = true;
  for (int i = 1; i < 5; ++i) loader.answers[i] = Picture(std::to_string(i) + ".png");
  Open(Picture("0.png"), 0, 5);
  viewer->step(1);
  viewer->step(1);
  viewer->step(1);
  // Targets are 1, 2 and 3, each counted from the pending one before, and each step starts a load
  // of its own.
  EXPECT_EQ(viewer->pendingIndex(), 3);
  EXPECT_EQ(loader.asked, (std::vector<int>{1, 2, 3}));
  loader.finish(1);
  loader.finish(2);
  // The ends of 1 and 2 do not match the pending 3, so they fill their slots without moving the
  // viewer.
  EXPECT_EQ(viewer->index(), 0);
  EXPECT_TRUE(viewer->items()[1] && viewer->items()[2]);
  loader.finish(3);
  EXPECT_EQ(viewer->index(), 3);
  EXPECT_EQ(viewer->pendingIndex(), std::nullopt);
  EXPECT_EQ(std::string(viewer->window()->get_title()), "3.png (4 of 5)");
  // Moving there loads the empty neighbour after it.
  EXPECT_TRUE(loader.waits(4));
}

TEST_F(MediaViewerTest, AnEntryThatCannotBeLoadedIsSkipped) {
  loader.answers = {{3, Picture("3.png")}};  // 1 and 2 give nothing
  Open(Picture("0.png"), 0, 4);
  // The loader answers at once, so the whole chain from 1 over 2 to 3 runs inside this call.
  viewer->step(1);
  EXPECT_EQ(viewer->index(), 3);
  EXPECT_FALSE(viewer->items()[1] || viewer->items()[2]);
  // At the end of the list the step stops quietly.
  loader.answers.clear();
  // With three entries the chain tries 1 and 2 and then aims at 3, which is outside; that clears
  // the pending position and leaves entry 0 on show.
  Open(Picture("0.png"), 0, 3);
  viewer->step(1);
  EXPECT_EQ(viewer->index(), 0);
  EXPECT_EQ(viewer->pendingIndex(), std::nullopt);
}

TEST_F(MediaViewerTest, ALoadEndingWhileClosingStoresButDoesNotMove) {
  loader.slow = true;
  loader.answers = {{1, Picture("1.png")}};
  Open(Picture("0.png"), 0, 3);
  viewer->step(1);
  viewer->close();
  EXPECT_TRUE(viewer->isClosing());
  // Finished before the loop turns, so the views still exist. Closing does not raise the
  // generation, so the entry is accepted, but the pending position is gone.
  loader.finish(1);
  EXPECT_TRUE(viewer->items()[1].has_value());
  EXPECT_EQ(viewer->index(), 0);
  Drain();
  EXPECT_EQ(viewer->window(), nullptr);
  EXPECT_FALSE(viewer->isClosing());
}

TEST_F(MediaViewerTest, NeighboursAreLoadedAtOpeningOnlyWithAThumbnail) {
  loader.answers = {{0, Picture("0.png")}, {2, Picture("2.png")}};
  Open(Picture("1.png"), 1, 3);
  EXPECT_TRUE(loader.asked.empty());
  // An empty source is enough, because the viewer looks only at whether one is returned.
  Open(Picture("1.png"), 1, 3, [](int) { return std::optional<chat::MediaViewerSource>(chat::MediaViewerSource{}); });
  // The entry before is asked for first, then the one after.
  EXPECT_EQ(loader.asked, (std::vector<int>{0, 2}));
  EXPECT_TRUE(viewer->items()[0] && viewer->items()[2]);
}

TEST_F(MediaViewerTest, KeysThroughTheWindow) {
  auto file = WritePicture(dir.path() / "p.png", 800, 600);
  Open({file, "P", chat::PixelSize{800, 600}}, 0, 2);
  auto* view = viewer->imageView();
  // The fit scale depends on the view's size, so nothing can be measured before the first
  // allocation.
  ASSERT_TRUE(RunUntil([&] { return view->get_width() > 0; }));
  double fit = view->layout().fitScale();
  ViewerWindow& w = *viewer->window();
  struct Case {
    const char* name;
    unsigned keyval, state;
    bool taken;
    double want;  // × fit
  };
  const unsigned ctrl = GDK_CONTROL_MASK;
  // The rows build on each other: 1.5, then 1.5 × 1.5 = 2.25, then back to 1.5. The refused
  // combinations must leave that 1.5 in place, and Ctrl-0 returns to the fit. Reordering rows
  // changes the wanted values.
  const Case cases[] = {
      {"Ctrl-=", GDK_KEY_equal, ctrl, true, 1.5},
      {"Ctrl-+", GDK_KEY_plus, ctrl | GDK_SHIFT_MASK, true, 2.25},
      {"Ctrl--", GDK_KEY_minus, ctrl, true, 1.5},
      {"Ctrl-Alt-=", GDK_KEY_equal, ctrl | GDK_ALT_MASK, false, 1.5},
      {"Ctrl-Super--", GDK_KEY_minus, ctrl | GDK_SUPER_MASK, false, 1.5},
      {"Ctrl-0", GDK_KEY_0, ctrl, true, 1},
      {"Ctrl-Right", GDK_KEY_Right, ctrl, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.handleKey(c.keyval, c.state), c.taken);
    EXPECT_NEAR(view->layout().magnification() / fit, c.want, 1e-9);
    EXPECT_EQ(viewer->index(), 0);
  }
  EXPECT_TRUE(w.handleKey(GDK_KEY_space, 0));
  // The window is still there at this point; it goes once the loop has run the end of the close.
  EXPECT_TRUE(viewer->isClosing());
  Drain();
  EXPECT_EQ(viewer->window(), nullptr);
}

TEST_F(MediaViewerTest, ZoomKeysOnAFileAreNotTaken) {
  Open({"/m/report.pdf", "Report", std::nullopt}, 0, 1);
  // The window asks the viewer, which refuses to zoom anything but a picture, and passes that
  // refusal on as an untaken key.
  EXPECT_FALSE(viewer->window()->handleKey(GDK_KEY_equal, GDK_CONTROL_MASK));
  EXPECT_TRUE(viewer->window()->handleKey(GDK_KEY_Escape, 0));
  EXPECT_TRUE(viewer->isClosing());
}

TEST_F(MediaViewerTest, TheCloseButtonClosesWithoutDestroying) {
  Open(Picture("a.png"), 0, 1);
  ViewerWindow* w = viewer->window();
  w->close();  // the header's close button does this
  EXPECT_TRUE(viewer->isClosing());
  // Still the same window: the close request only starts the fade, and the views go in the Drain()
  // below.
  EXPECT_EQ(viewer->window(), w);
  Drain();
  EXPECT_EQ(viewer->window(), nullptr);
  // A second close with no window does nothing.
  viewer->close();
  EXPECT_FALSE(viewer->isClosing());
}

TEST_F(MediaViewerTest, ReopeningDuringACloseKeepsTheNewWindow) {
  Open(Picture("a.png"), 0, 1);
  viewer->close();
  ASSERT_TRUE(viewer->isClosing());
  // Opening raises the generation, so whatever remains of the first close no longer matches and
  // must leave this window alone.
  Open(Picture("b.png"), 0, 1);
  EXPECT_FALSE(viewer->isClosing());
  Drain();  // the earlier close's end runs now
  ASSERT_NE(viewer->window(), nullptr);
  EXPECT_TRUE(viewer->window()->get_visible());
  EXPECT_EQ(viewer->imageView()->url(), std::filesystem::path("/nowhere/b.png"));
  // The new opening must still be closable, which would fail if isClosing_ had stayed set.
  viewer->close();
  Drain();
  EXPECT_EQ(viewer->window(), nullptr);
}

TEST_F(MediaViewerTest, LoadsOfAnEarlierOpeningAreDropped) {
  loader.slow = true;
  loader.answers = {{1, Picture("old.png")}};
  Open(Picture("0.png"), 0, 5);
  viewer->step(1);  // a step's load
  ASSERT_TRUE(loader.waits(1));
  Open(Picture("0.png"), 0, 2, [](int) { return std::optional<chat::MediaViewerSource>(chat::MediaViewerSource{}); });
  // One request from the step and one from the neighbour load. Position -1 is outside the list, so
  // nothing else is asked.
  ASSERT_EQ(loader.asked, (std::vector<int>{1, 1}));  // the new opening's neighbour load
  loader.finish(1);  // the earlier opening's load ends first
  EXPECT_FALSE(viewer->items()[1].has_value());
  EXPECT_EQ(viewer->index(), 0);
  // The second load is still held and reads its answer only when resumed, so the two loads can be
  // told apart by title.
  loader.answers[1] = Picture("new.png");
  loader.finish(1);
  ASSERT_TRUE(viewer->items()[1].has_value());
  EXPECT_EQ(viewer->items()[1]->title, "new.png");
}

TEST_F(MediaViewerTest, SetItemReplacesTheFileOnShow) {
  auto a = WritePicture(dir.path() / "a.png", 40, 30);
  auto b = WritePicture(dir.path() / "b.png", 80, 60);
  loader.answers = {{1, Picture("1.png")}};
  Open({a, "A", chat::PixelSize{40, 30}}, 0, 3);
  viewer->setItem(b, 0);
  EXPECT_EQ(viewer->items()[0]->url, b);
  EXPECT_EQ(viewer->items()[0]->title, "A");
  EXPECT_EQ(viewer->imageView()->url(), b);
  // Checked without turning the loop: the new file's size is already in the layout when setItem()
  // returns.
  EXPECT_EQ(viewer->imageView()->layout().content(), (Size{80, 60}));
  // An empty slot, or one outside the list, changes nothing.
  viewer->setItem("/x.png", 2);
  viewer->setItem("/x.png", 7);
  EXPECT_FALSE(viewer->items()[2].has_value());
  // A loaded entry not on show: only its URL.
  viewer->step(1);
  viewer->setItem("/y.png", 0);
  EXPECT_EQ(viewer->items()[0]->url, "/y.png");
  EXPECT_EQ(viewer->imageView()->url(), "/nowhere/1.png");
}

// An analysis that found one word.
ImageAnalysis Found(const std::string& word) {
  ImageAnalysis a;
  // The line's box equals that of its only word.
  a.lines.push_back(TextLine{{TextWord{word, {10, 10, 40, 12}}}, {10, 10, 40, 12}});
  return a;
}

// An analyzer whose results arrive when the test says.
class SlowAnalyzer : public ImageAnalyzer {
 public:
  Task<std::optional<ImageAnalysis>> analyze(Glib::RefPtr<Gdk::Texture>) override {
    // Analyses are numbered from 0 in the order they start, and the number comes back in the found
    // text.
    int n = started++;
    Waiter w;
    waiting[n] = &w;
    // Also when the view cancels the analysis (its frame goes while it waits).
    struct Forget {
      std::map<int, Waiter*>& map;
      int n;
      // Erasing by number is enough, since no two analyses share one.
      ~Forget() { map.erase(n); }
    } forget{waiting, n};
    co_await w;
    co_return Found("text " + std::to_string(n));
  }
  // The entry is not erased here: resuming runs the analysis to its end, where Forget does it. An
  // analysis that is not waiting makes at() throw.
  void finish(int n) { waiting.at(n)->handle.resume(); }
  bool waits(int n) const { return waiting.contains(n); }
  int started = 0;
  std::map<int, Waiter*> waiting;
};

TEST_F(MediaViewerTest, PictureFitsAtOnceAndOnlyTheCurrentAnalysisApplies) {
  auto a = WritePicture(dir.path() / "a.png", 400, 100);
  auto b = WritePicture(dir.path() / "b.png", 100, 400);
  auto analyzer = std::make_shared<SlowAnalyzer>();
  Gtk::Window window;
  LiveTextImageView view(analyzer);
  window.set_child(view);
  window.set_default_size(200, 400);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return view.get_width() > 0; }));
  int w = view.get_width(), h = view.get_height();

  view.setURL(a);
  // Fitted before the loop turns: a wide picture fills the width.
  EXPECT_DOUBLE_EQ(view.layout().fitScale(), std::min(w / 400.0, h / 100.0));
  EXPECT_DOUBLE_EQ(view.layout().magnification(), view.layout().fitScale());
  EXPECT_DOUBLE_EQ(view.image().scaledSize().width, w);
  view.setURL(b);
  EXPECT_DOUBLE_EQ(view.layout().fitScale(), std::min(w / 100.0, h / 400.0));
  // The first picture's analysis is cancelled, not merely ignored.
  EXPECT_FALSE(analyzer->waits(0));
  EXPECT_EQ(view.analysis(), std::nullopt);
  analyzer->finish(1);
  // The second analysis carries number 1, so its text shows that the result belongs to the second
  // picture.
  EXPECT_EQ(view.analysis(), Found("text 1"));

  view.setURL(dir.path() / "missing.png");
  EXPECT_EQ(view.analysis(), std::nullopt);
  EXPECT_EQ(view.image().picture(), nullptr);
  // Still two: a file that cannot be loaded starts no analysis.
  EXPECT_EQ(analyzer->started, 2);
}

// The viewer with the application's analyzer: the picture's words and its
// code reach the overlay, links of codes go to the viewer's opener. Saves
// live-text-viewer.png (two words selected) in the test's temporary folder.
TEST_F(MediaViewerTest, ThePictureOnShowIsAnalysedAndItsOverlayCopiesAndOpens) {
  testing::TestPicture page(1200, 800);
  page.line(80, 140, {"Harbour", "Street", "Market"}, 64);
  page.line(80, 240, {"open", "daily", "from", "nine"}, 64);
  page.qr(860, 360, "https://example.org/market", 10);
  const auto file = dir.path() / "page.png";
  page.save(file);
  viewer->analyzer = std::make_shared<TesseractImageAnalyzer>(testing::Unhurried());
  std::vector<std::string> opened;
  viewer->openURI = [&](const std::string& url) { opened.push_back(url); };
  Open({file, "Page", chat::PixelSize{1200, 800}}, 0, 1);
  auto* view = viewer->imageView();
  ASSERT_TRUE(RunUntil([&] { return view->analysis().has_value(); }));
  const ImageAnalysis analysis = *view->analysis();
  ASSERT_EQ(analysis.lines.size(), 2u);
  ASSERT_EQ(analysis.codes.size(), 1u);
  auto& overlay = view->overlay();
  // The mapping from picture to overlay needs the overlay's size.
  ASSERT_TRUE(RunUntil([&] { return overlay.get_width() > 0; }));
  // The centre of a box given in picture coordinates, as a point on the overlay.
  auto at = [&](const cells::Rect& box) {
    auto r = overlay.mapping().toOverlay(box);
    return Point{r.x + r.width / 2, r.y + r.height / 2};
  };
  // Words count from 0, so dragging from word 1 to word 2 leaves "Harbour" out of the selection.
  overlay.dragBegan(at(analysis.lines[0].words[1].box));
  overlay.dragMoved(at(analysis.lines[0].words[2].box));
  overlay.dragEnded(at(analysis.lines[0].words[2].box));
  EXPECT_EQ(overlay.selection().selectedText(), "Street Market");
  Point code = at(analysis.codes[0].box);
  // A press and release on the same point, with no move between, acts as a click and opens the
  // link.
  overlay.dragBegan(code);
  overlay.dragEnded(code);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/market"});
  bool drawn = false;
  // Lets a few frames pass, so that the selection is painted before the window is saved.
  platform::ui::AfterFrames(*viewer->window(), 3, [&] { drawn = true; });
  ASSERT_TRUE(RunUntil([&] { return drawn; }));
  platform::ui::SaveWindowScreenshot(*viewer->window(), std::filesystem::path(::testing::TempDir()) / "live-text-viewer.png");
}

// The share of the picture view's pixels that show the picture (its blue),
// from a rendering of the viewer's window.
double PictureInk(ViewerWindow& window, LiveTextImageView& view, const std::filesystem::path& png) {
  // Stays at -1 for any failure, which no caller's lower limit accepts, so a failed rendering
  // cannot pass as a drawn picture.
  if (!platform::ui::SaveWindowScreenshot(window, png)) return -1;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  graphene_rect_t r;
  double share = -1;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
      gtk_widget_compute_bounds(GTK_WIDGET(view.gobj()), GTK_WIDGET(window.gobj()), &r)) {
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    long ink = 0, all = 0;
    // The view's bounds are in window coordinates and are clamped to the image, so no pixel
    // outside its data is read.
    for (int y = std::max(0, int(r.origin.y)); y < std::min(h, int(r.origin.y + r.size.height)); ++y) {
      for (int x = std::max(0, int(r.origin.x)); x < std::min(w, int(r.origin.x + r.size.width)); ++x) {
        // Rows are stride bytes apart, which may be more than four times the width.
        const auto* px = data + y * stride + x * 4;  // B G R A
        ++all;
        if (px[0] > 150 && px[2] < 100) ++ink;
      }
    }
    if (all > 0) share = double(ink) / double(all);
  }
  cairo_surface_destroy(s);
  return share;
}

// Zooming in draws the picture at every step, up to eight times the fit,
// and back out; no allocation is left pending inside a frame.
TEST_F(MediaViewerTest, ZoomedPictureIsDrawnAtEveryMagnification) {
  auto file = WritePicture(dir.path() / "p.png", 800, 600);
  Open({file, "P", chat::PixelSize{800, 600}}, 0, 1);
  auto* view = viewer->imageView();
  ViewerWindow& w = *viewer->window();
  ASSERT_TRUE(RunUntil([&] { return view->get_width() > 0; }));
  const double fit = view->layout().fitScale();
  // Waits for two frames, so that a rendering shows the latest zoom and not the one before.
  auto drawn = [&] {
    bool painted = false;
    platform::ui::AfterFrames(w, 2, [&] { painted = true; });
    EXPECT_TRUE(RunUntil([&] { return painted; }));
  };
  drawn();
  ASSERT_GT(PictureInk(w, *view, dir.path() / "fit.png"), 0.5);
  struct Step {
    unsigned key;
    double want;  // × fit
  };
  // Five steps give 1.5 to the fifth, 7.59375; a sixth would be about 11.39 and is held at 8.
  // Zooming out divides that limit, giving 8 / 1.5, and 0 returns to the fit.
  const Step steps[] = {{GDK_KEY_equal, 1.5},  {GDK_KEY_equal, 2.25}, {GDK_KEY_equal, 3.375},
                        {GDK_KEY_equal, 5.0625}, {GDK_KEY_equal, 7.59375}, {GDK_KEY_equal, 8},
                        {GDK_KEY_minus, 8 / 1.5}, {GDK_KEY_0, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.want);
    ASSERT_TRUE(w.handleKey(step.key, GDK_CONTROL_MASK));
    drawn();
    EXPECT_NEAR(view->layout().magnification() / fit, step.want, 1e-6);
    EXPECT_NEAR(view->image().scaledSize().width, 800 * fit * step.want, 1e-6);
    // The picture covers the whole view once zoomed, and most of it fitted.
    EXPECT_GT(PictureInk(w, *view, dir.path() / "zoomed.png"), step.want > 1.4 ? 0.98 : 0.5);
    if (step.want == 8) {
      // Scrolled to the right edge, the picture's right part is on show.
      auto h = view->get_hadjustment();
      EXPECT_NEAR(h->get_upper(), view->image().scaledSize().width, 1);
      // The largest value the adjustment allows: the whole width less the part that is visible.
      h->set_value(h->get_upper() - h->get_page_size());
      // At the far end of the scroll, the picture's right edge meets the view's right edge, within
      // a pixel.
      EXPECT_NEAR(view->layout().pictureRect().x + view->layout().pictureRect().width, view->image().get_width(), 1);
      drawn();
      EXPECT_GT(PictureInk(w, *view, dir.path() / "scrolled.png"), 0.98);
    }
  }
}

}  // namespace
}  // namespace app::sheets
