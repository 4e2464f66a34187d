/*
 * Derives a chat window's title and subtitle purely from the values passed in. The clock is a
 * parameter too, so the same inputs give the same text.
 */
#include "app/mainwindow/chat_texts.h"

namespace app::mainwindow {

std::string presenceText(bool isOnline, int64_t lastSeen, int64_t nowMillis) {
  if (isOnline) return "Active now";
  if (lastSeen < 1) return "";
  // Integer division truncates toward zero, as the whole-minute rule wants.
  int64_t minutes = (nowMillis - lastSeen) / 60000;
  if (minutes <= 0) return "Active now";
  if (minutes < 60) return "Active " + std::to_string(minutes) + "m ago";
  // Each unit is cut off, not rounded: 1439 minutes gives 1439 / 60 = 23h, and 1440 gives 1d.
  if (minutes < 1440) return "Active " + std::to_string(minutes / 60) + "h ago";
  return "Active " + std::to_string(minutes / 1440) + "d ago";
}

std::string chatSubtitle(const SubtitleInputs& in) {
  using model::ConnectionState;
  if (in.state == ConnectionState::connecting) return "Connecting\u2026";
  if (in.state == ConnectionState::disconnected) {
    // A path not yet reported counts as Reconnecting; just a reported, unusable one blames the
    // network.
    if (in.lastPathSatisfied.has_value() && !*in.lastPathSatisfied) return "Waiting for network\u2026";
    return "Reconnecting\u2026";
  }
  // States other than the two above, logged out among them, fall through to the chat's own text.
  if (!in.conversation) return "";
  if (in.conversation->isGroup) return std::to_string(in.conversation->participants.size()) + " people";
  if (!in.presence) return "";
  return presenceText(in.presence->isOnline, in.presence->lastSeen, in.nowMillis);
}

std::string windowTitle(const model::Conversation* conversation) {
  return conversation ? conversation->name : std::string(kAppTitle);
}

}  // namespace app::mainwindow
