// Call cards: the texts and looks as a table (no display), the card's
// structure and its Call Back button (widget tests).
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include "app/cells/call_card_rules.h"
#include "app/cells/call_card_view.h"
#include "app/cells/testing/memory_call_manager.h"
#include "app/text/date_texts.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

using Call = model::Attachment::Call;
using Arrow = CallGlyph::Arrow;
constexpr int64_t kWhen = 1'700'000'000'000;  // 22:13 UTC

// Sets what the call code reads from a message: the sender's side, the time for a missed call, and
// the thread that Call Back must pass on.
model::ChatMessage CallMessage(bool fromMe) {
  model::ChatMessage m;
  m.id = "c1";
  m.threadID = "t7";
  m.isFromMe = fromMe;
  m.timestamp = kWhen;
  return m;
}

// The defaults leave both durations absent, which is a different input from 0 or an empty text;
// the table below covers both kinds and expects no second line for either.
Call MakeCall(bool video, CallOutcome outcome, std::optional<int64_t> duration = std::nullopt,
              std::optional<std::string> durationText = std::nullopt) {
  Call c;
  c.isVideo = video;
  c.outcome = outcome;
  c.duration = duration;
  c.durationText = std::move(durationText);
  return c;
}

// Runs each call through all the rule functions and compares every result with one row of the
// table. The expected time comes from the same DateTexts object that callTexts is given, so the
// rows test where the time is placed and not how it is formatted.
TEST(CallCardRules, TitlesGlyphsCirclesAndSecondLines) {
  text::DateTexts dates("en_US", "UTC");
  const std::string time = dates.shortTimeText(kWhen);
  // Checks once that the shared time is the 12-hour form of 22:13 in UTC; only the digits are
  // compared. ASSERT ends the test here, since the rows for missed calls build on this string.
  ASSERT_NE(time.find("10:13"), std::string::npos) << time;
  struct Case {
    const char* name;
    bool fromMe;
    Call call;
    std::string title;
    bool missedIncoming;
    CallGlyph glyph;
    std::optional<std::string> secondLine;
  };
  // Some rows carry data that must be ignored: the ended call with 3725 s and "12:34" would read
  // "1 hr, 2 min" if the number were used, and the started call has both a duration and a text yet
  // shows no line.
  const Case cases[] = {
      {"missed incoming video", false, MakeCall(true, CallOutcome::missed), "Missed Video Call", true,
       {"camera-video-symbolic", Arrow::incoming}, time},
      {"missed outgoing audio", true, MakeCall(false, CallOutcome::missed), "Audio Call", false,
       {"call-outgoing-symbolic", Arrow::none}, "No Answer \u00b7 " + time},
      {"missed incoming audio", false, MakeCall(false, CallOutcome::missed), "Missed Audio Call", true,
       {"call-incoming-symbolic", Arrow::none}, time},
      {"the duration text wins", true, MakeCall(true, CallOutcome::ended, 3725, "12:34"), "Video Call", false,
       {"camera-video-symbolic", Arrow::outgoing}, "12:34"},
      {"an empty duration text and 0 seconds: no line", false, MakeCall(false, CallOutcome::ended, 0, ""),
       "Audio Call", false, {"call-incoming-symbolic", Arrow::none}, std::nullopt},
      {"no duration at all", false, MakeCall(false, CallOutcome::ended), "Audio Call", false,
       {"call-incoming-symbolic", Arrow::none}, std::nullopt},
      {"3,725 s: two units", true, MakeCall(false, CallOutcome::ended, 3725), "Audio Call", false,
       {"call-outgoing-symbolic", Arrow::none}, "1 hr, 2 min"},
      {"started: no line", false, MakeCall(true, CallOutcome::started, 50, "0:50"), "Video Call", false,
       {"camera-video-symbolic", Arrow::incoming}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The locale is passed explicitly, so the duration texts do not depend on the settings of the
    // machine running the test.
    CallTexts t = callTexts(c.call, CallMessage(c.fromMe), dates, "en_US");
    EXPECT_EQ(t.title, c.title) << c.name;
    EXPECT_EQ(t.secondLine, c.secondLine) << c.name;
    EXPECT_EQ(t.accessibleLabel, c.secondLine ? c.title + ", " + *c.secondLine : c.title) << c.name;
    EXPECT_EQ(isMissedIncoming(c.call, c.fromMe), c.missedIncoming) << c.name;
    EXPECT_EQ(callGlyph(c.call.isVideo, c.fromMe), c.glyph) << c.name;
    // Takes the expected flag from the row, not the computed one, so a failure in isMissedIncoming
    // does not also show up as a wrong colour.
    CallCircleColors colors = callCircleColors(c.missedIncoming, Appearance::light);
    EXPECT_EQ(colors.circle, namedColor(c.missedIncoming ? NamedColor::red : NamedColor::quaternaryLabel,
                                        Appearance::light))
        << c.name;
    const Rgba glyph = c.missedIncoming ? Rgba{1, 1, 1, 1} : namedColor(NamedColor::label, Appearance::light);
    EXPECT_EQ(colors.glyph, glyph) << c.name;
  }
}

TEST(CallCardRules, Durations) {
  struct Case {
    int64_t seconds;
    std::optional<std::string> text;
  };
  // The values sit on the edges: 59 and 60 on either side of a minute, 3605 with zero minutes in
  // the middle, 3725 with a third unit to drop, and 90061 (25 h, 1 min, 1 s) past a full day.
  const Case cases[] = {
      {0, std::nullopt}, {-5, std::nullopt},         {59, "59 sec"},       {60, "1 min"},
      {3600, "1 hr"},    {3605, "1 hr, 5 sec"},      {3725, "1 hr, 2 min"}, {90061, "25 hr, 1 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(callDurationText(c.seconds, "en_US"), c.text) << c.seconds;
}

TEST(CallCardView, StructureAndCallBack) {
  ORVANE_WIDGET_TEST();
  text::DateTexts dates("en_US", "UTC");
  struct Case {
    const char* name;
    bool fromMe;
    Call call;
    bool whiteGlyph;
    bool secondShown;
  };
  // The two rows are opposites: the first has a white glyph and a second line, the second has
  // neither, so its label must be hidden.
  const Case cases[] = {
      {"missed incoming video", false, MakeCall(true, CallOutcome::missed), true, true},
      {"ended outgoing audio without a duration", true, MakeCall(false, CallOutcome::ended), false, false},
  };
  for (const auto& c : cases) {
    // A fresh manager for each row keeps the list of started calls to this card's own. It is
    // declared before the card and so outlives it, which the card needs because it holds only a
    // pointer.
    MemoryCallManager calls;
    CallCardView card(c.call, CallMessage(c.fromMe), &calls, dates);
    int minimum = 0, natural = 0, mb = 0, nb = 0;
    // GTK expects a widget to be measured before it is allocated, so these calls prepare the
    // allocation below as well as checking the fixed size.
    card.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
    EXPECT_EQ(natural, 220) << c.name;
    card.measure(Gtk::Orientation::VERTICAL, 220, minimum, natural, mb, nb);
    EXPECT_EQ(natural, 100) << c.name;
    card.size_allocate(Gtk::Allocation(0, 0, 220, 100), -1);
    // Compares the label with the card's own texts: the wording is tested above, here only that it
    // reaches the widget.
    EXPECT_EQ(card.titleLabel()->get_text().raw(), card.texts().title) << c.name;
    EXPECT_EQ(card.secondLabel()->get_visible(), c.secondShown) << c.name;
    EXPECT_EQ(card.glyphImage()->get_icon_name().raw(), card.glyph().iconName) << c.name;
    EXPECT_EQ(card.glyphImage()->has_css_class("orvane-call-glyph-white"), c.whiteGlyph) << c.name;
    EXPECT_EQ(card.callBackButton()->get_label().raw(), "Call Back") << c.name;
    EXPECT_EQ(card.callBackButton()->get_height(), 30) << c.name;
    // The card's 220 less a margin of 12 on both sides. The button's style has no padding or
    // border, so its content is as wide as its allocation.
    EXPECT_EQ(card.callBackButton()->get_width(), 196) << c.name;
    // Every card offers the button; it calls back in the same chat, with the same kind.
    g_signal_emit_by_name(card.callBackButton()->gobj(), "clicked");
    // Comparing the whole list also proves that one click starts exactly one call.
    EXPECT_EQ(calls.started, (std::vector<MemoryCallManager::Started>{{"t7", c.call.isVideo}})) << c.name;
  }
}

}  // namespace
}  // namespace app::cells
