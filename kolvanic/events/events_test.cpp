/*
 * Pins the exact texts that events produce: connection failure and ban reasons, durations, and
 * record type names. The tests build the records directly and compare whole strings, so a change
 * in wording or punctuation fails here. The ban text embeds a formatted duration, so a change to
 * that format can break two tests.
 */
#include "kolvanic/events/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvanic::events {
namespace {

using namespace std::chrono_literals;

TEST(Events, ReasonTexts) {
  struct Case {
    int64_t reason;
    std::string text;
    // The last row, 415, has no named constant: it keeps its number and takes the fallback text.
    bool loggedOut;
  } cases[] = {
      {401, "401: logged out from another device", true},
      {402, "402: account temporarily banned", false},
      {403, "403: primary device was logged out", true},
      {405, "405: client is out of date", false},
      {406, "406: logged out for unknown reason", true},
      {409, "409: client user agent was rejected", false},
      {413, "413: zedadorad crypto auth token has expired", false},
      {414, "414: zedadorad crypto auth token is invalid", false},
      {415, "415: unknown error", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectFailureReason{c.reason}.String(), c.text);
    // The number is streamed because a bool mismatch alone would not tell which row failed.
    EXPECT_EQ(ConnectFailureReason{c.reason}.IsLoggedOut(), c.loggedOut) << c.reason;
  }
  EXPECT_EQ(ConnectFailureReason{413}.NumberString(), "413");
  LoggedOut lo;
  lo.Reason = ConnectFailureLoggedOut;
  EXPECT_EQ(lo.PermanentDisconnectDescription(), "401: logged out from another device");
}

TEST(Events, TemporaryBanText) {
  TemporaryBan ban;
  ban.Code = TempBanReason{105};
  // Expire is still zero here, so no expiry sentence follows.
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 105: you may have violated the terms of service (unknown error)");
  ban.Code = TempBanReason{102};
  ban.Expire = 24h;
  EXPECT_EQ(ban.String(), "You've been temporarily banned: 102: too many people blocked you. The ban expires in 24h0m0s");
}

TEST(Events, DurationsPrintWithUnitLetters) {
  struct Case {
    // Zero units after a larger one are kept, so 3600s gives "1h0m0s"; a minus sign appears once,
    // in front.
    Duration d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},      {1500ns, "1.5\xC2\xB5s"}, {1500us, "1.5ms"},
      {5s, "5s"},           {90500ms, "1m30.5s"},  {3600s, "1h0m0s"},       {-65s, "-1m5s"},
      {24h + 1s, "24h0m1s"}, {2min, "2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Events, EveryRecordNamesItsType) {
  const std::vector<Event> evs{Connected{}, Receipt{}, KeepAliveTimeout{}, IdentityChange{}};
  std::vector<std::string> names;
  // emplace_back builds each string from the returned string_view, a conversion push_back would
  // not do implicitly.
  for (const auto& e : evs) names.emplace_back(TypeName(e));
  EXPECT_EQ(names, (std::vector<std::string>{"events.Connected", "events.Receipt", "events.KeepAliveTimeout",
                                             "events.IdentityChange"}));
}

}  // namespace
}  // namespace kolvanic::events
