// The texts of a window that shows a chat: its title, and the subtitle under
// it (connection state, number of people, or the person's presence). Shared
// by the main window and the chat windows; pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/chat.h"
#include "app/model/events.h"

namespace app::mainwindow {

// The title of a window that shows no chat.
inline constexpr std::string_view kAppTitle = "Zedadorad";

// "Active now", "Active 5m ago", "Active 3h ago", "Active 2d ago", or empty
// when offline with no last-seen time. Times are Unix milliseconds; a
// last-seen time in the future reads "Active now".
std::string presenceText(bool isOnline, int64_t lastSeen, int64_t nowMillis);

struct SubtitleInputs {
  model::ConnectionState state = model::ConnectionState::connected;
  // Whether the last network path the monitor reported was usable; none
  // before it reported any.
  std::optional<bool> lastPathSatisfied;
  const model::Conversation* conversation = nullptr;
  // The latest presence of the conversation's ID, if the store has one.
  const model::PresenceEvent* presence = nullptr;
  int64_t nowMillis = 0;
};

// The subtitle, first match wins: connecting, disconnected (waiting for
// network only when a path is known and not usable), no chat, a group's
// number of people, a person's presence.
std::string chatSubtitle(const SubtitleInputs& in);

// The conversation's name, or kAppTitle without one.
std::string windowTitle(const model::Conversation* conversation);

}  // namespace app::mainwindow
