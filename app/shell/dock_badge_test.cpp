#include "app/shell/dock_badge.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "testkit/main_loop.h"
#include "testkit/private_bus.h"

namespace app::shell {
namespace {

model::Conversation Chat(std::string id, int64_t unread, bool muted = false) {
  model::Conversation c;
  c.id = std::move(id);
  c.unreadCount = unread;
  c.isMuted = muted;
  return c;
}

TEST(DockBadge, CountRules) {
  struct Case {
    const char* what;
    std::vector<model::Conversation> chats;
    std::set<std::string> unseen;
    std::optional<std::string> label;
  } cases[] = {
      {"nothing unread", {Chat("a", 0), Chat("b", 0)}, {}, std::nullopt},
      {"muted with 12 unread adds nothing", {Chat("a", 12, true)}, {"a"}, std::nullopt},
      {"three unread and one with unseen reactions only",
       {Chat("a", 1), Chat("b", 3), Chat("c", 40), Chat("d", 0), Chat("e", 0)}, {"d", "b", "request"}, "4"},
      {"unseen reactions of a chat not in the list", {Chat("a", 0)}, {"elsewhere"}, std::nullopt},
      {"empty list", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto count = BadgeCount(c.chats, [&](const std::string& id) { return c.unseen.contains(id); });
    EXPECT_EQ(BadgeLabel(count), c.label) << c.what;
  }
}

TEST(DockBadge, SetsTheBadgeOnlyWhenTheLabelChanges) {
  model::OrderedChats chats;
  std::vector<std::optional<std::string>> shown;
  DockBadge badge({[&]() -> const model::OrderedChats& { return chats; },
                   [](const std::string&) { return false; }},
                  [&](const std::optional<std::string>& l) { shown.push_back(l); });
  platform::mainloop::Subject<> changes;
  int subscriptions = 0;
  auto subscribe = [&](std::function<void()> fn) {
    ++subscriptions;
    return changes.Subscribe([fn] { fn(); });
  };
  badge.start(subscribe);
  badge.start(subscribe);  // a second start has no effect
  EXPECT_EQ(subscriptions, 1);
  EXPECT_TRUE(shown.empty());  // none shown, none computed

  chats.put(Chat("a", 2));
  chats.put(Chat("b", 1));
  changes.Publish();
  chats.put(Chat("c", 0));
  changes.Publish();  // still "2"
  chats.clear();
  changes.Publish();
  EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{"2", std::nullopt}));
}

// The launcher-entry signal on a private session bus.
TEST(LauncherEntry, EmitsCountAndVisibility) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  GDBusConnection* dock = bus.Connect();
  GDBusConnection* app = bus.Connect();
  ASSERT_NE(dock, nullptr);
  ASSERT_NE(app, nullptr);

  struct Seen {
    std::string path, uri;
    int64_t count = -1;
    bool visible = false;
  };
  std::vector<Seen> seen;
  guint sub = g_dbus_connection_signal_subscribe(
      dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params, gpointer p) {
        Seen s;
        s.path = path;
        const gchar* uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        s.uri = uri;
        g_variant_lookup(props, "count", "x", &s.count);
        gboolean visible = FALSE;
        g_variant_lookup(props, "count-visible", "b", &visible);
        s.visible = visible;
        g_variant_unref(props);
        static_cast<std::vector<Seen>*>(p)->push_back(s);
      },
      &seen, nullptr);
  // The match rule is in place once a round trip to the daemon has finished.
  ASSERT_TRUE(bus.RoundTrip(dock));

  {
    LauncherEntry entry("application://hu.sollberk.Orvane.desktop", app);
    entry.SetLabel("4");
    entry.SetLabel(std::nullopt);
    ASSERT_TRUE(testkit::RunUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].path, entry.objectPath());
  }
  EXPECT_EQ(seen[0].uri, "application://hu.sollberk.Orvane.desktop");
  EXPECT_EQ(seen[0].count, 4);
  EXPECT_TRUE(seen[0].visible);
  EXPECT_EQ(seen[1].count, 0);
  EXPECT_FALSE(seen[1].visible);

  g_dbus_connection_signal_unsubscribe(dock, sub);
}

}  // namespace
}  // namespace app::shell
