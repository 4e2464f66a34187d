// Widget tests of the reply quote, its connector and the reactions badge.
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "app/cells/reactions_badge.h"
#include "app/cells/reply_quote_view.h"
#include "platform/ui/row_table.h"
#include "testkit/main_loop.h"
#include "testkit/widget_pixels.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

// Does a parent's part of the layout, measuring at a width before allocating it. The pointer tests
// need this: an unallocated quote has no size, so inside() would refuse each point.
void AllocateQuote(ReplyQuoteView& quote, int width) {
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  quote.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, b1, b2);
  quote.size_allocate(Gtk::Allocation(0, 0, width, natural), -1);
}

TEST(ReplyQuoteView, TextWidthAndTarget) {
  ORVANE_WIDGET_TEST();
  ReplyQuoteView quote;
  quote.setQuote("", 276);
  EXPECT_EQ(quote.label().get_text(), "Attachment");
  std::string longText;
  // Sixty words on one line are far wider than 276 px, so the text has to reach both the width
  // limit and the line limit.
  for (int i = 0; i < 60; ++i) longText += "quoted ";
  quote.setQuote(longText, 276);
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  quote.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, b1, b2);
  EXPECT_EQ(natural, 300);  // the label's limit and the 12 px insets
  quote.measure(Gtk::Orientation::VERTICAL, 300, minimum, natural, b1, b2);
  int oneLine = 0;
  quote.setQuote("short", 276);
  quote.measure(Gtk::Orientation::VERTICAL, 300, minimum, oneLine, b1, b2);
  // oneLine - 14 is the height of a single line without the insets. Were that 18 px, three lines
  // would measure 3 * 18 + 14 = 68, between the bounds of 50 and 86.
  EXPECT_GT(natural, 2 * (oneLine - 14) + 14);  // wraps …
  EXPECT_LT(natural, 4 * (oneLine - 14) + 14);  // … to at most three lines
  // Not clickable: the label takes its own presses; clickable: the quote does.
  EXPECT_TRUE(quote.label().get_can_target());
  quote.setOnClick([] {});
  EXPECT_FALSE(quote.label().get_can_target());
  quote.setOnClick(nullptr);
  EXPECT_TRUE(quote.label().get_can_target());
}

TEST(ReplyQuoteView, PressHighlightFollowsThePointerAndReleaseInsideClicks) {
  ORVANE_WIDGET_TEST();
  ReplyQuoteView quote;
  quote.setQuote("the quoted words", 276);
  // The width decides which points below are outside: at 200 px, x = 250 has left the quote and x
  // = 30 is within it.
  AllocateQuote(quote, 200);
  int clicks = 0;
  quote.setOnClick([&] { ++clicks; });
  quote.pointerPressed(20, 10);
  EXPECT_TRUE(quote.isPressed());
  quote.pointerMoved(250, 10);  // out
  EXPECT_FALSE(quote.isPressed());
  quote.pointerMoved(30, 12);  // back in
  EXPECT_TRUE(quote.isPressed());
  quote.pointerReleased(30, 12);
  EXPECT_FALSE(quote.isPressed());
  EXPECT_EQ(clicks, 1);
  // Released outside: nothing.
  quote.pointerPressed(20, 10);
  // A negative y is above the quote. The highlight goes but the press is still tracked, so it is
  // the release that has to turn the click down.
  quote.pointerMoved(20, -40);
  quote.pointerReleased(20, -40);
  EXPECT_FALSE(quote.isPressed());
  EXPECT_EQ(clicks, 1);
  // Without a click handler a press shows nothing.
  quote.setOnClick(nullptr);
  // pointerPressed returns before it sets tracking_, so the release that follows has nothing to
  // finish either.
  quote.pointerPressed(20, 10);
  EXPECT_FALSE(quote.isPressed());
  quote.pointerReleased(20, 10);
  EXPECT_EQ(clicks, 1);
}

TEST(ReplyConnectorView, NeverATargetAndFollowsItsFrames) {
  ORVANE_WIDGET_TEST();
  ReplyConnectorView connector;
  EXPECT_FALSE(connector.get_can_target());
  // The quote ends at y = 8 + 30 = 38 and the target starts at 60; that gap of 22 px leaves room
  // for a path of four steps.
  connector.update(true, {44, 8, 200, 30}, {150, 60, 100, 40});
  EXPECT_EQ(connector.path().size(), 4u);
  // Now the target starts at 41, only 3 px below the quote, and the path shrinks to one step, too
  // few for the connector to draw anything.
  connector.update(true, {44, 8, 200, 30}, {150, 41, 100, 20});
  EXPECT_EQ(connector.path().size(), 1u);
}

