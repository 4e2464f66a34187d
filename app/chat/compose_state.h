// The composer modes' rules without widgets: which messages can be edited
// and which one Edit Message takes, which messages can be swiped to reply,
// what a set of new poll choices sends, and the typing notices a text change
// asks for.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/attachment.h"
#include "app/model/message.h"

namespace app::chat {

// The stop of a burst of typing follows its last change after this.
inline constexpr std::chrono::seconds kTypingStopDelay{4};
inline constexpr const char* kEditFailedHeading = "The message couldn't be edited.";
inline constexpr const char* kEditFailedBody =
    "Zedadorad only allows editing a message for 15 minutes after sending it, and only five times.";
inline constexpr const char* kPollCreateFailed = "The poll couldn't be created";
inline constexpr const char* kPollChoicesFailed = "The choices couldn't be added";

// One of the user's own sent messages of the chat, not a system message, not
// unsent, with text.
bool isEditable(const model::ChatMessage& message, std::string_view threadID);

// What Edit Message edits among the chat's messages (oldest first): the one
// selected message when it is editable, else the last editable one; none
// when none is editable.
std::optional<model::ChatMessage> messageToEdit(std::span<const model::ChatMessage> messages,
                                                std::string_view threadID, const std::set<std::string>& selected);

// A message the swipe can reply to: sent (not pending, not failed) and not unsent.
bool canSwipeToReply(const model::ChatMessage& message);

// What adding choices to a poll sends: the options voted for now, in option
// order, and the new choices, not voted for.
struct PollChoicesVote {
  std::vector<std::string> selected;
  std::vector<model::NewPollOption> added;
  bool operator==(const PollChoicesVote&) const = default;
};
PollChoicesVote pollChoicesVote(const model::Poll& poll, const std::vector<std::string>& choices);

// What a change of the composer's text asks of the typing notices: a start
// once per burst, the stop at once when the text became empty, else the
// stop's timer moved to the full delay after this change.
struct TypingStep {
  bool sendStart = false;
  bool stopNow = false;
  bool rearmStop = false;
  bool operator==(const TypingStep&) const = default;
};
TypingStep typingStep(bool isTypingSent, bool textEmpty);

}  // namespace app::chat
