// The Notifier over GApplication on a private session bus, with a fake
// desktop notification service that records what arrives and clicks like
// the desktop does.
#include <gio/gio.h>

#include "app/system/notifier.h"
#include "app/system/notifier_test_support.h"
#include "testkit/fake_notifications.h"

namespace app::system {
namespace {

constexpr char kNotifierAppID[] = "hu.sollberk.NotifierTest";

struct BusFixture : NotifierFixture {
  void SetUp() override {}  // the bus comes first
};

TEST_F(BusFixture, NotificationsAndTheirActionsThroughTheDesktop) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  auto desktop = testkit::ServeNotifications(bus);
  ASSERT_NE(desktop, nullptr);
  GApplication* app = bus.RegisterApplication(kNotifierAppID);
  ASSERT_NE(app, nullptr);
  platform::notify::ApplicationNotificationCenter appCenter({app, dir.path() / "icons", std::nullopt, {}});
  otherCenter = &appCenter;
  actions = G_ACTION_MAP(app);
  NotifierFixture::SetUp();
  ASSERT_FALSE(HasFatalFailure());

  Event("message", Message("m1", "t1", "u1", "lunch at one?"));
  ASSERT_TRUE(testkit::RunUntil([&] { return desktop->added().size() == 1; }));
  const auto& a = desktop->added()[0];
  EXPECT_EQ(a.app, kNotifierAppID);
  EXPECT_EQ(a.id, "m1");
  EXPECT_EQ(a.title, "Elena");
  EXPECT_EQ(a.body, "lunch at one?");
  EXPECT_EQ(a.iconBytes, "png:elena");
  EXPECT_EQ(a.defaultAction, "app.notification-open");
  EXPECT_EQ(a.defaultTarget, (std::vector<std::string>{"t1", "m1"}));
  ASSERT_EQ(a.buttons.size(), 2u);
  EXPECT_EQ(a.buttons[0].action, "app.notification-reply");
  EXPECT_EQ(a.buttons[1].action, "app.notification-mark-read");

  // A click on the notification, then the same action from another program
  // with a chat the store does not know.
  desktop->Activate(kNotifierAppID, a.defaultAction, a.defaultTarget);
  desktop->Activate(kNotifierAppID, a.defaultAction, {"not-a-chat", "m1"});
  desktop->Activate(kNotifierAppID, "app.notification-reply", {"not-a-chat", "m1"});
  ASSERT_TRUE(testkit::RunUntil([&] { return desktop->answers() == 3; }));
  testkit::Drain();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "t1");
  EXPECT_EQ(opened[0].second, "m1");
  EXPECT_TRUE(replyWindows.empty());

  // Reply opens the window and sends nothing by itself.
  desktop->Activate(kNotifierAppID, a.buttons[0].action, a.buttons[0].target);
  ASSERT_TRUE(testkit::RunUntil([&] { return replyWindows.size() == 1; }));
  EXPECT_TRUE(Sent("messages.send").empty());

  // Mark as Read: the chat is read and its notification goes.
  desktop->Activate(kNotifierAppID, a.buttons[1].action, a.buttons[1].target);
  ASSERT_TRUE(testkit::RunUntil([&] { return desktop->removed().size() == 1; }));
  EXPECT_EQ(desktop->removed()[0].id, "m1");
  EXPECT_EQ(Sent("threads.markRead").size(), 1u);

  notifier.reset();
  g_object_unref(app);
}

}  // namespace
}  // namespace app::system
