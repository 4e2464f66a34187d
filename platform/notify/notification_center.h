// Desktop notifications behind a small seam. A notification has an id (a new
// one with the same id replaces it), a title, a body, an optional icon given
// as PNG bytes, a priority, the application action its click runs and
// buttons that run other application actions. Actions are "app.<name>"
// actions of the application; a target is an array of strings (GVariant
// "as"), or none when empty.
//
// ApplicationNotificationCenter sends through the GApplication's
// notification back end. Icons travel in memory; where the back end only
// takes files (the freedesktop notification service), the PNG is written into
// a folder of its own (mode 0700) under the user's runtime folder and removed
// when its notification is withdrawn or replaced. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

typedef struct _GApplication GApplication;

namespace platform::notify {

enum class Priority { low, normal, high, urgent };

struct Button {
  std::string label;
  std::string action;               // "app.<name>"
  std::vector<std::string> target;  // none when empty
  bool operator==(const Button&) const = default;
};

struct Notification {
  std::string id;
  std::string title;
  std::string body;
  std::string iconPNG;  // PNG bytes; none when empty
  Priority priority = Priority::normal;
  std::string defaultAction;               // "app.<name>"; none when empty
  std::vector<std::string> defaultTarget;  // none when empty
  std::vector<Button> buttons;
  bool operator==(const Notification&) const = default;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Shows `notification` at once, in place of one with the same id.
  virtual Status send(const Notification& notification) = 0;
  // Takes the notification with `id` back; an unknown id is ignored.
  virtual void withdraw(const std::string& id) = 0;
};

class ApplicationNotificationCenter : public NotificationCenter {
 public:
  struct Options {
    GApplication* application = nullptr;  // not owned; sending fails while it is null or not registered
    // Where icons go as files when the back end needs them; "<runtime folder>/<program name>-notifications" when empty.
    std::filesystem::path iconFolder;
    // Whether icons go as files; decided from the back end GLib uses (at the first icon) when none.
    std::optional<bool> iconFiles;
    // Told when an icon file could not be written; the notification goes without its icon.
    std::function<void(const Error&)> iconFailed;
  };
  explicit ApplicationNotificationCenter(Options options);
  ~ApplicationNotificationCenter() override;
  ApplicationNotificationCenter(const ApplicationNotificationCenter&) = delete;
  ApplicationNotificationCenter& operator=(const ApplicationNotificationCenter&) = delete;

  Status send(const Notification& notification) override;
  void withdraw(const std::string& id) override;

  const std::filesystem::path& iconFolder() const { return options_.iconFolder; }

 private:
  bool iconFiles();
  Result<std::filesystem::path> writeIcon(const std::string& png);
  void removeIconFile(const std::string& id);

  Options options_;
  std::map<std::string, std::filesystem::path> iconFiles_;  // by notification id
};

// Records what is sent and withdrawn and keeps what would be on screen.
class RecordingNotificationCenter : public NotificationCenter {
 public:
  std::vector<Notification> sent;
  std::vector<std::string> withdrawn;
  std::map<std::string, Notification> shown;  // by id
  std::optional<Error> failure;               // every send fails with it while set

  Status send(const Notification& notification) override;
  void withdraw(const std::string& id) override;
  // The ids of `sent`, in order.
  std::vector<std::string> sentIDs() const;
};

}  // namespace platform::notify
