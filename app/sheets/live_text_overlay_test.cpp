// The Live Text overlay (widget tests under Xvfb): its rules as tables over a
// small hand-made analysis, selecting by dragging and copying through its
// shortcut, the codes' clicks, and the picture view running the real
// analyzer on pictures drawn at test time.
#include "app/sheets/live_text_overlay.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <fstream>

#include "app/sheets/live_text_image_view.h"
#include "app/sheets/live_text_pictures_test.h"
#include "app/sheets/tesseract_image_analyzer.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

using testkit::Drain;
using testkit::RunUntil;
using testing::AllWords;
using testing::TestPicture;

// Every box is 30 pixels high, so a word placed at y 50 covers 50 to 80 and one at y 100 covers
// 100 to 130.
TextWord Word(std::string text, double x, double y, double w) { return {std::move(text), {x, y, w, 30}}; }

// The line's box runs from the left edge of the first word to the right edge of the last, so the
// words must be given from left to right and there must be at least one. The words are read back
// from `line` because the parameter has already been moved from.
TextLine Line(std::vector<TextWord> words) {
  TextLine line{std::move(words), {}};
  const auto& first = line.words.front().box;
  const auto& last = line.words.back().box;
  line.box = {first.x, first.y, last.x + last.width - first.x, 30};
  return line;
}

// Two lines of words and three codes in an 800 × 400 picture.
ImageAnalysis Fixture() {
  ImageAnalysis a;
  // In reading order these are words 0 to 2, covering x 100-220, 240-350 and 370-470, with gaps of
  // 20 pixels between them. The next line adds words 3 (100-220) and 4 (240-330). The tests below
  // rely on these numbers.
  a.lines.push_back(Line({Word("harbour", 100, 50, 120), Word("lantern", 240, 50, 110), Word("copper", 370, 50, 100)}));
  a.lines.push_back(Line({Word("meadow", 100, 100, 120), Word("signal", 240, 100, 90)}));
  // One payload that opens and two that are copied; the tests pick the codes by their index here.
  a.codes.push_back({"QR-Code", "https://example.org/menu", {500, 200, 80, 80}});
  a.codes.push_back({"QR-Code", "file:///etc/passwd", {600, 200, 80, 80}});
  a.codes.push_back({"EAN-13", "4006381333931", {700, 200, 80, 40}});
  return a;
}
constexpr Size kPicture{800, 400};

Point Centre(const cells::Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// Turns GTK's asynchronous read into a blocking one by running the main loop until the callback
// sets `done`. The callback writes into `read` on this stack frame, so the function has to wait
// for it before returning. A clipboard without text gives an empty string.
std::string ReadClipboard(Gtk::Widget& widget) {
  struct Read {
    bool done = false;
    std::string text;
  } read;
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(widget.gobj()), nullptr,
      [](GObject* clipboard, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Read*>(data);
        if (char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr)) {
          // The finish call hands over a newly allocated string, so it is copied and then freed
          // here.
          r->text = text;
          g_free(text);
        }
        r->done = true;
      },
      &read);
  EXPECT_TRUE(RunUntil([&] { return read.done; }));
  return read.text;
}

void SetClipboard(Gtk::Widget& widget, const char* text) {
  gdk_clipboard_set_text(gtk_widget_get_clipboard(widget.gobj()), text);
}

// Presses the key of a shortcut of the overlay: its action runs as the key would run it.
bool PressShortcut(ImageAnalysisOverlayView& overlay, guint key, GdkModifierType mods) {
  // A shortcut controller is itself a list model of its shortcuts, so the shortcut can be found by
  // comparing triggers without synthesizing key events. The result is false when no trigger
  // matches, or when the matching action reports that it did nothing.
  GListModel* list = G_LIST_MODEL(overlay.shortcuts().gobj());
  GtkShortcutTrigger* wanted = gtk_keyval_trigger_new(key, mods);
  bool pressed = false;
  for (guint i = 0; i < g_list_model_get_n_items(list) && !pressed; ++i) {
    auto* shortcut = GTK_SHORTCUT(g_list_model_get_item(list, i));
    if (gtk_shortcut_trigger_equal(gtk_shortcut_get_trigger(shortcut), wanted)) {
      pressed = gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                             GTK_WIDGET(overlay.gobj()), nullptr);
    }
    // The list model returns a new reference for each item, which is dropped here on a match as
    // well as on a miss.
    g_object_unref(shortcut);
  }
  g_object_unref(wanted);
  return pressed;
}

