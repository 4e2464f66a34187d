// Widget tests of the message rendering views: structure and behaviour
// through their input methods, and the ink of message text as drawn.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <giomm/menu.h>
#include <gtkmm/box.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/window.h>

#include <fstream>

#include "app/cells/bubble_view.h"
#include "app/cells/media_views.h"
#include "app/cells/message_text_view.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_pixels.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

using testkit::RunUntil;

const Rgba kBlack{0, 0, 0, 1};
const Rgba kLinkBlue{0, 0.4, 1, 1};

// Plain upright text in fixed colours, so the results do not depend on whether the desktop is
// light or dark. Two calls with the same string give equal styled text, which the tests of kept
// lines rely on.
StyledText Styled(const std::string& text) {
  return attributedMessageText(text, messageFont(), StyleColor::fixed(kBlack), false, {}, StyleColor::fixed(kLinkBlue));
}

// The fill depends on both the colours and the area. Fewer than two colours leave the solid
// incoming colour; two colours ask for a gradient, which needs an area before it can be drawn.
TEST(BubbleViews, FillAndTail) {
  ORVANE_WIDGET_TEST();
  BubbleView bubble;
  const Rgba a{1, 0, 0, 1}, b{0, 0, 1, 1};
  EXPECT_EQ(bubble.fill().kind, BubbleFill::Kind::solid);
  EXPECT_EQ(bubble.fill().color, incomingBubbleColor(currentAppearance()));
  bubble.setGradientColors(std::vector<Rgba>{a});
  EXPECT_EQ(bubble.fill().kind, BubbleFill::Kind::solid);
  bubble.setGradientColors(std::vector<Rgba>{a, b});
  EXPECT_EQ(bubble.fill().kind, BubbleFill::Kind::none);  // no area yet
  bubble.setGradientArea({0, -50, 300, 400});
  EXPECT_EQ(bubble.fill().kind, BubbleFill::Kind::gradient);
  // The incoming colour follows the style without being set again.
  BubbleView other;
  // The style manager is shared by the whole process, so the scheme found here is put back at the
  // end; otherwise later tests would run with a forced light appearance.
  AdwStyleManager* style = adw_style_manager_get_default();
  AdwColorScheme before = adw_style_manager_get_color_scheme(style);
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_DARK);
  EXPECT_EQ(other.fill().color, incomingBubbleColor(Appearance::dark));
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_LIGHT);
  EXPECT_EQ(other.fill().color, incomingBubbleColor(Appearance::light));
  adw_style_manager_set_color_scheme(style, before);

  BubbleTailView tail;
  // The tail is decoration: without targeting, the pointer passes through it to whatever lies
  // below.
  EXPECT_FALSE(tail.get_can_target());
  EXPECT_EQ(tail.side(), TailSide::trailing);
}

TEST(MessageTextView, MeasuresItsText) {
  ORVANE_WIDGET_TEST();
  MessageTextView view;
  // Without text there is no size at all, not the height of an empty line.
  EXPECT_EQ(view.intrinsicSize(), (MessageTextView::Size{0, 0}));
  view.setText(Styled("Hi"));
  auto one = view.intrinsicSize();
  EXPECT_GT(one.width, 0);
  EXPECT_LT(one.width, 100);
  EXPECT_GT(one.height, 0);
  std::string longText;
  // Forty words are far too wide for one line, so the text must wrap at the default limit of 400.
  // The lower bound of 300 checks that lines are filled and not broken early.
  for (int i = 0; i < 40; ++i) longText += "word ";
  view.setText(Styled(longText));
  auto wrapped = view.intrinsicSize();
  EXPECT_LE(wrapped.width, 400);
  EXPECT_GT(wrapped.width, 300);
  EXPECT_GE(wrapped.height, 2 * one.height);
  view.setMaxWidth(200);
  EXPECT_LE(view.intrinsicSize().width, 200);
  // Half the width means more lines, so the height must grow: the new limit has to discard the
  // earlier measurement.
  EXPECT_GT(view.intrinsicSize().height, wrapped.height);
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  // A size of -1 asks for the width without a given height. GTK must be told the same natural
  // width that intrinsicSize reports, or the row would be allocated a width the text was not
  // wrapped for.
  view.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  EXPECT_EQ(natural, view.intrinsicSize().width);
}

