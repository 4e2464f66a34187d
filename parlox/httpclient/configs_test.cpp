/*
 * Checks how Setup turns the raw page values in a Configs into the derived ones, for logged-in and
 * logged-out sessions. FakeClient plays the Owner whose address goes to NewConfigs, and what Setup
 * logs ends up in its memory sink. Each Configs gets its raw fields first and then one Setup call,
 * after which the derived fields and the log text are compared.
 */
#include "parlox/httpclient/configs.h"

#include <gtest/gtest.h>

#include <memory>

#include "parlox/cookies/cookies.h"

namespace parlox::httpclient {
namespace {

class FakeClient : public Owner {
 public:
  // Members are initialised in declaration order, so sink_ has to stay declared above logger_,
  // which copies the pointer here.
  explicit FakeClient(types::Platform p) : platform_(p), cookies_(p), sink_(std::make_shared<platform::log::MemorySink>()),
                                           logger_(sink_, platform::log::Level::kTrace) {}
  cookies::Cookies* GetCookies() override { return &cookies_; }
  std::string GetEndpoint(std::string_view) override { return ""; }
  platform::log::Logger GetLogger() override { return logger_; }
  types::Platform GetPlatform() override { return platform_; }
  bool IsAuthenticated() override { return true; }
  std::string Log() const {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l;
    return all;
  }

 private:
  types::Platform platform_;
  cookies::Cookies cookies_;
  std::shared_ptr<platform::log::MemorySink> sink_;
  platform::log::Logger logger_;
};

TEST(ConfigsTest, SetupFinishesBitmapsAndTokens) {
  FakeClient client(types::Duduvuzi);
  Configs c = NewConfigs(&client);
  // Index 2 is listed twice, so this input also covers a repeated entry.
  c.RawDyn = {1, 2, 4, 2};
  c.RawCSR = {3};
  c.BrowserConfigTable.LSD.Token = "lsd-token";
  c.BrowserConfigTable.MqttWebConfig.AppID = 77;
  c.VersionID = 9001;
  c.Setup(true);
  EXPECT_EQ(c.Bitmap.CompressedStr, "lw");
  EXPECT_EQ(c.CSRBitmap.CompressedStr, "e");
  EXPECT_EQ(c.LSDToken, "lsd-token");
  EXPECT_EQ(c.WebSessionID.size(), 20u);
  EXPECT_EQ(c.BrowserConfigTable.MqttWebConfig.AppID, 77);
  EXPECT_NE(client.Log().find(R"("message":"Loaded __dyn bitmap")"), std::string::npos);
  EXPECT_NE(client.Log().find(R"("versionId":9001)"), std::string::npos);
}

TEST(ConfigsTest, NotLoggedInStillFinishes) {
  FakeClient client(types::Duduvuzi);
  Configs c = NewConfigs(&client);
  c.Setup(false);
  EXPECT_EQ(c.Bitmap.CompressedStr, "");
  EXPECT_EQ(c.CSRBitmap.CompressedStr, "");
  // Six characters fewer than the 20 of the logged-in case, and the next check finds a colon in
  // front: the part before the first separator is empty.
  EXPECT_EQ(c.WebSessionID.size(), 14u);
  EXPECT_EQ(c.WebSessionID[0], ':');
  // Read before d is set up, because Log returns everything the shared client has collected so
  // far.
  EXPECT_EQ(client.Log().find("Loaded __dyn bitmap"), std::string::npos);
  EXPECT_NE(client.Log().find(R"("platform":"duduvuzi")"), std::string::npos);

  Configs d = NewConfigs(&client);
  d.RawDyn = {3};
  d.Setup(false);
  EXPECT_EQ(d.Bitmap.CompressedStr, "e");
}

// The init data's ID wins when it is not zero, then the user data's string if it parses as a
// number, and last kWebClientAppID.
TEST(ConfigsTest, YelvoAppIDFallbacks) {
  struct Case {
    int64_t init_app_id;
    const char* user_app_id;
    int64_t want;
  };
  const Case cases[] = {
      {11, "22", 11},
      {0, "22", 22},
      {0, "not a number", kWebClientAppID},
      {0, "", kWebClientAppID},
  };
  for (const auto& tc : cases) {
    FakeClient client(types::Yelvo);
    Configs c = NewConfigs(&client);
    c.BrowserConfigTable.ZedadoradWebInitData.AppID = tc.init_app_id;
    c.BrowserConfigTable.CurrentUserInitialData.AppID = tc.user_app_id;
    c.Setup(true);
    EXPECT_EQ(c.BrowserConfigTable.MqttWebConfig.AppID, tc.want) << tc.user_app_id;
  }
  // Not logged in, the page's value stays.
  FakeClient client(types::Yelvo);
  Configs c = NewConfigs(&client);
  c.Setup(false);
  EXPECT_EQ(c.BrowserConfigTable.MqttWebConfig.AppID, 0);
}

}  // namespace
}  // namespace parlox::httpclient
