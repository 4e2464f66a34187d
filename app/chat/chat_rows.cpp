#include "app/chat/chat_rows.h"

#include <functional>
#include <string_view>
#include <type_traits>

#include "app/chat/read_receipts.h"
#include "app/chat/text_index.h"
#include "app/text/date_texts.h"

namespace app::chat {

namespace {

const Poll* FirstPollWithOptions(const ChatMessage& m) {
  for (const auto& a : m.attachments) {
    if (a.poll && !a.poll->options.empty()) return &*a.poll;
  }
  return nullptr;
}

// The chat's participants by user ID, the first of equal IDs winning (as a
// scan would). Consecutive messages are mostly of one sender, so the last
// answer is kept.
class SenderLookup {
 public:
  explicit SenderLookup(const Conversation& c) {
    index_.reserve(c.participants.size());
    for (const auto& p : c.participants) index_.emplace(p.id, &p);
  }
  const Participant* find(std::string_view senderID) {
    if (last_ && senderID == lastID_) return last_;
    auto it = index_.find(senderID);
    if (it == index_.end()) return nullptr;
    lastID_ = senderID;
    last_ = it->second;
    return last_;
  }

 private:
  TextIndex<const Participant*> index_;
  std::string_view lastID_;
  const Participant* last_ = nullptr;
};

// Everything a message row's layout takes from the chat rather than from the
// message and its neighbours.
struct LayoutContext {
  const Conversation& conversation;
  SenderLookup& participants;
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
    if (const Participant* p = ctx.participants.find(m.senderID)) {
      l.senderName = p->name;
      l.senderRealName = p->realName;
      l.avatarURL = p->avatarURL;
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

  SenderLookup participants(c);
  const std::vector<cells::Rgba> theme = cells::colorsFromHex(c.bubbleColors);
  const LayoutContext ctx{c, participants, in.expandedEdits, cells::bubbleWidth(in.contentWidth), theme};

  if (in.searchResults) {
    rows.reserve(in.searchResults->size() * 2);
    for (const auto& m : *in.searchResults) {
      rows.push_back(Row::separator(dates.dateAtTimeText(m.timestamp)));
      rows.emplace_back(std::in_place_type<Row::Message>, m, MakeLayout(ctx, m, true, true));
    }
    return rows;
  }

  const auto messages = in.messages;
  rows.reserve(messages.size() + messages.size() / 8 + 4);
  if (auto top = TopRow(in)) rows.push_back(std::move(*top));

  const ReadersByIndex readers = readersByIndex(messages, c, in.accountID);
  auto nextReaders = readers.begin();

  // Each poll's newest update; older updates of the same poll show nothing.
  TextIndex<std::string_view> latestPollUpdate;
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
    rows.emplace_back(std::in_place_type<Row::Message>, m, MakeLayout(ctx, m, first, last));

    while (nextReaders != readers.end() && nextReaders->first < i) ++nextReaders;
    if (nextReaders != readers.end() && nextReaders->first == i) rows.emplace_back(std::in_place_type<Row::Readers>, nextReaders->second);
  }

  if (auto status = statusRow(messages, toReadersMap(messages, readers), c, in.accountID)) {
    rows.push_back(std::move(*status));
  }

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
