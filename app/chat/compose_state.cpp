/*
 * Stateless decisions for the composer: each function takes message, poll or typing values and
 * returns its answer without acting on it, so the caller does the sending. Picking the message to
 * edit rests on the editability test.
 */
#include "app/chat/compose_state.h"

namespace app::chat {

bool isEditable(const model::ChatMessage& m, std::string_view threadID) {
  return m.threadID == threadID && m.isFromMe && !m.isSystem && !m.isUnsent &&
         m.status == model::ChatMessage::Status::sent && !m.text.empty();
}

std::optional<model::ChatMessage> messageToEdit(std::span<const model::ChatMessage> messages,
                                                std::string_view threadID, const std::set<std::string>& selected) {
  const model::ChatMessage* last = nullptr;
  const model::ChatMessage* chosen = nullptr;
  for (const auto& m : messages) {
    if (!isEditable(m, threadID)) continue;
    last = &m;
    // Two selected ids, or one that isn't editable, leave this unset. With m1 and m2 editable and
    // "o1" selected, the fallback gives m2.
    if (selected.size() == 1 && selected.contains(m.id)) chosen = &m;
  }
  if (!chosen) chosen = last;
  // The pointers aim into the caller's span, so the result is a copy.
  if (!chosen) return std::nullopt;
  return *chosen;
}

bool canSwipeToReply(const model::ChatMessage& m) {
  return !m.isUnsent && m.status == model::ChatMessage::Status::sent;
}

PollChoicesVote pollChoicesVote(const model::Poll& poll, const std::vector<std::string>& choices) {
  PollChoicesVote vote;
  for (const auto& option : poll.options) {
    // An unset vote counts as not voted.
    if (option.voted.value_or(false)) vote.selected.push_back(option.id);
  }
  for (const auto& text : choices) vote.added.push_back({text, false});
  return vote;
}

TypingStep typingStep(bool isTypingSent, bool textEmpty) {
  if (textEmpty) return {false, true, false};
  return {!isTypingSent, false, true};
}

}  // namespace app::chat
