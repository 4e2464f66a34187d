// Widget tests of the message rendering views: structure and behaviour
// through their input methods, never pixels.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <giomm/menu.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/window.h>

#include <fstream>

#include "app/cells/bubble_view.h"
#include "app/cells/media_views.h"
#include "app/cells/message_text_view.h"
#include "platform/mainloop/testing.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

using platform::mainloop::RunUntil;

const Rgba kBlack{0, 0, 0, 1};
const Rgba kLinkBlue{0, 0.4, 1, 1};

StyledText Styled(const std::string& text) {
  return attributedMessageText(text, messageFont(), kBlack, false, {}, kLinkBlue);
}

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
  AdwStyleManager* style = adw_style_manager_get_default();
  AdwColorScheme before = adw_style_manager_get_color_scheme(style);
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_DARK);
  EXPECT_EQ(other.fill().color, incomingBubbleColor(Appearance::dark));
  adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_FORCE_LIGHT);
  EXPECT_EQ(other.fill().color, incomingBubbleColor(Appearance::light));
  adw_style_manager_set_color_scheme(style, before);

  BubbleTailView tail;
  EXPECT_FALSE(tail.get_can_target());
  EXPECT_EQ(tail.side(), TailSide::trailing);
}

TEST(MessageTextView, MeasuresItsText) {
  ORVANE_WIDGET_TEST();
  MessageTextView view;
  EXPECT_EQ(view.intrinsicSize(), (MessageTextView::Size{0, 0}));
  view.setText(Styled("Hi"));
  auto one = view.intrinsicSize();
  EXPECT_GT(one.width, 0);
  EXPECT_LT(one.width, 100);
  EXPECT_GT(one.height, 0);
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "word ";
  view.setText(Styled(longText));
  auto wrapped = view.intrinsicSize();
  EXPECT_LE(wrapped.width, 400);
  EXPECT_GT(wrapped.width, 300);
  EXPECT_GE(wrapped.height, 2 * one.height);
  view.setMaxWidth(200);
  EXPECT_LE(view.intrinsicSize().width, 200);
  EXPECT_GT(view.intrinsicSize().height, wrapped.height);
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  view.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  EXPECT_EQ(natural, view.intrinsicSize().width);
}

// A row shown again sets the same text: its lines are kept. Another text,
// other styles or a selection to clear lay it out anew.
TEST(MessageTextView, TheSameStyledTextKeepsItsLines) {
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
  cases.push_back({"italic", attributedMessageText("see you at the station", messageFont(), kBlack, true, {}, kLinkBlue)});
  cases.push_back({"colour", attributedMessageText("see you at the station", messageFont(), {1, 0, 0, 1}, false, {},
                                                   kLinkBlue)});
  for (auto& c : cases) {
    view.setText(Styled("see you at the station"));
    serial = view.layoutSerial();
    view.setText(std::move(c.text));
    EXPECT_NE(view.layoutSerial(), serial) << c.name;
  }
  view.setText(Styled("see you at the station"));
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
    double x = size.width - 10, y = size.height / 2.0;  // inside "example.com"
    ASSERT_TRUE(f.view.link(x, y)) << c.name;
    f.view.pointerPressed(GDK_BUTTON_PRIMARY, 1, x, y);
    f.view.pointerMoved(x + c.dx, y);
    f.view.pointerReleased(x + c.dx, y);
    EXPECT_EQ(f.opened, c.opened) << c.name;
    EXPECT_EQ(f.dragged, c.dragged) << c.name;
    EXPECT_EQ(f.clicks, 0) << c.name;
  }
}

TEST(MessageTextView, NoLinkBesideAShortLineAndCursors) {
  ORVANE_WIDGET_TEST();
  LinkFixture f;
  f.view.setText(Styled("go example.com\nand a much longer second line of text"));
  auto size = f.view.intrinsicSize();
  double lineY = 8;
  double endOfLink = 0;
  for (double x = 0; x < size.width; x += 1) {
    if (f.view.link(x, lineY)) endOfLink = x;
  }
  ASSERT_GT(endOfLink, 0);
  EXPECT_FALSE(f.view.link(endOfLink + 6, lineY));  // just right of the line's end
  EXPECT_EQ(f.view.cursorAt(endOfLink - 2, lineY), TextCursor::pointingHand);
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

TEST(MessageTextView, MultiClicksRightAfterAllowingAreIgnored) {
  ORVANE_WIDGET_TEST();
  MessageTextView view;
  view.setText(Styled("brave new"));
  double now = 100;
  view.now = [&now] { return now; };
  view.setAllowsTextSelection(true, 100);
  view.pointerPressed(GDK_BUTTON_PRIMARY, 2, 2, 8);
  view.pointerReleased(2, 8);
  EXPECT_EQ(view.selectedText(), "");
  now = 100 + 5;  // well after the double-click interval
  view.pointerPressed(GDK_BUTTON_PRIMARY, 2, 2, 8);
  view.pointerReleased(2, 8);
  EXPECT_EQ(view.selectedText(), "brave");
  view.pointerPressed(GDK_BUTTON_PRIMARY, 3, 2, 8);
  EXPECT_EQ(view.selectedText(), "brave new");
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
  EXPECT_FALSE(view->stream()->get_playing());  // not mapped yet
  window.set_child(*view);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return view->get_mapped(); }));
  // Mapping started it (unless the file already failed, which ends playing).
  EXPECT_TRUE(view->stream()->get_playing() || view->stream()->get_error());
  ASSERT_TRUE(RunUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.size(), 1u);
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
  auto controllers = view.observe_controllers();
  for (guint i = 0; i < controllers->get_n_items(); ++i) {
    auto* c = static_cast<GObject*>(g_list_model_get_item(controllers->gobj(), i));
    EXPECT_FALSE(GTK_IS_DROP_TARGET(c) || GTK_IS_DROP_TARGET_ASYNC(c));
    g_object_unref(c);
  }
}

}  // namespace
}  // namespace app::cells