// A row shown again sets the same text: its lines are kept. Another text,
// other styles or a selection to clear lay it out anew.
TEST(MessageTextView, TheSameStyledTextKeepsItsLines) {
  // layoutSerial is the witness here: it stays the same while the existing lines are reused and
  // changes when the text is laid out again.
  ORVANE_WIDGET_TEST();
  MessageTextView view;
  view.setText(Styled("see you at the station"));
  const auto size = view.intrinsicSize();
  unsigned serial = view.layoutSerial();
  view.setText(Styled("see you at the station"));
  EXPECT_EQ(view.layoutSerial(), serial);
  EXPECT_EQ(view.intrinsicSize(), size);

  struct Case {
    const char* name;
    StyledText text;
  };
  std::vector<Case> cases;
  cases.push_back({"another text", Styled("see you at the stations")});
  cases.push_back({"italic", attributedMessageText("see you at the station", messageFont(), StyleColor::fixed(kBlack),
                                                   true, {}, StyleColor::fixed(kLinkBlue))});
  // The starting text is set again before each case, so the serial compared against belongs to it
  // and not to what the previous case left behind.
  for (auto& c : cases) {
    view.setText(Styled("see you at the station"));
    serial = view.layoutSerial();
    view.setText(std::move(c.text));
    EXPECT_NE(view.layoutSerial(), serial) << c.name;
  }
  // Another colour is only drawn: the colours are not part of the layout.
  view.setText(Styled("see you at the station"));
  serial = view.layoutSerial();
  view.setText(attributedMessageText("see you at the station", messageFont(), StyleColor::fixed({1, 0, 0, 1}), false,
                                     {}, StyleColor::fixed(kLinkBlue)));
  // The serial staying put shows that the lines were reused, and the new text colour shows that
  // the call was not simply skipped as a repeat.
  EXPECT_EQ(view.layoutSerial(), serial);
  EXPECT_EQ(view.textColor(), (Rgba{1, 0, 0, 1}));
  view.setText(Styled("see you at the station"));
  // Equal text must not be a reason to return early when something is selected: the view may now
  // be showing another row, and the old selection must go.
  view.selectAll();
  ASSERT_FALSE(view.selectedText().empty());
  view.setText(Styled("see you at the station"));
  EXPECT_TRUE(view.selectedText().empty());
}

struct LinkFixture {
  MessageTextView view;
  std::vector<std::string> opened;
  std::vector<std::string> dragged;
  int clicks = 0;
  LinkFixture() {
    view.setText(Styled("go example.com"));
    view.openLink = [this](const std::string& url) { opened.push_back(url); };
    view.dragLink = [this](const LinkRun& l) { dragged.push_back(l.url); };
    view.onClick = [this] { ++clicks; };
  }
};

// A press on a link stays undecided until the pointer moves far enough or is released. A move of 3
// px is still within the limit and opens the link on release; 5 px is beyond it and starts a drag,
// after which the release must not open anything.
TEST(MessageTextView, LinksOpenOnReleaseAndDragBeyondFourPixels) {
  ORVANE_WIDGET_TEST();
  struct Case {
    std::string name;
    double dx;
    std::vector<std::string> opened, dragged;
  };
  const Case cases[] = {
      {"press and release", 0, {"http://example.com"}, {}},
      {"3 px move", 3, {"http://example.com"}, {}},
      {"5 px move", 5, {}, {"http://example.com"}},
  };
  for (const auto& c : cases) {
    LinkFixture f;
    auto size = f.view.intrinsicSize();
    // The link ends the line, so a point 10 px from the right edge at half height lies on it.
    double x = size.width - 10, y = size.height / 2.0;  // inside "example.com"
    ASSERT_TRUE(f.view.link(x, y)) << c.name;
    f.view.pointerPressed(GDK_BUTTON_PRIMARY, 1, x, y);
    f.view.pointerMoved(x + c.dx, y);
    f.view.pointerReleased(x + c.dx, y);
    EXPECT_EQ(f.opened, c.opened) << c.name;
    EXPECT_EQ(f.dragged, c.dragged) << c.name;
    // A press used up by a link, opened or dragged, must not count as a click on the message as
    // well.
    EXPECT_EQ(f.clicks, 0) << c.name;
  }
}

