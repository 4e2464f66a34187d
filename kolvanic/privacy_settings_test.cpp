// Privacy settings: the query and its cache, Zedadorad mode, the parsing of
// categories and change notifications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kolvanic/testing/fake_service_fixture.h"

namespace kolvanic {
namespace {

using binary::Node;

Node Category(const std::string& name, const std::string& value) {
  return Node{"category", {{"name", name}, {"value", value}}, {}};
}

// Plays the server's side of the privacy query: a test sets the reply with Answer, then checks how
// many queries were sent and which change events reached the client's handlers.
class PrivacySettingsTest : public testing::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    client_->AddEventHandler([this](const events::Event& e) {
      if (auto* p = std::get_if<events::PrivacySettings>(&e)) {
        std::lock_guard lock(seenMu_);
        seen_.push_back(*p);
      }
    });
    service_.OnQuery([this](const Node& q) {
      auto r = testing::EmptyResult(q);
      // Queries in other namespaces get the plain empty result and aren't counted, so the login
      // leaves queries_ at 0.
      if (testing::Attr(q, "xmlns") != "privacy") return std::vector<Node>{r};
      std::lock_guard lock(seenMu_);
      ++queries_;
      // Until a test calls Answer, the reply has no "privacy" child, which TryFetch reports as a
      // failure.
      if (!answer_.empty()) r.Content = answer_;
      return std::vector<Node>{r};
    });
    // Connecting comes last, so the event handler and the query handler are in place before any
    // traffic.
    ConnectAndLogIn();
  }
  // Replaces the reply for later queries only; settings the client has already cached don't
  // change.
  void Answer(std::vector<Node> children) {
    std::lock_guard lock(seenMu_);
    answer_ = std::move(children);
  }
  int PrivacyQueries() {
    std::lock_guard lock(seenMu_);
    return queries_;
  }
  std::vector<events::PrivacySettings> Seen() {
    std::lock_guard lock(seenMu_);
    return seen_;
  }

  std::mutex seenMu_;
  std::vector<Node> answer_;                 // guarded by seenMu_
  int queries_ = 0;                          // guarded by seenMu_
  std::vector<events::PrivacySettings> seen_;  // guarded by seenMu_
};

// The fixture's client starts in Zedadorad mode, which is why the other tests reset
// ZedadoradConfig first. The prepared "none" must not show up in the result.
TEST_F(PrivacySettingsTest, ZedadoradModeAsksNothing) {
  Answer({Node{"privacy", {}, std::vector<Node>{Category("readreceipts", "none")}}});
  EXPECT_EQ(client_->GetPrivacySettings(platform::Background()), types::PrivacySettings{});
  EXPECT_EQ(PrivacyQueries(), 0);
  EXPECT_TRUE(Queries("privacy").empty());
}

TEST_F(PrivacySettingsTest, TheFirstReadQueriesAndLaterReadsUseTheCache) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  // Of these five children, "bogus" matches no table row and "other" is skipped for its tag
  // although its name is "online". That leaves ReadReceipts "none", LastSeen "all" and Online
  // empty.
  Answer({Node{"privacy", {},
               std::vector<Node>{Category("readreceipts", "none"), Category("last", "contacts"), Category("bogus", "x"),
                                 Node{"other", {{"name", std::string("online")}}, {}}, Category("last", "all")}}});
  auto first = client_->GetPrivacySettings(platform::Background());
  EXPECT_EQ(first.ReadReceipts, "none");
  EXPECT_EQ(first.LastSeen, "all");  // a repeated name leaves the later value
  EXPECT_EQ(first.Online, "");
  EXPECT_EQ(PrivacyQueries(), 1);
  auto sent = Queries("privacy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::Attr(sent[0], "type"), "get");
  EXPECT_EQ(testing::Attr(sent[0], "to"), "s.ombrix.net");
  ASSERT_EQ(sent[0].GetChildren().size(), 1u);
  EXPECT_EQ(sent[0].GetChildren()[0].Tag, "privacy");

  // The server's reply now differs from the cache, so getting the old settings back proves that no
  // query was made.
  Answer({Node{"privacy", {}, std::vector<Node>{Category("readreceipts", "all")}}});
  EXPECT_EQ(client_->GetPrivacySettings(platform::Background()), first);
  EXPECT_EQ(PrivacyQueries(), 1);
  auto bypass = ClientTestPeer(*client_).TryFetchPrivacySettings(platform::Background(), true);
  ASSERT_TRUE(bypass) << bypass.error().Text();
  EXPECT_EQ((*bypass)->ReadReceipts, "all");
  // A bypassing fetch builds on empty settings instead of merging with the cache, so the earlier
  // "all" is gone.
  EXPECT_EQ((*bypass)->LastSeen, "");
  // The bypassing fetch also replaced the cache: this read sees its value, and the count stays at
  // 2.
  EXPECT_EQ(client_->GetPrivacySettings(platform::Background()).ReadReceipts, "all");
  EXPECT_EQ(PrivacyQueries(), 2);
}