TEST(LiveTextSelection, WordsCodesSelectionsAndMenu) {
  LiveTextSelection s(Fixture());
  // Word 0 covers x 100-220 and y 50-80, so (150, 60) lies inside it, while x 230 falls into the
  // gap before word 1 at 240.
  EXPECT_EQ(s.wordAt({150, 60}), 0u);
  EXPECT_EQ(s.wordAt({230, 60}), std::nullopt);  // between two words
  // With a slop of 12 both neighbours reach x 230: word 0 now ends at 232 and word 1 begins at
  // 228. The earlier word in reading order wins.
  EXPECT_EQ(s.wordAt({230, 60}, 12), 0u);
  EXPECT_EQ(s.codeAt({540, 240}), 0u);
  struct Case {
    const char* name;
    size_t anchor;
    Point to;  // where the drag ends
    std::string text;
    size_t boxes;
  };
  // Each end point goes through nearestWord, which picks the line by y and then the last word
  // starting at or left of x. For example, (300, 65) is on the first line, where words start at
  // 100, 240 and 370, so the focus is word 1. At (260, 390) the first line is 310 pixels away and
  // the second 260, so the second is taken and x 260 gives word 4.
  const Case cases[] = {
      {"two words of a line", 0, {300, 65}, "harbour lantern", 1},
      {"backwards", 2, {250, 60}, "lantern copper", 1},
      {"down to the next line", 1, {130, 110}, "lantern copper\nmeadow", 2},
      {"past the end of a line", 0, {790, 60}, "harbour lantern copper", 1},
      {"left of a line: its first word", 3, {20, 110}, "meadow", 1},
      {"below everything: the last line", 0, {260, 390}, "harbour lantern copper\nmeadow signal", 2},
  };
  for (const auto& c : cases) {
    auto focus = s.nearestWord(c.to);
    ASSERT_TRUE(focus) << c.name;
    s.select(c.anchor, *focus);
    EXPECT_EQ(s.selectedText(), c.text) << c.name;
    EXPECT_EQ(s.selectionBoxes().size(), c.boxes) << c.name;
  }
  s.select(0, 1);
  // Both words merge into one box from x 100 to 350, so the gap between them is highlighted too.
  EXPECT_EQ(s.selectionBoxes(), (std::vector<cells::Rect>{{100, 50, 250, 30}}));
  EXPECT_EQ(s.allText(), "harbour lantern copper\nmeadow signal");
  EXPECT_EQ(s.menu(), (std::vector<OverlayMenuItem>{
                          {"Copy", "copy", true}, {"Copy All Text", "copy-all", true}, {"Select All", "select-all", true}}));
  s.clear();
  // Copy depends on the selection, while Copy All Text depends on there being words at all.
  EXPECT_FALSE(s.menu()[0].enabled);
  EXPECT_FALSE(LiveTextSelection(ImageAnalysis{}).menu()[1].enabled);
}

TEST(LiveTextSelection, CodesOpenOnlyWebLinks) {
  struct Case {
    std::string payload;
    CodeAction action;
  };
  // The upper-case scheme must count as a web link as well. The boxes stay empty because only the
  // payload decides.
  const Case cases[] = {
      {"https://example.org/menu", CodeAction::open}, {"HTTP://example.org", CodeAction::open},
      {"file:///etc/passwd", CodeAction::copy},       {"javascript:alert(1)", CodeAction::copy},
      {"4006381333931", CodeAction::copy},
  };
  for (const auto& c : cases) EXPECT_EQ(codeAction({"QR-Code", c.payload, {}}), c.action) << c.payload;
}

