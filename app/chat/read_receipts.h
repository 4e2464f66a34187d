// Read receipts and the send status of a chat, and the snapshot of its
// reactions: pure computations over the messages (oldest first) and the
// conversation, used while the rows are built and reloaded.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/chat/chat_rows.h"
#include "app/model/json.h"

namespace app::chat {

// Message ID -> the participants whose read position ends at that message, in
// the conversation's order; only messages with at least one reader.
using ReadersMap = std::unordered_map<std::string, std::vector<Participant>>;

// Where each participant's read receipt stands: at the last sent message at or
// before their read position (their watermark, raised to their own last sent
// message), unless they wrote that message themselves. The signed-in user
// (`myID`) is never a reader; pending, failed and system messages never carry
// receipts.
ReadersMap readersByMessage(std::span<const ChatMessage> messages, const Conversation& conversation,
                            const std::optional<std::string>& myID);

// The row under the user's last message, when it is the chat's last message:
// "Sending…", "Sent" or "Delivered" at the trailing edge, the not-delivered
// row for a failed one, or none (also when readers stand there).
std::optional<Row> statusRow(std::span<const ChatMessage> messages, const ReadersMap& readers,
                             const Conversation& conversation, const std::optional<std::string>& myID);

// Message ID -> the set of its reactions, over the message rows.
using ReactionSet = std::unordered_set<model::Reaction, model::Hasher>;
using ReactionSnapshot = std::unordered_map<std::string, ReactionSet>;
ReactionSnapshot reactionSnapshot(const std::vector<Row>& rows);

}  // namespace app::chat
