#include "app/chat/read_receipts.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace app::chat {

ReadersMap readersByMessage(std::span<const ChatMessage> messages, const Conversation& conversation,
                            const std::optional<std::string>& myID) {
  ReadersMap readers;
  // Only sent messages carry receipts: a pending or failed one is not on the
  // service, and system messages have no reader.
  std::vector<const ChatMessage*> candidates;
  candidates.reserve(messages.size());
  for (const auto& m : messages) {
    if (!m.isSystem && m.status == ChatMessage::Status::sent) candidates.push_back(&m);
  }
  if (candidates.empty()) return readers;

  // Each writer's last sent message: whoever wrote it has read up to it.
  std::unordered_map<std::string_view, int64_t> ownPosition;
  for (const ChatMessage* m : candidates) ownPosition[m->senderID] = m->timestamp;

  for (const auto& p : conversation.participants) {
    if (myID && p.id == *myID) continue;
    auto own = ownPosition.find(p.id);
    int64_t position = 0;
    if (p.readWatermark) {
      position = std::max(*p.readWatermark, own == ownPosition.end() ? 0 : own->second);
    } else if (own != ownPosition.end()) {
      position = own->second;
    } else {
      continue;
    }
    if (position <= 0) continue;
    auto end = std::upper_bound(candidates.begin(), candidates.end(), position,
                                [](int64_t pos, const ChatMessage* m) { return pos < m->timestamp; });
    if (end == candidates.begin()) continue;
    const ChatMessage* lastRead = *(end - 1);
    if (lastRead->senderID == p.id) continue;  // nobody is shown as the reader of their own message
    readers[lastRead->id].push_back(p);
  }
  return readers;
}

std::optional<Row> statusRow(std::span<const ChatMessage> messages, const ReadersMap& readers,
                             const Conversation& conversation, const std::optional<std::string>& myID) {
  auto last = std::find_if(messages.rbegin(), messages.rend(), [](const ChatMessage& m) { return !m.isSystem; });
  // A system message after the user's last message takes the status away.
  if (last != messages.rbegin() || last == messages.rend() || !last->isFromMe) return std::nullopt;
  const ChatMessage& m = *last;
  switch (m.status) {
    case ChatMessage::Status::pending:
      return Row::caption("Sending\u2026", CaptionPlacement::trailing);
    case ChatMessage::Status::failed:
      return Row::notDelivered(m);
    case ChatMessage::Status::sent:
      break;
  }
  if (readers.contains(m.id)) return std::nullopt;  // the readers row stands there
  bool delivered = std::any_of(conversation.participants.begin(), conversation.participants.end(),
                               [&](const Participant& p) {
                                 return (!myID || p.id != *myID) && p.deliveredWatermark.value_or(0) >= m.timestamp;
                               });
  return Row::caption(delivered ? "Delivered" : "Sent", CaptionPlacement::trailing);
}

ReactionSnapshot reactionSnapshot(const std::vector<Row>& rows) {
  ReactionSnapshot snapshot;
  snapshot.reserve(rows.size());
  for (const auto& row : rows) {
    if (const auto* m = row.as<Row::Message>()) {
      snapshot.insert_or_assign(m->message.id,
                                ReactionSet(m->message.reactions.begin(), m->message.reactions.end()));
    }
  }
  return snapshot;
}

}  // namespace app::chat