TEST(MessageTextView, NoLinkBesideAShortLineAndCursors) {
  ORVANE_WIDGET_TEST();
  LinkFixture f;
  // The longer second line makes the view wider than the first, which leaves empty space to the
  // right of the link. Text layouts tend to answer such a point with the nearest character, and
  // that would wrongly hit the link.
  f.view.setText(Styled("go example.com\nand a much longer second line of text"));
  auto size = f.view.intrinsicSize();
  double lineY = 8;
  double endOfLink = 0;
  // Steps across the first line pixel by pixel and keeps the last x that hits the link, so the
  // test need not know the font's widths.
  for (double x = 0; x < size.width; x += 1) {
    if (f.view.link(x, lineY)) endOfLink = x;
  }
  ASSERT_GT(endOfLink, 0);
  EXPECT_FALSE(f.view.link(endOfLink + 6, lineY));  // just right of the line's end
  EXPECT_EQ(f.view.cursorAt(endOfLink - 2, lineY), TextCursor::pointingHand);
  // At x = 2 the pointer is on the plain word before the link: an arrow while selection is off, a
  // text beam once it is allowed.
  EXPECT_EQ(f.view.cursorAt(2, lineY), TextCursor::arrow);
  f.view.setAllowsTextSelection(true, 0);
  EXPECT_EQ(f.view.cursorAt(2, lineY), TextCursor::iBeam);
  // A click beside the line goes to the message while selection is not allowed.
  f.view.setAllowsTextSelection(false, 0);
  f.view.pointerPressed(GDK_BUTTON_PRIMARY, 1, endOfLink + 6, lineY);
  f.view.pointerReleased(endOfLink + 6, lineY);
  EXPECT_EQ(f.clicks, 1);
  EXPECT_TRUE(f.opened.empty());
}

// Where a text view's glyphs are drawn: the ink (opaque pixels) inside and
// outside its allocation, the extent of the last line's ink, and the middle
// of the pixels in the link colour.
struct TextInk {
  int inside = 0, outside = 0;
  // The starting extents are impossible on purpose: if the last line has no ink, left stays huge
  // and right hugely negative, and the edge checks fail instead of passing by accident.
  double left = 1e9, right = -1e9;
  std::optional<std::pair<double, double>> link;
};

// Renders well beyond the view, 500 px to either side and 10 px above and below, so glyphs drawn
// outside the allocation are counted and not clipped away unseen.
TextInk InkOf(MessageTextView& view) {
  const double w = view.get_width(), h = view.get_height();
  testkit::Pixels p = testkit::RenderWidget(GTK_WIDGET(view.gobj()),
                                            GRAPHENE_RECT_INIT(-500, -10, static_cast<float>(w + 1000),
                                                               static_cast<float>(h + 20)));
  TextInk ink;
  std::vector<std::pair<double, double>> blue;
  p.each(GRAPHENE_RECT_INIT(-500, -10, static_cast<float>(w + 1000), static_cast<float>(h + 20)),
         [&](double x, double y, const testkit::Pixel& px) {
           // Faint pixels at the soft edges of glyphs are skipped, so they count neither as ink
           // inside nor as ink outside.
           if (px.alpha < 0.5) return;
           const bool in = x >= 0 && y >= 0 && x < w && y < h;
           ++(in ? ink.inside : ink.outside);
           if (!in) return;
           // With a height of 20 this band covers y from 8 up to, but not including, 16.
           if (y >= h - 12 && y < h - 4) {  // the body of the last line's glyphs
             ink.left = std::min(ink.left, x);
             ink.right = std::max(ink.right, x + 1);
           }
           // Relies on the caller using pure blue for links: black text has no blue and fails the
           // first condition. The half pixel added moves the point to the pixel's middle.
           if (px.blue > 0.8 && px.red < 0.3 && px.alpha > 0.8) blue.emplace_back(x + 0.5, y + 0.5);
         });
  // Takes one of the pixels found, not their average, so the point lies on a glyph and cannot fall
  // into a gap between letters.
  if (!blue.empty()) ink.link = blue[blue.size() / 2];
  return ink;
}

