/*
 * Checks the number formats, the query encoding, and the forms and headers an HTTPClient builds
 * from an Owner and a Configs. The client tests set up a FakeOwner and a Configs, hand pointers to
 * both to the client and compare what comes out. Some depend on earlier calls or change cookies
 * and configuration in between, so the order of steps within a test matters.
 */
#include "parlox/httpclient/query.h"

#include <gtest/gtest.h>

#include "parlox/httpclient/fixture_test.h"

namespace parlox::httpclient {
namespace {

using testing::FakeOwner;

TEST(QueryFormat, Base36AndFourDigitFloats) {
  EXPECT_EQ(FormatBase36(2), "2");
  EXPECT_EQ(FormatBase36(35), "z");
  EXPECT_EQ(FormatBase36(36), "10");
  EXPECT_EQ(FormatBase36(-37), "-11");
  // The magnitude, 2^63, does not fit in int64_t, so this covers the unsigned negation.
  EXPECT_EQ(FormatBase36(INT64_MIN), "-1y2p0ij32e8e8");

  // 12345 lies halfway between 1.234e+04 and 1.235e+04 and goes to the even digit; 0.00001 has
  // exponent -5, below the -4 where %g changes to exponent form.
  const std::pair<double, const char*> floats[] = {
      {1, "1"}, {1.5, "1.5"}, {2.25, "2.25"}, {1.23456, "1.235"}, {0, "0"}, {12345, "1.234e+04"}, {0.00001, "1e-05"},
  };
  for (auto [v, want] : floats) EXPECT_EQ(FormatG4(v), want) << v;
}

TEST(QueryFormat, EncodingSortsKeysAndEscapes) {
  // Byte order puts A (0x41) before _ (0x5F) before a (0x61). The space becomes +, and the two
  // UTF-8 bytes of é are escaped one by one.
  EXPECT_EQ(EncodeQuery({{"b", "x y"}, {"__a", "1"}, {"a", "é&="}, {"A", "~-._"}}),
            "A=~-._&__a=1&a=%C3%A9%26%3D&b=x+y");
  HTTPQuery q;
  q.Variables = "{\"a\":1}";
  q.A = "1";
  q.Aaid = "0";
  q.DocID = "";
  EXPECT_EQ(q.Encode(), "__a=1&__aaid=0&variables=%7B%22a%22%3A1%7D");
}

class NewHTTPQueryTest : public ::testing::Test {
 protected:
  // Gives each source field its own value, so a swapped pair shows up in the encoded form.
  Configs Filled(Owner* owner) {
    Configs c = NewConfigs(owner);
    auto& t = c.BrowserConfigTable;
    t.CurrentUserInitialData.UserID = "42";
    t.SiteData.HasteSession = "hs";
    t.SiteData.Pr = 1.5;
    t.SiteData.SpinR = 77;
    t.SiteData.SpinB = "trunk";
    t.SiteData.SpinT = 99;
    t.SiteData.Hsi = "hsi";
    t.WebConnectionClassServerGuess.ConnectionClass = "GOOD";
    t.DTSGInitData.Token = "dtsg";
    c.LSDToken = "lsd";
    c.Jazoest = "123";
    c.OrbitReq = "orbit";
    c.WebSessionID = "ws";
    c.Bitmap.CompressedStr = "dyn";
    c.CSRBitmap.CompressedStr = "csr";
    return c;
  }
};

TEST_F(NewHTTPQueryTest, FieldsFromThePageAndTheCounter) {
  FakeOwner owner;
  Configs configs = Filled(&owner);
  HTTPClient client(&owner, &configs);
  HTTPQuery first = client.NewHTTPQuery();
  // SpinR feeds two keys, __rev and __spin_r, hence 77 twice. The first form already carries
  // request number 2.
  EXPECT_EQ(first.Encode(),
            "__a=1&__aaid=0&__ccg=GOOD&__csr=csr&__dyn=dyn&__hs=hs&__hsi=hsi&__orbit_req=orbit&__req=2&__rev=77&"
            "__s=ws&__spin_b=trunk&__spin_r=77&__spin_t=99&__user=42&dpr=1.5&dv_dtsg=dtsg&jazoest=123&lsd=lsd");
  // These 33 calls use up 3 to 35, so the next form carries 36, which is "10" in base 36.
  for (int i = 3; i < 36; ++i) client.NewHTTPQuery();
  EXPECT_EQ(client.NewHTTPQuery().Req, "10");
}

TEST_F(NewHTTPQueryTest, PlatformFields) {
  struct Case {
    types::Platform platform;
    const char* d;
    const char* jssesw;
    const char* aaid;
  };
  const Case cases[] = {
      {types::Yelvo, "www", "1", ""},
      {types::Duduvuzi, "", "", "0"},
      {types::Zedadorad, "", "", "0"},
      {types::DuduvuziTor, "", "", "0"},
  };
  for (const auto& c : cases) {
    FakeOwner owner(c.platform);
    Configs configs = Filled(&owner);
    HTTPClient client(&owner, &configs);
    // Encode() drops empty fields, so an expected "" stands for a key that is not in the form.
    auto form = testing::FormMap(client.NewHTTPQuery().Encode());
    EXPECT_EQ(form["__d"], c.d) << c.platform.String();
    EXPECT_EQ(form["__jssesw"], c.jssesw) << c.platform.String();
    EXPECT_EQ(form["__aaid"], c.aaid) << c.platform.String();
  }
}

TEST(BuildHeaders, PageLoadAndAPIHeaders) {
  FakeOwner owner;
  owner.cookies.UpdateValues({{"c_user", "1"}, {"xs", "s"}, {"wd", "1280x720"}});
  Configs configs = NewConfigs(&owner);
  configs.LSDToken = "lsd";
  HTTPClient client(&owner, &configs);

  auto page = client.BuildHeaders(true, true);
  EXPECT_EQ(page.Get("accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
            "application/signed-exchange;v=b3;q=0.7");
  EXPECT_EQ(page.Get("sec-fetch-mode"), "navigate");
  EXPECT_EQ(page.Get("upgrade-insecure-requests"), "1");
  // The token is set, yet a page load must not carry it.
  EXPECT_FALSE(page.Has("x-dv-lsd"));
  EXPECT_EQ(page.Get("cookie"), owner.cookies.String());
  EXPECT_EQ(page.Get("viewport-width"), "1280");
  EXPECT_EQ(page.Get("x-asbd-id"), "359341");
  EXPECT_EQ(page.Get("sec-ch-ua"), "\"Chromium\";v=\"141\", \"Google Chrome\";v=\"141\", \"Not-A.Brand\";v=\"99\"");
  EXPECT_EQ(page.Get("sec-ch-ua-model"), "\"\"");
  for (const auto& [name, value] : page) EXPECT_EQ(page.Values(name).size(), 1u) << name;

  auto api = client.BuildHeaders(false, false);
  EXPECT_EQ(api.Get("accept"), "*/*");
  EXPECT_EQ(api.Get("x-dv-lsd"), "lsd");
  EXPECT_FALSE(api.Has("sec-fetch-mode"));
  EXPECT_FALSE(api.Has("cookie"));
  EXPECT_FALSE(api.Has("viewport-width"));
  EXPECT_FALSE(api.Has("x-yv-app-id"));

  // The client was given a pointer to configs, so the cleared token must count from the next call
  // on.
  configs.LSDToken.clear();
  owner.cookies.UpdateValues({{"c_user", "1"}});
  auto bare = client.BuildHeaders(true, false);
  EXPECT_FALSE(bare.Has("x-dv-lsd"));
  EXPECT_EQ(bare.Get("viewport-width"), "1920");
}

TEST(BuildHeaders, YelvoFamilyHeaders) {
  FakeOwner owner(types::Yelvo);
  owner.cookies.UpdateValues({{"csrftoken", "csrf"}, {"mid", ""}});
  Configs configs = NewConfigs(&owner);
  HTTPClient client(&owner, &configs);
  auto h = client.BuildHeaders(false, false);
  EXPECT_EQ(h.Get("x-csrftoken"), "csrf");
  EXPECT_FALSE(h.Has("x-mid"));
  EXPECT_FALSE(h.Has("x-yv-www-claim"));
  EXPECT_TRUE(h.Has("x-yv-app-id"));
  // This header has to be there even when its value is empty, unlike x-mid, which an empty cookie
  // suppresses.
  EXPECT_EQ(h.Get("x-yv-app-id"), "");
  EXPECT_EQ(h.Get("X-YV-Max-Touch-Points"), "0");
}

}  // namespace
}  // namespace parlox::httpclient
