/*
 * Turns a Notification into a GNotification for the registered GApplication, with the icon either
 * as bytes in memory or as a PNG file, depending on the back end. Sending writes the icon file
 * where one is needed and records its path under the notification id; a later send or withdraw
 * with that id uses the record to delete the file. The form of the icon is settled at the first
 * icon and then kept in options_. The recording variant replaces all this with plain containers
 * that a caller can inspect.
 */
#include "platform/notify/notification_center.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::notify {
namespace {

GNotificationPriority PriorityOf(Priority p) {
  switch (p) {
    case Priority::low: return G_NOTIFICATION_PRIORITY_LOW;
    case Priority::normal: return G_NOTIFICATION_PRIORITY_NORMAL;
    case Priority::high: return G_NOTIFICATION_PRIORITY_HIGH;
    case Priority::urgent: return G_NOTIFICATION_PRIORITY_URGENT;
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return G_NOTIFICATION_PRIORITY_NORMAL;
}

// The target as an "as" value (floating), or null for none.
GVariant* TargetOf(const std::vector<std::string>& target) {
  if (target.empty()) return nullptr;
  std::vector<const char*> items;
  for (const auto& s : target) items.push_back(s.c_str());
  // The pointers borrow from `target`, which outlives the call, and GLib copies the strings. The
  // array has no null terminator, so the count must be passed.
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

// Whether GLib's notification back end for this process takes icons only as
// files: the freedesktop service does, GNOME Shell's own service and the
// sandbox portal take them in memory. GLib picks the back end the same way:
// the one GNOTIFICATION_BACKEND names, else the portal inside a sandbox, else
// GTK's service when its name has an owner, else the freedesktop one.
bool BackEndNeedsFiles(GApplication* app) {
  // Any other forced name, such as "gtk", yields false without asking the bus.
  if (const char* forced = g_getenv("GNOTIFICATION_BACKEND")) return g_str_equal(forced, "freedesktop");
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return false;
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  if (!bus) return true;
  // Blocks the caller for up to 5000 ms. An error or a timeout gives no reply and counts as "no
  // owner", so icons then go as files.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.gtk.Notifications"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return true;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return !owned;
}

// Makes `folder` (and its parents) and makes sure it is ours alone: a
// directory, not a link, owned by this user, mode 0700.
Status PrivateFolder(const std::filesystem::path& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return Fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  // The call above also succeeds for a folder that already exists, perhaps with another owner or
  // mode, so what lies at the path is examined. lstat reports a symbolic link itself and not its
  // target, so a link to a directory fails S_ISDIR.
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return Fail(folder.string() + " is not a folder of this user");
  }
  // A folder of this user found with mode 0755, say, is narrowed to 0700 and then accepted.
  if ((st.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
    return Fail("cannot restrict " + folder.string() + ": " + std::strerror(errno));
  }
  return Ok();
}

}  // namespace

ApplicationNotificationCenter::ApplicationNotificationCenter(Options options) : options_(std::move(options)) {
  if (options_.iconFolder.empty()) {
    const char* program = g_get_prgname();
    options_.iconFolder = std::filesystem::path(g_get_user_runtime_dir()) /
                          (std::string(program ? program : "application") + "-notifications");
  }
}

ApplicationNotificationCenter::~ApplicationNotificationCenter() = default;

bool ApplicationNotificationCenter::iconFiles() {
  // A value set by the caller wins. Otherwise the answer is stored, so the blocking bus query runs
  // at most once and a later change of the service's owner goes unnoticed.
  if (!options_.iconFiles) options_.iconFiles = BackEndNeedsFiles(options_.application);
  return *options_.iconFiles;
}

Result<std::filesystem::path> ApplicationNotificationCenter::writeIcon(const std::string& png) {
  if (auto made = PrivateFolder(options_.iconFolder); !made) return std::unexpected(made.error());
  gchar* uuid = g_uuid_string_random();
  std::filesystem::path file = options_.iconFolder / (std::string(uuid) + ".png");
  g_free(uuid);
  // O_EXCL turns an existing name into an error instead of an overwrite. With the random name, the
  // new icon of a replaced notification gets its own path while the old file still exists.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot create " + file.string() + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked: if 4096 of 10000 are taken, `done` becomes 4096 and the
  // next round offers the remaining 5904. An empty `png` skips the loop and leaves an empty file.
  while (done < png.size()) {
    ssize_t n = write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may change errno, so it is saved before the partial file is removed.
      int err = errno;
      close(fd);
      unlink(file.c_str());
      return Fail("cannot write " + file.string() + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return file;
}

void ApplicationNotificationCenter::removeIconFile(const std::string& id) {
  auto it = iconFiles_.find(id);
  if (it == iconFiles_.end()) return;
  unlink(it->second.c_str());
  iconFiles_.erase(it);
}

Status ApplicationNotificationCenter::send(const Notification& n) {
  GApplication* app = options_.application;
  if (!app || !g_application_get_is_registered(app)) return Fail("the application is not registered");
  GNotification* gn = g_notification_new(n.title.c_str());
  if (!n.body.empty()) g_notification_set_body(gn, n.body.c_str());
  g_notification_set_priority(gn, PriorityOf(n.priority));
  if (!n.defaultAction.empty()) {
    g_notification_set_default_action_and_target_value(gn, n.defaultAction.c_str(), TargetOf(n.defaultTarget));
  }
  for (const auto& b : n.buttons) {
    g_notification_add_button_with_target_value(gn, b.label.c_str(), b.action.c_str(), TargetOf(b.target));
  }
  // The icon file of a notification this one replaces goes once it is replaced.
  std::optional<std::filesystem::path> oldIcon;
  // The record goes before the new icon is tried, so a send without an icon, or with a failed
  // write, leaves no entry for the old file. The path lives on in `oldIcon` until the new
  // notification has been handed over.
  if (auto it = iconFiles_.find(n.id); it != iconFiles_.end()) {
    oldIcon = it->second;
    iconFiles_.erase(it);
  }
  if (!n.iconPNG.empty()) {
    GIcon* icon = nullptr;
    if (iconFiles()) {
      auto file = writeIcon(n.iconPNG);
      if (file) {
        GFile* f = g_file_new_for_path(file->c_str());
        icon = g_file_icon_new(f);
        g_object_unref(f);
        iconFiles_[n.id] = *file;
      } else if (options_.iconFailed) {
        options_.iconFailed(file.error());  // sent without it
      }
    } else {
      GBytes* bytes = g_bytes_new(n.iconPNG.data(), n.iconPNG.size());
      icon = g_bytes_icon_new(bytes);
      g_bytes_unref(bytes);
    }
    if (icon) {
      // The notification takes its own reference to the icon, so ours is dropped right after.
      g_notification_set_icon(gn, icon);
      g_object_unref(icon);
    }
  }
  g_application_send_notification(app, n.id.c_str(), gn);
  g_object_unref(gn);
  if (oldIcon) unlink(oldIcon->c_str());
  return Ok();
}

void ApplicationNotificationCenter::withdraw(const std::string& id) {
  GApplication* app = options_.application;
  // Only the call to the application depends on registration; the icon file is removed either way.
  if (app && g_application_get_is_registered(app)) g_application_withdraw_notification(app, id.c_str());
  removeIconFile(id);
}

Status RecordingNotificationCenter::send(const Notification& n) {
  // A failing send leaves `sent` and `shown` untouched. Otherwise, sending id "a" twice gives two
  // entries in `sent` but one in `shown`, the newer.
  if (failure) return Fail(*failure);
  sent.push_back(n);
  shown[n.id] = n;
  return Ok();
}

void RecordingNotificationCenter::withdraw(const std::string& id) {
  // The id is recorded even if it was never shown; the erase then does nothing.
  withdrawn.push_back(id);
  shown.erase(id);
}

std::vector<std::string> RecordingNotificationCenter::sentIDs() const {
  std::vector<std::string> ids;
  for (const auto& n : sent) ids.push_back(n.id);
  return ids;
}

}  // namespace platform::notify