// Right-to-left and mixed text is drawn inside the view, each paragraph on
// the side its base direction gives, and a link is hit where its glyphs are.
TEST(MessageTextView, RightToLeftAndMixedTextIsDrawnInsideTheView) {
  ORVANE_WIDGET_TEST();
  // A text on one line fills the view, so its ink must reach both edges. In a wrapped text the
  // last line may be shorter, and then the edge it touches tells the paragraph's direction: right
  // for Arabic, left for Latin.
  enum class Side { left, right, both };
  struct Case {
    const char* name;
    std::string text;
    double maxWidth;
    Side side;  // where the last line touches the view's edge
    std::string link;
  } cases[] = {
      {"Arabic", "\u0645\u0631\u062d\u0628\u0627\u060c \u0643\u064a\u0641 \u062d\u0627\u0644\u0643 \u0627\u0644\u064a\u0648\u0645\u061f", 400, Side::both, ""},
      {"Hebrew", "\u05e9\u05dc\u05d5\u05dd! \u05de\u05d4 \u05e9\u05dc\u05d5\u05de\u05da?", 400, Side::both, ""},
      {"Latin with Arabic inside", "Meet at \u0645\u0642\u0647\u0649 \u0627\u0644\u0633\u0644\u0627\u0645 at 10", 400,
       Side::both, ""},
      {"Arabic wrapped over lines",
       "\u0645\u0631\u062d\u0628\u0627 \u0643\u064a\u0641 \u062d\u0627\u0644\u0643 \u0627\u0644\u064a\u0648\u0645 "
       "\u0645\u0631\u062d\u0628\u0627 \u0643\u064a\u0641 \u062d\u0627\u0644\u0643 \u0627\u0644\u064a\u0648\u0645 "
       "\u0645\u0631\u062d\u0628\u0627",
       120, Side::right, ""},
      {"Latin wrapped over lines", "see you at the station tomorrow morning then", 120, Side::left, ""},
      {"Arabic with a link", "\u0627\u0646\u0638\u0631 https://example.com/page \u0642\u0628\u0644 \u0627\u0644\u063a\u062f",
       400, Side::both, "https://example.com/page"},
  };
  for (const auto& c : cases) {
    Gtk::Window window;
    Gtk::Box box;
    auto* view = Gtk::make_managed<MessageTextView>();
    // Aligned to the start on both axes, the view is not stretched beyond its measured size. The
    // edge checks use its width and the last line is found from its height, so stretching would
    // spoil both.
    view->set_halign(Gtk::Align::START);
    view->set_valign(Gtk::Align::START);
    view->setMaxWidth(c.maxWidth);
    view->setText(attributedMessageText(c.text, messageFont(), StyleColor::fixed(kBlack), false, {},
                                        StyleColor::fixed({0, 0, 1, 1})));
    std::vector<std::string> opened;
    view->openLink = [&](const std::string& url) { opened.push_back(url); };
    box.append(*view);
    window.set_child(box);
    window.set_default_size(600, 200);
    window.present();
    ASSERT_TRUE(RunUntil([&] { return view->get_width() > 0 && view->get_mapped(); })) << c.name;
    testkit::Drain();
    const TextInk ink = InkOf(*view);
    EXPECT_GT(ink.inside, 20) << c.name;
    EXPECT_EQ(ink.outside, 0) << c.name;
    const double w = view->get_width();
    if (c.side != Side::right) {
      EXPECT_LE(ink.left, 3) << c.name;
    }
    if (c.side != Side::left) {
      EXPECT_GE(ink.right, w - 3) << c.name;
    }
    // The point comes from the drawn pixels, not from the layout, so this catches hit testing that
    // disagrees with the drawing, as when a link inside right-to-left text is mirrored or shifted.
    if (!c.link.empty()) {
      ASSERT_TRUE(ink.link) << c.name;
      auto [x, y] = *ink.link;
      ASSERT_TRUE(view->link(x, y)) << c.name;
      view->pointerPressed(GDK_BUTTON_PRIMARY, 1, x, y);
      view->pointerReleased(x, y);
      EXPECT_EQ(opened, std::vector<std::string>{c.link}) << c.name;
    }
    // The box is a local declared after the window and so is destroyed first; it is detached
    // before that happens.
    window.unset_child();
  }
}

TEST(MessageTextView, MultiClicksRightAfterAllowingAreIgnored) {
  ORVANE_WIDGET_TEST();
  MessageTextView view;
  view.setText(Styled("brave new"));
  double now = 100;
  // The clock is replaced by a local variable, so the test can move time forward without waiting.
  view.now = [&now] { return now; };
  view.setAllowsTextSelection(true, 100);
  // A double click at the very moment selection is allowed, 100 on the clock, may be the one that
  // allowed it, so it must not select a word too.
  view.pointerPressed(GDK_BUTTON_PRIMARY, 2, 2, 8);
  view.pointerReleased(2, 8);
  EXPECT_EQ(view.selectedText(), "");
  now = 100 + 5;  // well after the double-click interval
  view.pointerPressed(GDK_BUTTON_PRIMARY, 2, 2, 8);
  view.pointerReleased(2, 8);
  EXPECT_EQ(view.selectedText(), "brave");
  // The third press selects the whole line, and does so on the press itself: the text is checked
  // before any release.
  view.pointerPressed(GDK_BUTTON_PRIMARY, 3, 2, 8);
  EXPECT_EQ(view.selectedText(), "brave new");
  // Withdrawing permission also clears what was selected, so no highlight stays behind in a text
  // that can no longer be selected.
  view.setAllowsTextSelection(false, 106);
  EXPECT_EQ(view.selectedText(), "");
}

