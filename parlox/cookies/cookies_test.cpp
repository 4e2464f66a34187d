/*
 * Checks the cookie store and the Set-Cookie and date parsers beneath it, mostly with tables of
 * input and expected result. Store tests fill a Cookies object through UpdateValues or
 * UpdateFromResponse and read it back through its getters. Expiry is judged against the fixed
 * kNow, passed in explicitly, so results don't depend on the day the tests run. The last two tests
 * call the date parsers directly, the strict one and then the lenient one.
 */
#include "parlox/cookies/cookies.h"

#include <gtest/gtest.h>

#include <chrono>

#include "parlox/cookies/setcookie.h"

namespace parlox::cookies {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar parts, independently of the parsers under test.
TimePoint At(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return TimePoint(sys_days(year_month_day{year(y), month(m), day(d)})) + hours(h) + minutes(mi) + seconds(s);
}

const TimePoint kNow = At(2024, 5, 1, 12);

TEST(CookiesTest, Viewports) {
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"1280x720", {"1280", "720"}},
      {"1280x720x2", {"1920", "1003"}},
      {"1280", {"1920", "1003"}},
      {nullptr, {"1920", "1003"}},
  };
  for (const auto& [wd, want] : cases) {
    Cookies c(types::Duduvuzi);
    // A null entry leaves the store empty, which covers an absent "wd" as opposed to a malformed
    // one.
    if (wd) c.UpdateValues({{"wd", wd}});
    EXPECT_EQ(c.GetViewports(), want) << (wd ? wd : "(none)");
  }
}

// Missing names are expected in the family's own order, and an empty "xs" counts as missing. The
// Yelvo row holds "xs" too, which must not matter there; the unset platform follows the same
// family as Yelvo.
TEST(CookiesTest, SessionCompletenessByFamily) {
  struct Case {
    types::Platform platform;
    std::map<std::string, std::string> values;
    std::vector<std::string> missing;
    bool logged_in;
  };
  const Case cases[] = {
      {types::Duduvuzi, {}, {"xs", "c_user", "datr"}, false},
      {types::Duduvuzi, {{"c_user", "1"}, {"datr", "d"}}, {"xs"}, false},
      {types::Duduvuzi, {{"xs", ""}, {"c_user", "1"}, {"datr", "d"}}, {"xs"}, false},
      {types::ZedadoradLite, {{"xs", "x"}, {"c_user", "1"}, {"datr", "d"}}, {}, true},
      {types::Yelvo, {{"xs", "x"}, {"sessionid", "s"}}, {"csrftoken", "ds_user_id"}, true},
      {types::PlatformUnset, {{"sessionid", "s"}, {"csrftoken", "t"}, {"ds_user_id", "9"}}, {}, true},
  };
  for (const auto& c : cases) {
    Cookies store(c.platform);
    store.UpdateValues(c.values);
    EXPECT_EQ(store.GetMissingCookieNames(), c.missing) << c.platform.String();
    EXPECT_EQ(store.IsLoggedIn(), c.logged_in) << c.platform.String();
  }
  EXPECT_FALSE(IsLoggedIn(nullptr));
}

// Text that isn't a number gives 0, while twenty nines overflow 64 bits and clamp to the bound of
// their sign.
TEST(CookiesTest, UserID) {
  const std::pair<const char*, int64_t> cases[] = {
      {"100004", 100004},
      {"abc", 0},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
      {"", 0},
  };
  for (const auto& [v, want] : cases) {
    Cookies c(types::Duduvuzi);
    c.UpdateValues({{"c_user", v}});
    EXPECT_EQ(c.GetUserID(), want) << v;
  }
  // Both families' ID cookies are present, so only the platform can decide that 6 is the answer.
  Cookies y(types::Yelvo);
  y.UpdateValues({{"c_user", "5"}, {"ds_user_id", "6"}});
  EXPECT_EQ(y.GetUserID(), 6);
}

