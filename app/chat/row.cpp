/*
 * Gives a row its hash, and the shared value behind rows built without a payload. hashRow mixes in
 * the case's position, then dispatches on the case; the three cases holding a message share one
 * summary, and message rows add their layout. A field may be hashed only if a difference in it
 * makes rows unequal, or equal rows would get different hashes and a cache lookup would miss.
 */
#include "app/chat/row.h"

#include <string_view>
#include <type_traits>

namespace app::chat {

namespace {

using model::HashMix;

// The few fields of a message that tell its versions apart in practice: its
// ID, time, sizes and flags, not its texts and lists in full.
void HashMessageSummary(size_t& seed, const ChatMessage& m) {
  HashMix(seed, std::hash<std::string_view>{}(m.id));
  HashMix(seed, static_cast<size_t>(m.timestamp));
  HashMix(seed, m.text.size());
  HashMix(seed, m.attachments.size());
  HashMix(seed, m.reactions.size());
  // Flags take bits 0 to 6 and the status starts at bit 8, so they never overlap; an unset pin
  // hashes like false.
  HashMix(seed, (static_cast<size_t>(m.status) << 8) | (size_t{m.isFromMe} << 0) | (size_t{m.isSystem} << 1) |
                    (size_t{m.isUnsent} << 2) | (size_t{m.isEdited} << 3) | (size_t{m.isPinned.value_or(false)} << 4) |
                    (size_t{m.replyTo.has_value()} << 5) | (size_t{m.previousTexts.has_value()} << 6));
  if (m.previousTexts) HashMix(seed, m.previousTexts->size());
}

void HashLayoutSummary(size_t& seed, const cells::Layout& l) {
  HashMix(seed, (size_t{l.showSenderName} << 0) | (size_t{l.showAvatar} << 1) | (size_t{l.reserveAvatarSpace} << 2) |
                    (size_t{l.isFirstInGroup} << 3) | (size_t{l.isLastInGroup} << 4) |
                    (size_t{l.showsEditHistory} << 5) | (size_t{l.senderRealName.has_value()} << 6));
  // 0.0 and -0.0 compare equal, so both are hashed as 0.0.
  HashMix(seed, std::hash<double>{}(l.maxWidth == 0.0 ? 0.0 : l.maxWidth));
  HashMix(seed, l.senderName.size());
  HashMix(seed, l.outgoingColors.size());
}

}  // namespace

const Row::Value& Row::Empty() {
  static const Value empty;
  return empty;
}

size_t hashRow(const Row& row) {
  size_t seed = 0;
  HashMix(seed, row.value().index());
  // Cases without a branch, such as Typing, hash by position alone; a new case with a payload
  // would too, without a compile error.
  std::visit(
      [&]<class Case>([[maybe_unused]] const Case& payload) {
        if constexpr (std::is_same_v<Case, Row::Message>) {
          HashMessageSummary(seed, payload.message);
          HashLayoutSummary(seed, payload.layout);
        } else if constexpr (std::is_same_v<Case, Row::PollCard>) {
          HashMessageSummary(seed, payload.message);
          HashMix(seed, std::hash<std::string_view>{}(payload.poll.id));
          HashMix(seed, payload.poll.options.size());
        } else if constexpr (std::is_same_v<Case, Row::NotDelivered>) {
          HashMessageSummary(seed, payload.message);
        } else if constexpr (std::is_same_v<Case, Row::Separator> || std::is_same_v<Case, Row::Caption>) {
          HashMix(seed, std::hash<std::string_view>{}(payload.text));
        } else if constexpr (std::is_same_v<Case, Row::Readers>) {
          HashMix(seed, payload.readers.size());
          for (const auto& reader : payload.readers) HashMix(seed, std::hash<std::string_view>{}(reader.id));
        }
      },
      row.value());
  return seed;
}

}  // namespace app::chat
