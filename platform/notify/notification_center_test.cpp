#include "platform/notify/notification_center.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/fake_notifications.h"
#include "testkit/file_modes.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace platform::notify {
namespace {

namespace fs = std::filesystem;
constexpr char kAppID[] = "hu.sollberk.NotifyTest";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Notification Sample(std::string id, std::string png) {
  Notification n;
  n.id = std::move(id);
  n.title = "Elena";
  n.body = "See you at 8";
  n.iconPNG = std::move(png);
  n.priority = Priority::high;
  n.defaultAction = "app.notification-open";
  n.defaultTarget = {"thread-1", "m-1"};
  n.buttons = {{"Reply", "app.notification-reply", {"thread-1", "m-1"}},
               {"Mark as Read", "app.notification-mark-read", {"thread-1", "m-1"}}};
  return n;
}

TEST(ApplicationNotificationCenter, RefusesWithoutARegisteredApplication) {
  ApplicationNotificationCenter center({});
  EXPECT_FALSE(center.send(Sample("a", "")));
  center.withdraw("a");  // nothing to take back, no crash
}

// What GApplication sends to GTK's notification service on a private bus,
// with the icon in memory, as a file, and without it when its file cannot be
// written. (One test: a process keeps its first session bus.)
TEST(ApplicationNotificationCenter, SendsAndWithdrawsThroughTheDesktopService) {
  if (!testkit::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon not installed";
  testkit::PrivateBus bus;
  ASSERT_TRUE(bus.started());
  auto service = testkit::ServeNotifications(bus);
  ASSERT_NE(service, nullptr);
  GApplication* app = bus.RegisterApplication(kAppID);
  ASSERT_NE(app, nullptr);
  testkit::TempDir dir;
  const fs::path folder = dir.path() / "icons";
  std::vector<std::string> iconFailures;
  ApplicationNotificationCenter memory({app, folder, std::nullopt, {}});
  ApplicationNotificationCenter files({app, folder, true, [&](const Error& e) { iconFailures.push_back(e.Text()); }});

  const std::string png("\x89PNG\r\n\x1a\n-fake-picture", 21);
  ASSERT_TRUE(memory.send(Sample("m-1", png)));
  ASSERT_TRUE(testkit::RunUntil([&] { return service->added().size() == 1; }));
  const auto& a = service->added()[0];
  EXPECT_EQ(a.app, kAppID);
  EXPECT_EQ(a.id, "m-1");
  EXPECT_EQ(a.title, "Elena");
  EXPECT_EQ(a.body, "See you at 8");
  EXPECT_EQ(a.priority, "high");
  EXPECT_EQ(a.iconBytes, png) << "GTK's service takes the icon in memory";
  EXPECT_EQ(a.iconPath, "");
  EXPECT_EQ(a.defaultAction, "app.notification-open");
  EXPECT_EQ(a.defaultTarget, (std::vector<std::string>{"thread-1", "m-1"}));
  ASSERT_EQ(a.buttons.size(), 2u);
  EXPECT_EQ(a.buttons[0].label, "Reply");
  EXPECT_EQ(a.buttons[0].action, "app.notification-reply");
  EXPECT_EQ(a.buttons[1].label, "Mark as Read");
  EXPECT_EQ(a.buttons[1].target, (std::vector<std::string>{"thread-1", "m-1"}));
  EXPECT_FALSE(fs::exists(folder)) << "no file for an in-memory icon";

  // A back end that needs files: the icon lies in a folder of the user's
  // own, and goes when its notification is replaced and when withdrawn.
  ASSERT_TRUE(files.send(Sample("m-2", png)));
  ASSERT_TRUE(testkit::RunUntil([&] { return service->added().size() == 2; }));
  const fs::path first = service->added()[1].iconPath;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.parent_path(), folder);
  EXPECT_EQ(ReadFile(first), png);
  EXPECT_EQ(testkit::NotOwnerOnly(folder), std::vector<std::string>{});
  ASSERT_TRUE(files.send(Sample("m-2", png)));  // replaces it
  ASSERT_TRUE(testkit::RunUntil([&] { return service->added().size() == 3; }));
  const fs::path second = service->added()[2].iconPath;
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  files.withdraw("m-2");
  memory.withdraw("m-1");
  ASSERT_TRUE(testkit::RunUntil([&] { return service->removed().size() == 2; }));
  EXPECT_EQ(service->removed()[0].id, "m-2");
  EXPECT_EQ(service->removed()[1].id, "m-1");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(iconFailures.empty());

  // A notification without icon, target or buttons.
  Notification plain;
  plain.id = "test-0";
  plain.title = "test-chat-a";
  ASSERT_TRUE(memory.send(plain));
  ASSERT_TRUE(testkit::RunUntil([&] { return service->added().size() == 4; }));
  EXPECT_EQ(service->added()[3].defaultAction, "");
  EXPECT_TRUE(service->added()[3].buttons.empty());
  EXPECT_EQ(service->added()[3].iconBytes, "");

  // An icon folder that cannot be made: the notification goes without its icon.
  std::ofstream(dir.path() / "taken") << "a file where the folder should be";
  ApplicationNotificationCenter blocked({app, dir.path() / "taken", true, [&](const Error& e) {
                                           iconFailures.push_back(e.Text());
                                         }});
  ASSERT_TRUE(blocked.send(Sample("m-3", png)));
  ASSERT_TRUE(testkit::RunUntil([&] { return service->added().size() == 5; }));
  EXPECT_EQ(service->added()[4].iconPath, "");
  EXPECT_EQ(service->added()[4].iconBytes, "");
  EXPECT_EQ(iconFailures.size(), 1u);

  g_object_unref(app);
}

}  // namespace
}  // namespace platform::notify