TEST(CookiesTest, UpdateValuesReplacesEverything) {
  Cookies c(types::Duduvuzi);
  c.UpdateValues({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // The second call shares no name with the first, so a merge instead of a replacement would leave
  // "a", "b" and "c" behind.
  c.UpdateValues({{"x", "9"}, {"y", "8"}});
  EXPECT_EQ(c.GetAll(), (std::map<std::string, std::string>{{"x", "9"}, {"y", "8"}}));
  EXPECT_EQ(c.Get("a"), "");
  EXPECT_EQ(c.String(), "x=9; y=8");
  EXPECT_EQ(Cookies().String(), "");
}

TEST(CookiesTest, JSONRoundTrip) {
  Cookies c(types::Duduvuzi);
  c.UpdateValues({{"xs", "1%3Aabc"}, {"datr", "d<&>"}, {"c_user", "42"}});
  std::string json = c.MarshalJSON();
  EXPECT_EQ(json, R"({"c_user":"42","datr":"d\u003c\u0026\u003e","xs":"1%3Aabc"})");
  Cookies back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.GetAll(), c.GetAll());
  // The platform isn't part of the JSON, so a restored store keeps the one it was built with.
  EXPECT_EQ(back.Platform, types::PlatformUnset);

  // A value that isn't a string, an array, a cut-off object and a bare string must each be
  // refused.
  for (const char* bad : {R"({"xs":1})", "[]", "{", R"("xs")"}) {
    Cookies b;
    EXPECT_FALSE(b.UnmarshalJSON(bad)) << bad;
  }
}

// Max-Age outranks Expires both ways: "gone3" goes despite a date in 2100, and "stays" remains
// despite one in 1970. "forever" lies beyond the range of a time point and must still count as
// future. Of the two "kept2" lines the later wins, while a line without "=" and a name with a
// blank are skipped.
TEST(CookiesTest, SetCookieMaxAgeAndExpires) {
  Cookies c(types::Duduvuzi);
  c.UpdateValues({{"gone1", "x"}, {"gone2", "x"}, {"gone3", "x"}, {"kept", "old"}});
  ResponseHeaders h = {
      {"Set-Cookie", "gone1=; Max-Age=0; Path=/"},
      {"set-cookie", "gone2=v; expires=Thu, 01 Jan 1970 00:00:01 GMT"},
      {"SET-COOKIE", "gone3=v; Max-Age=-5; Expires=Fri, 01 Jan 2100 00:00:00 GMT"},
      {"Set-Cookie", "stays=v; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60"},
      {"Set-Cookie", "kept=new; Expires=Fri, 01-Jan-2100 00:00:00 GMT; Secure; HttpOnly"},
      {"Set-Cookie", "forever=v; Expires=Fri, 31 Dec 9999 23:59:59 GMT"},
      {"Set-Cookie", "quoted=\"abc\"; Path=/"},
      {"Set-Cookie", "kept2=first"},
      {"Set-Cookie", "kept2=second"},
      {"Set-Cookie", "novalue"},
      {"Set-Cookie", "bad name=1"},
      {"Other", "ignored=1"},
  };
  c.UpdateFromResponse(&h, kNow);
  EXPECT_EQ(c.GetAll(), (std::map<std::string, std::string>{{"forever", "v"},
                                                             {"kept", "new"},
                                                             {"kept2", "second"},
                                                             {"quoted", "abc"},
                                                             {"stays", "v"}}));
  // Null headers must leave the store as it was.
  c.UpdateFromResponse(nullptr, kNow);
  EXPECT_EQ(c.Get("kept"), "new");
}

// The same response is applied on two platforms. Backslashes make the standard parse refuse "rur",
// so its presence afterwards shows that the raw rule ran.
TEST(CookiesTest, RoutingCookieRuleOnlyOnYelvo) {
  const std::string rur = R"("RVA\05412345\0541745000000:01f7")";
  ResponseHeaders h = {
      {"Set-Cookie", "rur=" + rur + "; Domain=.example.test; HttpOnly; Path=/; SameSite=Lax; Secure"},
      {"Set-Cookie", "mid=ZZ; Max-Age=0"},
      {"Set-Cookie", "shbid=\"1\\05412\"; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Set-Cookie", "shbts=\"2\\054\"; Expires=Sunday, 06-Nov-94 08:49:37 GMT; Max-Age=100"},
      {"Set-Cookie", "yv_did=\"a\\\\b\"; expires=bogus date"},
      {"Set-Cookie", "other=\"q\\1\""},
      {"x-yv-set-www-claim", "claim-1"},
  };
  Cookies y(types::Yelvo);
  y.UpdateValues({{"mid", "old"}, {"shbid", "old"}});
  y.UpdateFromResponse(&h, kNow);
  // "mid" goes by Max-Age=0 and "shbid" by its 1994 date. "shbts" has that date as well but is
  // saved by Max-Age=100, and "yv_did" survives because its date can't be read. "other" isn't a
  // routing name, so its backslash keeps it out. Quotes and escapes stay in the stored values.
  EXPECT_EQ(y.GetAll(), (std::map<std::string, std::string>{
                            {"rur", rur}, {"shbts", "\"2\\054\""}, {"yv_did", "\"a\\\\b\""}}));
  EXPECT_EQ(y.GetYVWWWClaim(), "claim-1");

  // Without the raw rule the backslashed values are dropped, but the claim header is read on this
  // platform too.
  Cookies d(types::Duduvuzi);
  d.UpdateFromResponse(&h, kNow);
  EXPECT_EQ(d.Get("rur"), "");
  EXPECT_EQ(d.Get("other"), "");
  EXPECT_EQ(d.GetYVWWWClaim(), "claim-1");

  // An empty claim header does not clear the stored one.
  ResponseHeaders empty_claim = {{"x-yv-set-www-claim", ""}};
  d.UpdateFromResponse(&empty_claim, kNow);
  EXPECT_EQ(d.GetYVWWWClaim(), "claim-1");
}

// Three layouts of one instant must agree. The refused rows each break one thing: the zone, a
// one-digit day, a day that February lacks, hour 24, or a missing time.
TEST(SetCookieTest, HTTPDateForms) {
  const TimePoint want = At(1994, 11, 6, 8, 49, 37);
  const std::pair<const char*, bool> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false},
      {"06 Nov 1994", false},
      {"", false},
  };
  for (const auto& [in, ok] : cases) {
    auto t = ParseHTTPDate(in);
    ASSERT_EQ(t.has_value(), ok) << in;
    if (ok) {
      EXPECT_EQ(*t, want) << in;
    }
  }
  // Two-digit years split between centuries: 70 is read as 1970 and 30 as 2030.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), At(1970, 1, 1));
  EXPECT_EQ(ParseHTTPDate("Tuesday, 01-Jan-30 00:00:00 GMT"), At(2030, 1, 1));
  // Beyond what a time point holds: its ends.
  EXPECT_EQ(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"), TimePoint::max());
  // The lower end, for a year too early for a time point.
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1600 08:49:37 GMT"), TimePoint::min());
}

// Separators, order and name length may vary: "9 june 1999 1:2:3" puts the time last and spells
// out the month. The year 1600 falls just below the accepted range, and day 32 is read as a day
// and then refused.
TEST(SetCookieTest, CookieDateIsLenient) {
  const std::pair<const char*, std::optional<TimePoint>> cases[] = {
      {"Wed, 09 Jun 2021 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
      {"Wed, 09-Jun-21 10:18:14 GMT", At(2021, 6, 9, 10, 18, 14)},
      {"Wed Jun  9 10:18:14 2021", At(2021, 6, 9, 10, 18, 14)},
      {"9 june 1999 1:2:3", At(1999, 6, 9, 1, 2, 3)},
      {"Wed, 09 Jun 1600 10:18:14 GMT", std::nullopt},
      {"Wed, 32 Jun 2021 10:18:14 GMT", std::nullopt},
      {"no date here", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseCookieDate(in), want) << in;
}

}  // namespace
}  // namespace parlox::cookies