TEST(OverlayMapping, FollowsThePictureFittedIntoTheOverlay) {
  // Zoomed in and scrolled, the picture lies partly left of and above the overlay.
  OverlayMapping zoomed{kPicture, {-300, -100, 1600, 800}};
  // The picture is drawn at twice its size, so x becomes -300 + 100 * 2 = -100 and y becomes -100
  // + 50 * 2 = 0; width and height double.
  EXPECT_EQ(zoomed.toOverlay({100, 50, 120, 30}), (cells::Rect{-100, 0, 240, 60}));
  EXPECT_NEAR(zoomed.toPicture({-100, 0}).x, 100, 1e-9);
  EXPECT_NEAR(zoomed.toPicture({-100, 0}).y, 50, 1e-9);
  // An overlay wider than the fitted picture centres it.
  OverlayMapping boxed = OverlayMapping::fitted(kPicture, {1000, 400});
  // The height already fits at scale 1, which leaves 200 points of width, split into 100 on each
  // side.
  EXPECT_EQ(boxed.toOverlay({0, 0, 800, 400}), (cells::Rect{100, 0, 800, 400}));
  // Going back, the left margin is taken off first: 150 - 100 = 50.
  EXPECT_NEAR(boxed.toPicture({150, 60}).x, 50, 1e-9);
  EXPECT_NEAR(boxed.toPicture({150, 60}).y, 60, 1e-9);
}

// Shows the overlay alone in a window with the fixture set, and records links in `opened` instead
// of starting a browser. `placement` stays empty, so the picture is fitted into whatever size the
// overlay gets.
struct OverlayWindow {
  Gtk::Window window;
  ImageAnalysisOverlayView overlay;
  std::vector<std::string> opened;
  OverlayWindow() {
    overlay.openURI = [this](const std::string& url) { opened.push_back(url); };
    window.set_child(overlay);
    window.set_default_size(800, 400);
    window.present();
    // The mapping needs the overlay's real size, so the tests must not compute points before the
    // first allocation.
    EXPECT_TRUE(RunUntil([&] { return overlay.get_width() > 0; }));
    overlay.setAnalysis(Fixture(), kPicture);
  }
  ~OverlayWindow() { window.destroy(); }
  // Gestures are given in overlay points while the fixture is in picture pixels, so each test
  // position is converted here.
  Point at(const cells::Rect& pictureBox) { return Centre(overlay.mapping().toOverlay(pictureBox)); }
};

TEST(ImageAnalysisOverlayView, DraggingAcrossTwoWordsAndCtrlCCopiesThem) {
  ORVANE_WIDGET_TEST();
  OverlayWindow w;
  auto& o = w.overlay;
  // AllWords returns by value; binding the result to a const reference keeps the vector alive
  // until the test ends.
  const auto& words = AllWords(Fixture());
  o.dragBegan(w.at(words[0].box));
  o.dragMoved(w.at(words[1].box));
  o.dragEnded(w.at(words[1].box));
  EXPECT_EQ(o.selection().selectedText(), "harbour lantern");
  // A known text is put on the clipboard first, so that the next read can only match if the
  // shortcut really copied.
  SetClipboard(o, "before");
  ASSERT_TRUE(PressShortcut(o, GDK_KEY_c, GDK_CONTROL_MASK));
  EXPECT_EQ(ReadClipboard(o), "harbour lantern");
  // The menu's other actions.
  ASSERT_TRUE(o.activate_action("livetext.copy-all"));
  // All the text is copied although only two words are selected at this point.
  EXPECT_EQ(ReadClipboard(o), "harbour lantern copper\nmeadow signal");
  ASSERT_TRUE(PressShortcut(o, GDK_KEY_a, GDK_CONTROL_MASK));
  EXPECT_EQ(o.selection().selectedText(), "harbour lantern copper\nmeadow signal");
  // A click beside the words ends the selection; Ctrl+C then copies nothing.
  o.dragBegan({5, 5});
  o.dragEnded({5, 5});
  EXPECT_FALSE(o.selection().hasSelection());
  SetClipboard(o, "kept");
  // The return value is ignored on purpose, since the clipboard content is what counts: "kept"
  // must survive.
  PressShortcut(o, GDK_KEY_c, GDK_CONTROL_MASK);
  EXPECT_EQ(ReadClipboard(o), "kept");
  // A drag that starts off the words selects nothing.
  o.dragBegan({5, 5});
  // The drag passes over a word, but it began at (5, 5), where there is none, so there is no
  // anchor to select from.
  o.dragMoved(w.at(words[2].box));
  o.dragEnded(w.at(words[2].box));
  EXPECT_FALSE(o.selection().hasSelection());
  EXPECT_TRUE(w.opened.empty());
}