TEST_F(PrivacySettingsTest, UnknownNamesAndAnswersWithoutPrivacy) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  Answer({Node{"privacy", {}, std::vector<Node>{Category("wallpaper", "none")}}});
  auto got = ClientTestPeer(*client_).TryFetchPrivacySettings(platform::Background(), false);
  ASSERT_TRUE(got) << got.error().Text();
  // An answer with only unknown names is still a success, and its empty settings are cached.
  EXPECT_EQ(**got, types::PrivacySettings{});

  // An answer without "privacy" fails and leaves the cache as it was.
  Answer({Node{"settings", {}, {}}});
  // The cache was filled by the fetch above, so without the bypass this call would return those
  // settings and never see the bad answer.
  auto failed = ClientTestPeer(*client_).TryFetchPrivacySettings(platform::Background(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "missing <privacy> element in response to privacy settings query");
  auto cached = ClientTestPeer(*client_).TryFetchPrivacySettings(platform::Background(), false);
  ASSERT_TRUE(cached);
  // Compares the pointers, not the values: the same object coming back shows the failed fetch
  // stored nothing, which equal empty settings couldn't show.
  EXPECT_EQ(cached->get(), got->get());

  // GetPrivacySettings turns a failure into empty settings and an error record.
  auto other = Client::NewClient(device_, util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug)));
  // The second client has a cache of its own, still empty, and is never connected here, so its
  // fetch fails. The log record tells this empty result from the one Zedadorad mode gives.
  EXPECT_EQ(other->GetPrivacySettings(platform::Background()), types::PrivacySettings{});
  EXPECT_EQ(LogCount("Failed to fetch privacy settings: "), 1u);
}

TEST_F(PrivacySettingsTest, ANotificationChangesOneField) {
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.ZedadoradConfig.reset(); });
  Answer({Node{"privacy", {}, std::vector<Node>{Category("readreceipts", "none"), Category("last", "contacts")}}});
  // No settings were read before, so the handler first fetches "none" and "contacts", then sets
  // LastSeen to "none" on top of them.
  ClientTestPeer(*client_).handlePrivacySettingsNotification(platform::Background(),
                                             Node{"privacy", {}, std::vector<Node>{Category("last", "none")}});
  EXPECT_EQ(PrivacyQueries(), 1);  // nothing cached yet: one query
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& e = seen[0];
  EXPECT_TRUE(e.LastSeenChanged);
  // ReadReceipts was in the fetched answer, yet its flag stays false: only categories in the
  // notification itself count as changed.
  EXPECT_FALSE(e.GroupAddChanged || e.StatusChanged || e.ProfileChanged || e.ReadReceiptsChanged || e.OnlineChanged ||
               e.CallAddChanged || e.MessagesChanged || e.DefenseChanged || e.StickersChanged);
  EXPECT_EQ(e.NewSettings.LastSeen, "none");
  auto now = client_->GetPrivacySettings(platform::Background());
  EXPECT_EQ(now.LastSeen, "none");
  // This value came from the fetch and survives the notification, which named only "last".
  EXPECT_EQ(now.ReadReceipts, "none");
  EXPECT_EQ(PrivacyQueries(), 1);

  // Settings that cannot be fetched drop the notification.
  auto other = Client::NewClient(device_, util::log::Structured(platform::log::Logger(sink_, platform::log::Level::kDebug)));
  // This client has nothing cached and no connection, so the handler stops at the failed fetch,
  // before it touches the cache or dispatches an event.
  ClientTestPeer(*other).handlePrivacySettingsNotification(platform::Background(), Node{"privacy", {}, {}});
  EXPECT_EQ(LogCount("Failed to fetch privacy settings when handling change: "), 1u);
}

}  // namespace
}  // namespace kolvanic
