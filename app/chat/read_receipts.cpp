#include "app/chat/read_receipts.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace app::chat {

ReadersByIndex readersByIndex(std::span<const ChatMessage> messages, const Conversation& conversation,
                              const std::optional<std::string>& myID) {
  ReadersByIndex readers;
  // Only sent messages carry receipts: a pending or failed one is not on the
  // service, and system messages have no reader. The messages are looked at
  // from the newest back as far as each reader needs, not all of them: a
  // long chat costs what its last messages are.
  auto carries = [&](size_t i) { return !messages[i].isSystem && messages[i].status == ChatMessage::Status::sent; };
  for (const auto& p : conversation.participants) {
    if (myID && p.id == *myID) continue;
    // Whoever wrote a message has read up to it: the read position is the
    // watermark raised to the participant's last sent message, so only
    // messages after the watermark need looking at.
    std::optional<int64_t> own;
    for (size_t i = messages.size(); i-- > 0;) {
      if (!carries(i)) continue;
      const ChatMessage& m = messages[i];
      if (p.readWatermark && m.timestamp <= *p.readWatermark) break;
      if (m.senderID == p.id) {
        own = m.timestamp;
        break;
      }
    }
    int64_t position = std::max(p.readWatermark.value_or(0), own.value_or(0));
    if (position <= 0) continue;  // also: neither a watermark nor a message
    // The last message carrying receipts at or before the position (the
    // messages are in time order).
    size_t end = static_cast<size_t>(
        std::upper_bound(messages.begin(), messages.end(), position,
                         [](int64_t pos, const ChatMessage& m) { return pos < m.timestamp; }) -
        messages.begin());
    while (end > 0 && !carries(end - 1)) --end;
    if (end == 0) continue;
    size_t lastRead = end - 1;
    if (messages[lastRead].senderID == p.id) continue;  // nobody is shown as the reader of their own message
    readers[lastRead].push_back(p);
  }
  return readers;
}

ReadersMap toReadersMap(std::span<const ChatMessage> messages, const ReadersByIndex& readers) {
  ReadersMap map;
  for (const auto& [i, participants] : readers) {
    auto& list = map[messages[i].id];
    list.insert(list.end(), participants.begin(), participants.end());
  }
  return map;
}

ReadersMap readersByMessage(std::span<const ChatMessage> messages, const Conversation& conversation,
                            const std::optional<std::string>& myID) {
  return toReadersMap(messages, readersByIndex(messages, conversation, myID));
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

ReactionSnapshot::ReactionSnapshot(const std::vector<Row>& rows) : index_(rows.size()) {
  entries_.reserve(rows.size());
  auto idOfEntry = [this](uint32_t e) { return idOf(e); };
  for (const auto& row : rows) {
    const auto* m = row.as<Row::Message>();
    if (!m) continue;
    const auto& reactions = m->message.reactions;
    auto next = static_cast<uint32_t>(entries_.size());
    uint32_t entry = index_.insert(m->message.id, next, idOfEntry);
    if (entry == next) {
      entries_.push_back({ids_.size(), m->message.id.size(), ReactionSet(reactions.begin(), reactions.end())});
      ids_.append(m->message.id);
    } else {
      entries_[entry].reactions = ReactionSet(reactions.begin(), reactions.end());
    }
  }
}

const ReactionSet* ReactionSnapshot::find(std::string_view messageID) const {
  auto entry = index_.find(messageID, [this](uint32_t e) { return idOf(e); });
  return entry ? &entries_[*entry].reactions : nullptr;
}

ReactionSnapshot reactionSnapshot(const std::vector<Row>& rows) { return ReactionSnapshot(rows); }

}  // namespace app::chat