TEST(ImageAnalysisOverlayView, AClickOnACodeOpensWebLinksAndCopiesEverythingElse) {
  ORVANE_WIDGET_TEST();
  struct Case {
    size_t code;
    std::vector<std::string> opened;
    std::string clipboard;
  };
  const Case cases[] = {
      {0, {"https://example.org/menu"}, "untouched"},
      {1, {}, "file:///etc/passwd"},
      {2, {}, "4006381333931"},
  };
  for (const auto& c : cases) {
    // A new window for each case starts with an empty `opened` list, so links from an earlier case
    // cannot leak in.
    OverlayWindow w;
    SetClipboard(w.overlay, "untouched");
    Point p = w.at(Fixture().codes[c.code].box);
    w.overlay.dragBegan(p);
    // The release is one point away from the press, which must still count as a click and not as a
    // drag.
    w.overlay.dragEnded({p.x + 1, p.y + 1});
    EXPECT_EQ(w.opened, c.opened) << c.code;
    // For the web link the clipboard must still read "untouched": a code is either opened or
    // copied, not both.
    EXPECT_EQ(ReadClipboard(w.overlay), c.clipboard) << c.code;
  }
}

TEST(ImageAnalysisOverlayView, NothingFoundOrNoAnalysisLeavesThePictureAlone) {
  ORVANE_WIDGET_TEST();
  OverlayWindow w;
  // The window's constructor has set the fixture, so the overlay starts out taking input. When it
  // cannot be a target, GTK passes pointer events on to the widgets beneath, which matters both
  // for an empty analysis and for none.
  EXPECT_TRUE(w.overlay.get_can_target());
  w.overlay.setAnalysis(ImageAnalysis{}, kPicture);
  EXPECT_FALSE(w.overlay.get_can_target());
  w.overlay.setAnalysis(std::nullopt, kPicture);
  EXPECT_FALSE(w.overlay.get_can_target());
}

// ---- the picture view with the real analyzer ----

struct ViewWindow {
  testkit::TempDir dir;
  // Declared before `view`, because members are initialized in order and the view is built from
  // it.
  std::shared_ptr<TesseractImageAnalyzer> analyzer = std::make_shared<TesseractImageAnalyzer>(testing::Unhurried());
  Gtk::Window window;
  LiveTextImageView view{analyzer};
  ViewWindow() {
    window.set_child(view);
    window.set_default_size(600, 400);
    window.present();
    EXPECT_TRUE(RunUntil([&] { return view.get_width() > 0; }));
  }
  ~ViewWindow() { window.destroy(); }
  // Writes a PNG with one line of the given words into the temporary directory, so the file exists
  // as long as this object does.
  std::filesystem::path picture(const std::string& name, const std::vector<std::string>& words) {
    TestPicture p(700, 200);
    p.line(30, 110, words, 48);
    auto file = dir.path() / name;
    p.save(file);
    return file;
  }
  // Counts the open top-level windows of the process; a dialog would raise the number.
  size_t toplevels() const { return g_list_model_get_n_items(gtk_window_get_toplevels()); }
};

TEST(LiveTextImageView, AChangedPictureDropsTheAnalysisOfTheOldOne) {
  ORVANE_WIDGET_TEST();
  ViewWindow w;
  auto a = w.picture("a.png", {"harbour", "copper"});
  auto b = w.picture("b.png", {"meadow", "violet"});
  w.view.setURL(a);
  // The main loop has not run since setURL, so this sees the state right after the change.
  EXPECT_EQ(w.view.analysis(), std::nullopt);  // nothing while it runs
  EXPECT_FALSE(w.view.overlay().get_can_target());
  w.view.setURL(b);
  // Waiting for idle as well as for the result lets the analyzer's counters settle before they are
  // compared below.
  ASSERT_TRUE(RunUntil([&] { return w.view.analysis().has_value() && w.analyzer->idle(); }));
  std::vector<std::string> texts;
  for (const auto& word : AllWords(*w.view.analysis())) texts.push_back(word.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"meadow", "violet"}));
  // The first picture's analysis was cancelled, waiting or running.
  EXPECT_EQ(w.analyzer->counts().finished, 1u);
  EXPECT_EQ(w.analyzer->counts().cancelled, 1u);
  // Runs whatever is still queued, so that a late result of the first picture would show up in the
  // next check.
  Drain();
  EXPECT_EQ(AllWords(*w.view.analysis())[0].text, "meadow");
}

