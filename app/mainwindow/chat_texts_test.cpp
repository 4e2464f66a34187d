/*
 * Checks the title and subtitle texts with tables of named cases against a fixed clock. The rows
 * concentrate on the edges where the wording changes and on inputs that compete, where the order
 * of the checks decides the text.
 */
#include "app/mainwindow/chat_texts.h"

#include <gtest/gtest.h>

#include "app/mainwindow/conversation_test.h"

namespace app::mainwindow {
namespace {

using model::ConnectionState;

// Ages are written as kNow minus an offset, so the results don't depend on when the test runs.
constexpr int64_t kNow = 1'797'360'000'000;
constexpr int64_t kMinute = 60'000;


// Pairs of rows sit on both sides of a unit change. For 59 min 59 s the age is 3,599,000 ms, which
// divides to 59 minutes; one second more makes 60 and moves to hours.
TEST(ChatTexts, PresenceText) {
  struct Case {
    const char* name;
    bool online;
    int64_t lastSeen;
    const char* want;
  } cases[] = {
      {"online", true, 0, "Active now"},
      {"online with an old time", true, kNow - 3 * 1440 * kMinute, "Active now"},
      {"no time", false, 0, ""},
      {"negative time", false, -5, ""},
      {"30 s ago", false, kNow - 30'000, "Active now"},
      {"1 min", false, kNow - kMinute, "Active 1m ago"},
      {"59 min 59 s", false, kNow - 60 * kMinute + 1000, "Active 59m ago"},
      {"60 min", false, kNow - 60 * kMinute, "Active 1h ago"},
      {"1439 min", false, kNow - 1439 * kMinute, "Active 23h ago"},
      {"1440 min", false, kNow - 1440 * kMinute, "Active 1d ago"},
      {"10 days", false, kNow - 10 * 1440 * kMinute, "Active 10d ago"},
      {"future", false, kNow + 5 * kMinute, "Active now"},
      {"a millisecond ago", false, kNow - 1, "Active now"},
  };
  // The name printed with a failure tells which row broke; EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(presenceText(c.online, c.lastSeen, kNow), c.want) << c.name;
}

// Several rows carry data that must lose: the connecting row has a person with a known presence,
// and the group row has an online presence that must not replace the number of people.
TEST(ChatTexts, SubtitleFollowsConnectionThenChat) {
  auto person = Conv("p", "Ada");
  auto group = Conv("g", "Hike", true);
  group.participants.resize(3);
  auto groupOfOne = Conv("g1", "Solo", true);
  groupOfOne.participants.resize(1);
  // Five minutes before kNow, hence the "Active 5m ago" of the row that gets as far as presence.
  model::PresenceEvent seen{"p", false, kNow - 5 * kMinute};
  model::PresenceEvent groupPresence{"g", true, kNow};
  struct Case {
    const char* name;
    SubtitleInputs in;
    const char* want;
  } cases[] = {
      {"connecting", {ConnectionState::connecting, true, &person, &seen, kNow}, "Connecting\u2026"},
      {"disconnected, no path yet", {ConnectionState::disconnected, std::nullopt, &person, &seen, kNow},
       "Reconnecting\u2026"},
      {"disconnected, usable path", {ConnectionState::disconnected, true, &group, nullptr, kNow}, "Reconnecting\u2026"},
      {"disconnected, no network", {ConnectionState::disconnected, false, nullptr, nullptr, kNow},
       "Waiting for network\u2026"},
      {"connected, no chat", {ConnectionState::connected, true, nullptr, nullptr, kNow}, ""},
      {"logged out, no chat", {ConnectionState::loggedOut, false, nullptr, nullptr, kNow}, ""},
      {"group", {ConnectionState::connected, true, &group, &groupPresence, kNow}, "3 people"},
      {"group of one", {ConnectionState::connected, true, &groupOfOne, nullptr, kNow}, "1 people"},
      {"person seen", {ConnectionState::connected, true, &person, &seen, kNow}, "Active 5m ago"},
      {"person, no presence", {ConnectionState::connected, true, &person, nullptr, kNow}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chatSubtitle(c.in), c.want) << c.name;
}

TEST(ChatTexts, WindowTitle) {
  auto c = Conv("p", "Élena Voss");
  EXPECT_EQ(windowTitle(&c), "Élena Voss");
  EXPECT_EQ(windowTitle(nullptr), "Zedadorad");
}

}  // namespace
}  // namespace app::mainwindow