TEST(ReactionsBadge, ColoursLabelAndClick) {
  ORVANE_WIDGET_TEST();
  ReactionsBadge badge;  // a member of its cell, not managed
  EXPECT_EQ(badge.get_tooltip_text(), "Show Reactions");
  EXPECT_TRUE(platform::ui::TakesPress(badge));
  const Rgba tint{0.5, 0.2, 0.9, 1};
  // The same emoji given twice is shown once, followed by the count.
  badge.configure({"\U0001F44D", "\U0001F44D"}, false, tint);
  EXPECT_EQ(badge.text(), "\U0001F44D 2");
  EXPECT_EQ(badge.accessibleLabel(), "Reactions: \U0001F44D 2");
  EXPECT_EQ(badge.fillColor(), StyleColor::incomingBubble());
  EXPECT_FALSE(badge.has_css_class("mine"));
  // The second argument moves the fill from the incoming bubble's colour to the tint passed in,
  // and adds the "mine" class.
  badge.configure({"\U0001F44D"}, true, tint);
  EXPECT_EQ(badge.fillColor(), StyleColor::fixed(tint));
  EXPECT_TRUE(badge.has_css_class("mine"));  // white text
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  badge.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, b1, b2);
  EXPECT_EQ(natural, 24);
  badge.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, b1, b2);
  // Even with one emoji the badge is no narrower than its height of 24 px.
  EXPECT_GE(minimum, 24);
  int clicks = 0;
  badge.onClick = [&] { ++clicks; };
  Gtk::Window window;
  window.set_child(badge);
  window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return badge.get_mapped(); }));
  badge.activate();  // keyboard activation is a click too
  // The click is waited for through the main loop, so the test doesn't depend on it arriving
  // inside activate().
  ASSERT_TRUE(testkit::RunUntil([&] { return clicks == 1; }));
  // The badge is a local that the window doesn't own, so it is taken out before either is
  // destroyed.
  window.unset_child();
}

// The filled pill holds its label's ink with the 5 px of padding on each
// side: the emoji and the count lie inside the fill, none of it is cut.
TEST(ReactionsBadge, ThePillHoldsItsLabel) {
  ORVANE_WIDGET_TEST();
  const Rgba tint{0.5, 0.2, 0.9, 1};
  struct Case {
    const char* name;
    std::vector<std::string> emojis;
    bool mine;
  } cases[] = {
      {"one emoji", {"\U0001F44D"}, false},
      {"two emoji and a count", {"\U0001F44D", "\u2764\uFE0F"}, false},
      {"three emoji and a count", {"\U0001F44D", "\u2764\uFE0F", "\U0001F602", "\U0001F525"}, true},
      {"one emoji twice", {"\U0001F602", "\U0001F602"}, true},
  };
  for (const auto& c : cases) {
    Gtk::Window window;
    ReactionsBadge badge;
    // Centred, the badge keeps its natural size; filling the 200 by 60 window would leave room
    // around the label and hide a pill that is too narrow.
    badge.set_halign(Gtk::Align::CENTER);
    badge.set_valign(Gtk::Align::CENTER);
    badge.configure(c.emojis, c.mine, tint);
    window.set_child(badge);
    window.set_default_size(200, 60);
    window.present();
    ASSERT_TRUE(testkit::RunUntil([&] { return badge.get_mapped() && badge.get_width() > 0; })) << c.name;
    testkit::Drain();
    GtkWidget* self = GTK_WIDGET(badge.gobj());
    const graphene_rect_t b = testkit::BoundsIn(self, self);
    const Rgba fill = badge.fillColor().in(currentAppearance());
    // The fill along the badge's middle row, drawn without the label.
    GtkWidget* label = gtk_widget_get_first_child(self);
    // An invisible label still takes its space, so the pill is drawn at the width it has with its
    // text.
    gtk_widget_set_opacity(label, 0);
    testkit::Pixels pill = testkit::RenderWidget(self, GRAPHENE_RECT_INIT(-20, 0, b.size.width + 40, b.size.height));
    gtk_widget_set_opacity(label, 1);
    // The edges start crossed over, so if no pixel matches the fill, the later check that left is
    // less than right fails instead of passing on empty results.
    double fillLeft = 1e9, fillRight = -1e9;
    pill.each(GRAPHENE_RECT_INIT(-20, std::floor(b.size.height / 2), b.size.width + 40, 1),
              [&](double x, double, const testkit::Pixel& p) {
                // Near-full alpha and a close colour match leave out the partly covered pixels at
                // the pill's ends.
                if (p.alpha > 0.99 && std::abs(p.red - fill.red) < 0.02 && std::abs(p.green - fill.green) < 0.02 &&
                    std::abs(p.blue - fill.blue) < 0.02) {
                  fillLeft = std::min(fillLeft, x);
                  // x is a pixel's left edge, so its right edge is x + 1: a last pixel at 30 means
                  // the fill ends at 31.
                  fillRight = std::max(fillRight, x + 1);
                }
              });
    // The label's own ink, in the badge's coordinates.
    const graphene_rect_t l = testkit::BoundsIn(label, self);
    // The area reaches 20 px past each side of the label, so ink that spills out of the label's
    // own bounds is found too.
    testkit::Pixels text = testkit::RenderWidget(label, GRAPHENE_RECT_INIT(-20, -5, l.size.width + 40, l.size.height + 10));
    double inkLeft = 1e9, inkRight = -1e9;
    text.each(GRAPHENE_RECT_INIT(-20, -5, l.size.width + 40, l.size.height + 10),
              [&](double x, double, const testkit::Pixel& p) {
                // Faint antialiasing around the glyphs doesn't count as ink.
                if (p.alpha < 0.3) return;
                // Adding the label's origin turns its coordinates into the badge's, the ones the
                // fill was measured in.
                inkLeft = std::min(inkLeft, l.origin.x + x);
                inkRight = std::max(inkRight, l.origin.x + x + 1);
              });
    ASSERT_LT(inkLeft, inkRight) << c.name;
    ASSERT_LT(fillLeft, fillRight) << c.name;
    // The 2 px border lies inside the pill's edge, the label 5 px inside it.
    EXPECT_GE(inkLeft, fillLeft + 2) << c.name;
    EXPECT_LE(inkRight, fillRight - 2) << c.name;
    // Here the badge is declared after its window and so destroyed before it, which makes leaving
    // the window first necessary.
    window.unset_child();
  }
}

}  // namespace
}  // namespace app::cells