TEST(LiveTextImageView, ABrokenPictureGivesNoAnalysisAndNoAlert) {
  ORVANE_WIDGET_TEST();
  ViewWindow w;
  // Taken before a broken file is opened, as the number to compare with at the end.
  const size_t windows = w.toplevels();
  auto good = w.picture("good.png", {"pebble"});
  std::string png;
  {
    std::ifstream in(good, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto truncated = w.dir.path() / "truncated.png";
  // Only the first third is written, so the file begins like a real PNG and then breaks off. The
  // temporary stream closes at the end of the statement, so the file is complete on disk before
  // the view reads it.
  std::ofstream(truncated, std::ios::binary) << png.substr(0, png.size() / 3);
  auto noise = w.dir.path() / "noise.png";
  std::ofstream(noise, std::ios::binary) << std::string(4096, '\x5a');
  for (const auto& file : {truncated, noise}) {
    w.view.setURL(file);
    Drain();
    EXPECT_EQ(w.view.image().picture(), nullptr) << file;
    EXPECT_EQ(w.view.analysis(), std::nullopt) << file;
  }
  // Neither file gave a picture, so the analyzer must not have been given any work.
  EXPECT_EQ(w.analyzer->counts().started, 0u);
  EXPECT_EQ(w.toplevels(), windows);
}

TEST(LiveTextImageView, TheOverlayFollowsZoomAndScroll) {
  ORVANE_WIDGET_TEST();
  // Turned off so that positions are not read in the middle of a transition. The settings object
  // is shared by the whole process.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  ViewWindow w;
  w.view.setURL(w.picture("zoom.png", {"orchard", "pebble"}));
  ASSERT_TRUE(RunUntil([&] { return w.view.analysis().has_value(); }));
  // Copied rather than referenced, as it is used through all the zoom steps. It is the second
  // word, so its x offset is well away from zero and an error in scale shows.
  const auto word = AllWords(*w.view.analysis())[1];
  auto& overlay = w.view.overlay();
  // The word's box lands where the picture view draws that part of the picture.
  auto check = [&](const char* when) {
    Drain();
    EXPECT_EQ(overlay.get_width(), w.view.image().get_width()) << when;
    EXPECT_EQ(overlay.get_height(), w.view.image().get_height()) << when;
    // The expected place is computed from the picture view's own layout, independently of the
    // overlay's mapping, with half a point allowed for rounding.
    const cells::Rect placed = w.view.layout().pictureRect();
    const double m = w.view.layout().magnification();
    const cells::Rect onScreen = overlay.mapping().toOverlay(word.box);
    EXPECT_NEAR(onScreen.x, placed.x + word.box.x * m, 0.5) << when;
    EXPECT_NEAR(onScreen.y, placed.y + word.box.y * m, 0.5) << when;
    EXPECT_NEAR(onScreen.width, word.box.width * m, 0.5) << when;
    // A press there starts on the word.
    overlay.dragBegan({onScreen.x + onScreen.width / 2, onScreen.y + onScreen.height / 2});
    // The drag runs from the middle of the word to 2 points inside its right edge, so anchor and
    // focus are the same word and exactly that word is selected.
    overlay.dragMoved({onScreen.x + onScreen.width - 2, onScreen.y + onScreen.height / 2});
    overlay.dragEnded({onScreen.x + onScreen.width - 2, onScreen.y + onScreen.height / 2});
    EXPECT_EQ(overlay.selection().selectedText(), word.text) << when;
  };
  check("fitted");
  for (int step = 0; step < 3; ++step) {
    w.view.zoom(Zoom::zoomIn);
    // Waits until the content is wider than the view, which makes sure there is something to
    // scroll.
    ASSERT_TRUE(RunUntil([&] { return w.view.get_hadjustment()->get_upper() > w.view.get_width() + 1; }));
  }
  check("zoomed in");
  auto h = w.view.get_hadjustment();
  // The upper bound less one page is the largest value an adjustment can take, that is the right
  // edge.
  h->set_value(h->get_upper() - h->get_page_size());
  check("scrolled to the right edge");
}

}  // namespace
}  // namespace app::sheets
