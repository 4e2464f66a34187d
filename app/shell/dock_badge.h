// The launcher badge: how many chats have something unread. A chat counts
// when it is not muted and has unread messages or unseen reactions; chats only
// marked unread, and message requests (not in the chat list), do not. The
// badge is shown through the launcher-entry D-Bus signal that docks and panels
// listen to (com.canonical.Unity.LauncherEntry "Update" with "count").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/ordered_chats.h"
#include "platform/mainloop/subject.h"

typedef struct _GDBusConnection GDBusConnection;

namespace app::shell {

// The count of chats in `chats` (the chat list) that have something unread.
template <class Chats>
int64_t BadgeCount(const Chats& chats, const std::function<bool(const std::string& chatID)>& hasUnseenReactions) {
  int64_t n = 0;
  for (const model::Conversation& c : chats) {
    if (c.isMuted) continue;
    if (c.unreadCount > 0 || (hasUnseenReactions && hasUnseenReactions(c.id))) ++n;
  }
  return n;
}
// The decimal count when it is at least 1, else none.
std::optional<std::string> BadgeLabel(int64_t count);

// Emits the launcher-entry signal for the application `appURI`
// ("application://<desktop file name>").
class LauncherEntry {
 public:
  // `bus`: the connection to emit on (the session bus, opened on first use, when null).
  explicit LauncherEntry(std::string appURI, GDBusConnection* bus = nullptr);
  ~LauncherEntry();
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  // Shows `label` (a decimal count) as the badge; none removes it.
  void SetLabel(const std::optional<std::string>& label);
  const std::string& objectPath() const { return path_; }

 private:
  std::string uri_;
  std::string path_;
  GDBusConnection* bus_;  // owned reference, or null until first use
};

class DockBadge {
 public:
  struct Source {
    std::function<const model::OrderedChats&()> conversations;  // the store's chat list
    std::function<bool(const std::string& chatID)> hasUnseenReactions;
  };
  // `show` sets the badge label (none removes the badge).
  DockBadge(Source source, std::function<void(const std::optional<std::string>&)> show);

  // Subscribes with `subscribe`, which calls its handler for every change of
  // the chat list or the connection, then updates once. A second start does nothing.
  void start(const std::function<platform::mainloop::Subscription(std::function<void()>)>& subscribe);
  // Sets the badge when its label differs from the one shown.
  void update();
  const std::optional<std::string>& label() const { return shown_; }

 private:
  Source source_;
  std::function<void(const std::optional<std::string>&)> show_;
  std::optional<platform::mainloop::Subscription> cancellable_;
  std::optional<std::string> shown_;
};

}  // namespace app::shell
