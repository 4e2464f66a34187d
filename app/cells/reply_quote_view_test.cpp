// Widget tests of the reply quote, its connector and the reactions badge.
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "app/cells/reactions_badge.h"
#include "app/cells/reply_quote_view.h"
#include "platform/mainloop/testing.h"
#include "platform/ui/row_table.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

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
  for (int i = 0; i < 60; ++i) longText += "quoted ";
  quote.setQuote(longText, 276);
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  quote.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, b1, b2);
  EXPECT_EQ(natural, 300);  // the label's limit and the 12 px insets
  quote.measure(Gtk::Orientation::VERTICAL, 300, minimum, natural, b1, b2);
  int oneLine = 0;
  quote.setQuote("short", 276);
  quote.measure(Gtk::Orientation::VERTICAL, 300, minimum, oneLine, b1, b2);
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
  quote.pointerMoved(20, -40);
  quote.pointerReleased(20, -40);
  EXPECT_FALSE(quote.isPressed());
  EXPECT_EQ(clicks, 1);
  // Without a click handler a press shows nothing.
  quote.setOnClick(nullptr);
  quote.pointerPressed(20, 10);
  EXPECT_FALSE(quote.isPressed());
  quote.pointerReleased(20, 10);
  EXPECT_EQ(clicks, 1);
}

TEST(ReplyConnectorView, NeverATargetAndFollowsItsFrames) {
  ORVANE_WIDGET_TEST();
  ReplyConnectorView connector;
  EXPECT_FALSE(connector.get_can_target());
  connector.update(true, {44, 8, 200, 30}, {150, 60, 100, 40});
  EXPECT_EQ(connector.path().size(), 4u);
  connector.update(true, {44, 8, 200, 30}, {150, 41, 100, 20});
  EXPECT_EQ(connector.path().size(), 1u);
}

TEST(ReactionsBadge, ColoursLabelAndClick) {
  ORVANE_WIDGET_TEST();
  ReactionsBadge badge;  // a member of its cell, not managed
  EXPECT_EQ(badge.get_tooltip_text(), "Show Reactions");
  EXPECT_TRUE(platform::ui::TakesPress(badge));
  const Rgba tint{0.5, 0.2, 0.9, 1};
  badge.configure({"\U0001F44D", "\U0001F44D"}, false, tint);
  EXPECT_EQ(badge.text(), "\U0001F44D 2");
  EXPECT_EQ(badge.accessibleLabel(), "Reactions: \U0001F44D 2");
  EXPECT_EQ(badge.fillColor(), StyleColor::incomingBubble());
  EXPECT_FALSE(badge.has_css_class("mine"));
  badge.configure({"\U0001F44D"}, true, tint);
  EXPECT_EQ(badge.fillColor(), StyleColor::fixed(tint));
  EXPECT_TRUE(badge.has_css_class("mine"));  // white text
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  badge.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, b1, b2);
  EXPECT_EQ(natural, 24);
  badge.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, b1, b2);
  EXPECT_GE(minimum, 24);
  int clicks = 0;
  badge.onClick = [&] { ++clicks; };
  Gtk::Window window;
  window.set_child(badge);
  window.present();
  ASSERT_TRUE(platform::mainloop::RunUntil([&] { return badge.get_mapped(); }));
  badge.activate();  // keyboard activation is a click too
  ASSERT_TRUE(platform::mainloop::RunUntil([&] { return clicks == 1; }));
  window.unset_child();
}

}  // namespace
}  // namespace app::cells