TEST(MessageTextView, RightClickShowsTheCellsMenuUnlessSelectionIsAllowed) {
  ORVANE_WIDGET_TEST();
  MessageTextView view;
  view.setText(Styled("some text"));
  auto cellMenu = Gio::Menu::create();
  cellMenu->append("Reply", "cell.reply");
  int asked = 0;
  // Counts how often the view asks for the cell's menu. The first right click asks once; after
  // selection is allowed the count must stay at 1, because the view then shows its own Copy and
  // Select All.
  view.cellMenu = [&] {
    ++asked;
    return cellMenu;
  };
  view.pointerPressed(GDK_BUTTON_SECONDARY, 1, 5, 5);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(view.openMenu());
  EXPECT_EQ(view.openMenu()->get_menu_model(), cellMenu);
  view.setAllowsTextSelection(true, 0);
  view.pointerPressed(GDK_BUTTON_SECONDARY, 1, 5, 5);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(view.openMenu());
  auto model = view.openMenu()->get_menu_model();
  ASSERT_EQ(model->get_n_items(), 2);
  std::vector<std::string> labels;
  for (int i = 0; i < 2; ++i) {
    // The call returns a reference of its own, or null when there is no string label, hence the
    // check and the unref. The text is copied into the vector before the variant that owns it is
    // released.
    GVariant* v = g_menu_model_get_item_attribute_value(model->gobj(), i, "label", G_VARIANT_TYPE_STRING);
    ASSERT_TRUE(v);
    labels.emplace_back(g_variant_get_string(v, nullptr));
    g_variant_unref(v);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Copy", "Select All"}));
}

TEST(LoopingVideoView, PlaysOnlyWhileMappedAndMuted) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir;
  auto file = dir.path() / "not-a-video.mp4";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // play opens the file.
  std::ofstream(file) << "this is no video";
  Gtk::Window window;
  auto* view = Gtk::make_managed<LoopingVideoView>();
  std::vector<std::string> errors;
  view->onError = [&](const std::string& e) { errors.push_back(e); };
  view->play(file.string());
  ASSERT_TRUE(view->stream());
  EXPECT_EQ(view->get_paintable(), view->stream());
  EXPECT_EQ(view->get_content_fit(), Gtk::ContentFit::COVER);
  EXPECT_TRUE(view->stream()->get_muted());
  EXPECT_TRUE(view->stream()->get_loop());
  // play prepares a muted, looping stream but does not start it; mapping the view does that.
  EXPECT_FALSE(view->stream()->get_playing());  // not mapped yet
  window.set_child(*view);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return view->get_mapped(); }));
  // Mapping started it (unless the file already failed, which ends playing).
  EXPECT_TRUE(view->stream()->get_playing() || view->stream()->get_error());
  // The failure arrives later through the main loop, so the test waits for it. One bad file must
  // be reported exactly once.
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.size(), 1u);
  // Hiding the window unmaps the view, which must leave the stream stopped and still muted.
  window.set_visible(false);
  ASSERT_TRUE(RunUntil([&] { return !view->get_mapped(); }));
  EXPECT_FALSE(view->stream()->get_playing());
  EXPECT_TRUE(view->stream()->get_muted());
}

TEST(DisplayImageView, TakesNoDrops) {
  ORVANE_WIDGET_TEST();
  DisplayImageView view;
  // A real picture widget (a custom GType name once made it a bare widget that ignored every setting).
  EXPECT_TRUE(GTK_IS_PICTURE(view.gobj()));
  EXPECT_EQ(view.get_content_fit(), Gtk::ContentFit::CONTAIN);
  // Looks at the controllers actually attached, in both the plain and the async form, since a drop
  // target here could take files meant for the views around the picture.
  auto controllers = view.observe_controllers();
  for (guint i = 0; i < controllers->get_n_items(); ++i) {
    auto* c = static_cast<GObject*>(g_list_model_get_item(controllers->gobj(), i));
    EXPECT_FALSE(GTK_IS_DROP_TARGET(c) || GTK_IS_DROP_TARGET_ASYNC(c));
    // Getting an item from the list hands over a reference, which is released on each pass.
    g_object_unref(c);
  }
}

}  // namespace
}  // namespace app::cells
