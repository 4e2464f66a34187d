/*
 * Checks how an application ID becomes the settings path of GNOME's notification switch, and how
 * that switch is then read. The second test works on an in-memory backend, so the user's own
 * settings are neither read nor changed, and it is skipped where the schema is not installed.
 */
#include "app/system/notification_settings.h"

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND  // g_memory_settings_backend_new
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

namespace app::system {
namespace {

TEST(NotificationSettings, PathOfTheApplicationsSwitch) {
  // A ".desktop" ending makes no difference, capitals become small letters, and dots and
  // underscores become hyphens: "Chat_2-beta" ends up as "chat-2-beta".
  const std::pair<const char*, const char*> cases[] = {
      {"hu.sollberk.Orvane.desktop", "/org/gnome/desktop/notifications/application/hu-sollberk-orvane/"},
      {"hu.sollberk.Orvane", "/org/gnome/desktop/notifications/application/hu-sollberk-orvane/"},
      {"org.example.Chat_2-beta.desktop", "/org/gnome/desktop/notifications/application/org-example-chat-2-beta/"},
  };
  for (const auto& [id, path] : cases) EXPECT_EQ(GnomeNotificationsPath(id), path) << id;
}

TEST(NotificationSettings, ReadsGnomesSwitch) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications.application", TRUE) : nullptr;
  if (!schema) GTEST_SKIP() << "GNOME's notification settings are not installed";
  GSettingsBackend* backend = g_memory_settings_backend_new();
  // Nothing has been written to the backend yet, so this reads the schema's default.
  EXPECT_EQ(GnomeNotificationsEnabled("hu.sollberk.Orvane.desktop", backend), true) << "on unless turned off";

  // Writes through the same backend and path that the function under test must arrive at by
  // itself.
  GSettings* settings =
      g_settings_new_full(schema, backend, "/org/gnome/desktop/notifications/application/hu-sollberk-orvane/");
  ASSERT_TRUE(g_settings_set_boolean(settings, "enable", FALSE));
  EXPECT_EQ(GnomeNotificationsEnabled("hu.sollberk.Orvane.desktop", backend), false);
  EXPECT_EQ(GnomeNotificationsEnabled("org.example.Other.desktop", backend), true) << "another application's switch";
  g_object_unref(settings);
  g_object_unref(backend);
  g_settings_schema_unref(schema);
}

}  // namespace
}  // namespace app::system
