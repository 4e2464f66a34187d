#include "app/chat/chat_rows.h"

#include <string_view>
#include <unordered_map>

#include "app/chat/read_receipts.h"
#include "app/text/date_texts.h"

namespace app::chat {

namespace {

const Poll* FirstPollWithOptions(const ChatMessage& m) {
  for (const auto& a : m.attachments) {
    if (a.poll && !a.poll->options.empty()) return &*a.poll;
  }
  return nullptr;
}

// Participants by user ID, the first of equal IDs winning (as a scan would).
using ParticipantIndex = std::unordered_map<std::string_view, const Participant*>;

ParticipantIndex IndexParticipants(const Conversation& c) {
  ParticipantIndex index;
  index.reserve(c.participants.size());
  for (const auto& p : c.participants) index.emplace(p.id, &p);
  return index;
}

// Everything a message row's layout takes from the chat rather than from the
// message and its neighbours.
struct LayoutContext {
  const Conversation& conversation;
  const ParticipantIndex& participants;
  const std::set<std::string>* expandedEdits;
  double maxWidth;
  const std::vector<cells::Rgba>& themeColors;
};

// The layout of one message row. (A search result is first and last, so it
// shows its group sender's name and avatar.)
cells::Layout MakeLayout(const LayoutContext& ctx, const ChatMessage& m, bool first, bool last) {
  cells::Layout l;
  l.isFirstInGroup = first;
  l.isLastInGroup = last;
  l.maxWidth = ctx.maxWidth;
  l.outgoingColors = ctx.themeColors;
  l.showsEditHistory = ctx.expandedEdits && ctx.expandedEdits->contains(m.id);
  if (ctx.conversation.isGroup && !m.isFromMe) {
    auto it = ctx.participants.find(m.senderID);
    if (it != ctx.participants.end()) {
      l.senderName = it->second->name;
      l.senderRealName = it->second->realName;
      l.avatarURL = it->second->avatarURL;
    } else {
      l.senderName = "Unknown";
    }
    l.showSenderName = first;
    l.showAvatar = last;
    l.reserveAvatarSpace = true;
  }
  return l;
}

// The single row above the messages, if any.
std::optional<Row> TopRow(const RowInputs& in) {
  const Conversation& c = *in.conversation;
  if (in.isPending) return Row::loading();
  if (c.requestList) return std::nullopt;
  if (c.isEncrypted && (in.messages.empty() || in.needsRestore)) return Row::restore();
  if (!in.messages.empty() && (in.hasMoreHistory || in.canImportEarlier)) return Row::loading();
  return std::nullopt;
}

bool SameRun(const ChatMessage& earlier, const ChatMessage& later) {
  return !earlier.isSystem && !later.isSystem && earlier.senderID == later.senderID &&
         later.timestamp - earlier.timestamp < kGroupingGap;
}

}  // namespace

size_t hashRow(const Row& row) {
  size_t seed = 0;
  model::HashMix(seed, row.value.index());
  std::visit([&](const auto& payload) { model::HashInto(seed, payload); }, row.value);
  return seed;
}

const Poll* firstPoll(const ChatMessage& m) {
  for (const auto& a : m.attachments) {
    if (a.poll) return &*a.poll;
  }
  return nullptr;
}

bool isPollUpdate(const ChatMessage& m) {
  if (!m.isSystem) return false;
  const Poll* poll = firstPoll(m);
  return poll && poll->options.empty();
}

std::string requestNotice(const Conversation& c, const std::optional<std::string>& accountID) {
  if (c.isGroup) {
    return "If you accept, the chat moves to your chats, and its members can see when you've read their messages.";
  }
  const std::string* name = &c.name;
  for (const auto& p : c.participants) {
    if (!accountID || p.id != *accountID) {
      name = &p.name;
      break;
    }
  }
  return "If you accept, " + *name +
         " can also call you and see info like your Active status and when you've read their messages.";
}

std::vector<Row> buildRows(const RowInputs& in) {
  std::vector<Row> rows;
  if (!in.threadID || !in.conversation) return rows;
  const Conversation& c = *in.conversation;
  app::text::DateTexts& dates = in.dateTexts ? *in.dateTexts : app::text::DateTexts::Shared();

  const ParticipantIndex participants = c.isGroup ? IndexParticipants(c) : ParticipantIndex{};
  const std::vector<cells::Rgba> theme = cells::colorsFromHex(c.bubbleColors);
  const LayoutContext ctx{c, participants, in.expandedEdits, cells::bubbleWidth(in.contentWidth), theme};

  if (in.searchResults) {
    rows.reserve(in.searchResults->size() * 2);
    for (const auto& m : *in.searchResults) {
      rows.push_back(Row::separator(dates.dateAtTimeText(m.timestamp)));
      rows.push_back(Row::message(m, MakeLayout(ctx, m, true, true)));
    }
    return rows;
  }

  const auto messages = in.messages;
  rows.reserve(messages.size() + messages.size() / 8 + 4);
  if (auto top = TopRow(in)) rows.push_back(std::move(*top));

  ReadersMap readers = readersByMessage(messages, c, in.accountID);

  // Each poll's newest update; older updates of the same poll show nothing.
  std::unordered_map<std::string_view, std::string_view> latestPollUpdate;
  for (const auto& m : messages) {
    if (isPollUpdate(m)) latestPollUpdate[firstPoll(m)->id] = m.id;
  }

  for (size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    const ChatMessage* previous = i > 0 ? &messages[i - 1] : nullptr;
    const ChatMessage* next = i + 1 < messages.size() ? &messages[i + 1] : nullptr;

    if (isPollUpdate(m)) {
      auto it = latestPollUpdate.find(firstPoll(m)->id);
      if (it == latestPollUpdate.end() || it->second != m.id) continue;
    }

    bool separated = !previous || m.timestamp - previous->timestamp > kSeparatorGap;
    if (separated) rows.push_back(Row::separator(dates.messageTimeText(m.timestamp, in.now)));

    if (m.isSystem) {
      rows.push_back(Row::caption(m.text, CaptionPlacement::center));
      if (const Poll* poll = FirstPollWithOptions(m)) rows.push_back(Row::pollCard(m, *poll));
      continue;
    }

    bool first = separated || !SameRun(*previous, m);
    bool last = !next || !SameRun(m, *next);
    rows.push_back(Row::message(m, MakeLayout(ctx, m, first, last)));

    if (auto it = readers.find(m.id); it != readers.end()) rows.push_back(Row::readers(it->second));
  }

  if (auto status = statusRow(messages, readers, c, in.accountID)) rows.push_back(std::move(*status));

  if (c.requestList) rows.push_back(Row::caption(requestNotice(c, in.accountID), CaptionPlacement::center));

  bool typing = (in.typing && !in.typing->empty()) || (in.typingLingerUntil && *in.typingLingerUntil > in.now);
  if (typing) rows.push_back(Row::typing());
  return rows;
}

std::optional<size_t> rowIndex(const std::vector<Row>& rows, std::string_view messageID) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto* m = rows[i].as<Row::Message>(); m && m->message.id == messageID) return i;
  }
  return std::nullopt;
}

}  // namespace app::chat
