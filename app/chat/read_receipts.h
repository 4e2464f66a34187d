// Read receipts and the send status of a chat, and the snapshot of its
// reactions: pure computations over the messages (oldest first) and the
// conversation, used while the rows are built and reloaded.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/chat/row.h"
#include "app/chat/text_index.h"
#include "app/model/json.h"

namespace app::chat {

// Message ID -> the participants whose read position ends at that message, in
// the conversation's order; only messages with at least one reader.
using ReadersMap = std::unordered_map<std::string, std::vector<Participant>>;
// The same by the message's position in the list, in list order.
using ReadersByIndex = std::map<size_t, std::vector<Participant>>;

// Where each participant's read receipt stands: at the last sent message at or
// before their read position (their watermark, raised to their own last sent
// message), unless they wrote that message themselves. The signed-in user
// (`myID`) is never a reader; pending, failed and system messages never carry
// receipts.
ReadersMap readersByMessage(std::span<const ChatMessage> messages, const Conversation& conversation,
                            const std::optional<std::string>& myID);
ReadersByIndex readersByIndex(std::span<const ChatMessage> messages, const Conversation& conversation,
                              const std::optional<std::string>& myID);
ReadersMap toReadersMap(std::span<const ChatMessage> messages, const ReadersByIndex& readers);

// The row under the user's last message, when it is the chat's last message:
// "Sending…", "Sent" or "Delivered" at the trailing edge, the not-delivered
// row for a failed one, or none (also when readers stand there).
std::optional<Row> statusRow(std::span<const ChatMessage> messages, const ReadersMap& readers,
                             const Conversation& conversation, const std::optional<std::string>& myID);

using ReactionSet = std::unordered_set<model::Reaction, model::Hasher>;

// Message ID -> the set of its reactions, over the message rows; a later row
// of the same message replaces an earlier one. Taken at every reload, so it
// keeps its IDs in one buffer and its index in one array rather than a node
// and a text per message.
class ReactionSnapshot {
 public:
  ReactionSnapshot() : index_(0) {}
  explicit ReactionSnapshot(const std::vector<Row>& rows);

  // The reactions of the message, or null when no message row had that ID.
  const ReactionSet* find(std::string_view messageID) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    ReactionSet reactions;
  };
  std::string_view idOf(uint32_t entry) const {
    return std::string_view(ids_).substr(entries_[entry].offset, entries_[entry].length);
  }

  std::string ids_;  // the message IDs, one after another
  std::vector<Entry> entries_;
  FlatTextTable index_;
};

ReactionSnapshot reactionSnapshot(const std::vector<Row>& rows);

}  // namespace app::chat
