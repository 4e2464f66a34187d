#include "app/chat/chat_rows.h"

#include <algorithm>
#include <functional>
#include <iterator>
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

namespace {

// Each poll's newest update (poll ID -> message ID); older updates of the
// same poll show nothing.
TextIndex<std::string_view> LatestPollUpdates(std::span<const ChatMessage> messages) {
  TextIndex<std::string_view> latest;
  for (const auto& m : messages) {
    if (isPollUpdate(m)) latest[firstPoll(m)->id] = m.id;
  }
  return latest;
}

// The rows of one message of the list: its separator, its caption and poll
// card or its bubble, and its readers.
struct MessageRows {
  const LayoutContext& layout;
  std::span<const ChatMessage> messages;
  const ReadersByIndex& readers;
  const TextIndex<std::string_view>& latestPollUpdate;
  app::text::DateTexts& dates;
  int64_t now;

  void append(std::vector<Row>& rows, size_t i) const {
    const ChatMessage& m = messages[i];
    const ChatMessage* previous = i > 0 ? &messages[i - 1] : nullptr;
    const ChatMessage* next = i + 1 < messages.size() ? &messages[i + 1] : nullptr;

    if (isPollUpdate(m)) {
      auto it = latestPollUpdate.find(firstPoll(m)->id);
      if (it == latestPollUpdate.end() || it->second != m.id) return;
    }

    bool separated = !previous || m.timestamp - previous->timestamp > kSeparatorGap;
    if (separated) rows.push_back(Row::separator(dates.messageTimeText(m.timestamp, now)));

    if (m.isSystem) {
      rows.push_back(Row::caption(m.text, CaptionPlacement::center));
      if (const Poll* poll = FirstPollWithOptions(m)) rows.push_back(Row::pollCard(m, *poll));
      return;
    }

    bool first = separated || !SameRun(*previous, m);
    bool last = !next || !SameRun(m, *next);
    rows.emplace_back(std::in_place_type<Row::Message>, m, MakeLayout(layout, m, first, last));

    if (auto it = readers.find(i); it != readers.end()) rows.emplace_back(std::in_place_type<Row::Readers>, it->second);
  }
};

// The chat's side of its message rows' layout at a bubble width: the
// senders looked up and the bubble colors.
struct ChatLayout {
  SenderLookup participants;
  std::vector<cells::Rgba> theme;
  LayoutContext ctx;
  ChatLayout(const RowInputs& in, double maxWidth)
      : participants(*in.conversation),
        theme(cells::colorsFromHex(in.conversation->bubbleColors)),
        ctx{*in.conversation, participants, in.expandedEdits, maxWidth, theme} {}
  ChatLayout(const ChatLayout&) = delete;
  ChatLayout& operator=(const ChatLayout&) = delete;
};

// Appends the rows of messages [begin, end); each message's first row,
// counted from `top`, goes to `starts`.
void AppendMessageRows(const MessageRows& builder, size_t begin, size_t end, std::vector<Row>& rows, size_t top,
                       std::vector<size_t>& starts) {
  for (size_t i = begin; i < end; ++i) {
    starts.push_back(rows.size() - top);
    builder.append(rows, i);
  }
}

// The rows under the messages: the send status, a request's notice, the typing row.
std::vector<Row> TailRows(const RowInputs& in, const ReadersByIndex& readers) {
  std::vector<Row> rows;
  const Conversation& c = *in.conversation;
  if (auto status = statusRow(in.messages, toReadersMap(in.messages, readers), c, in.accountID)) {
    rows.push_back(std::move(*status));
  }
  if (c.requestList) rows.push_back(Row::caption(requestNotice(c, in.accountID), CaptionPlacement::center));
  bool typing = (in.typing && !in.typing->empty()) || (in.typingLingerUntil && *in.typingLingerUntil > in.now);
  if (typing) rows.push_back(Row::typing());
  return rows;
}

// What the rows of every message take from outside the messages, as a memo keeps it.
RowsMemo LayoutInputs(const RowInputs& in, app::text::DateTexts& dates) {
  RowsMemo memo;
  const Conversation& c = *in.conversation;
  memo.threadID = *in.threadID;
  memo.isGroup = c.isGroup;
  memo.bubbleColors = c.bubbleColors;
  memo.senders.reserve(c.participants.size());
  for (const auto& p : c.participants) {
    Participant sender;
    sender.id = p.id;
    sender.name = p.name;
    sender.realName = p.realName;
    sender.avatarURL = p.avatarURL;
    memo.senders.push_back(std::move(sender));
  }
  if (in.expandedEdits) memo.expandedEdits = *in.expandedEdits;
  memo.bubbleWidth = cells::bubbleWidth(in.contentWidth);
  memo.dates = &dates;
  memo.day = dates.localMinute(in.now) / (24 * 60);
  return memo;
}

bool SameLayoutInputs(const RowsMemo& a, const RowsMemo& b) {
  return a.threadID == b.threadID && a.isGroup == b.isGroup && a.bubbleColors == b.bubbleColors &&
         a.senders == b.senders && a.expandedEdits == b.expandedEdits && a.bubbleWidth == b.bubbleWidth &&
         a.dates == b.dates && a.day == b.day;
}

// The memo's rows can take the inputs' changes: built for a chat's messages
// (not search results) with the same layout inputs.
bool TakesChanges(const RowsMemo& memo, const RowInputs& in) {
  return memo.valid && in.threadID && in.conversation && !in.searchResults &&
         SameLayoutInputs(memo, LayoutInputs(in, *in.dateTexts));
}

// Replaces rows [begin, end) by `with`, moving the replaced rows to `removed`.
void Replace(std::vector<Row>& rows, size_t begin, size_t end, std::vector<Row>&& with, std::vector<Row>& removed) {
  removed.insert(removed.end(), std::make_move_iterator(rows.begin() + begin), std::make_move_iterator(rows.begin() + end));
  const size_t common = std::min(end - begin, with.size());
  std::move(with.begin(), with.begin() + common, rows.begin() + begin);
  if (with.size() > common) {
    rows.insert(rows.begin() + end, std::make_move_iterator(with.begin() + common), std::make_move_iterator(with.end()));
  } else {
    rows.erase(rows.begin() + begin + common, rows.begin() + end);
  }
}

std::vector<Row> BuildRows(const RowInputs& in, RowsMemo* memo, size_t from, size_t end) {
  std::vector<Row> rows;
  if (memo) memo->valid = false;
  if (!in.threadID || !in.conversation) return rows;
  const Conversation& c = *in.conversation;
  app::text::DateTexts& dates = *in.dateTexts;
  const ChatLayout layout(in, cells::bubbleWidth(in.contentWidth));

  if (in.searchResults) {
    rows.reserve(in.searchResults->size() * 2);
    for (const auto& m : *in.searchResults) {
      rows.push_back(Row::separator(dates.dateAtTimeText(m.timestamp)));
      rows.emplace_back(std::in_place_type<Row::Message>, m, MakeLayout(layout.ctx, m, true, true));
    }
    return rows;
  }

  const auto messages = in.messages;
  end = std::min(end, messages.size());
  from = std::min(from, end);
  const size_t built = end - from;
  rows.reserve(built + built / 8 + 4);
  if (auto top = TopRow(in); top && from == 0) rows.push_back(std::move(*top));
  const size_t top = rows.size();

  ReadersByIndex readers = readersByIndex(messages, c, in.accountID);
  const TextIndex<std::string_view> latestPollUpdate = LatestPollUpdates(messages);
  const MessageRows builder{layout.ctx, messages, readers, latestPollUpdate, dates, in.now};
  std::vector<size_t> starts;
  if (memo) starts.reserve(messages.size() + 1), starts.assign(from, 0);
  AppendMessageRows(builder, from, end, rows, top, starts);
  if (memo) {
    starts.resize(messages.size() + 1, rows.size() - top);
    *memo = LayoutInputs(in, dates);
    memo->valid = true;
    memo->top = top;
    memo->from = from;
    memo->unbuiltBack = messages.size() - end;
    memo->starts = std::move(starts);
    memo->pollUpdates.reserve(messages.size());
    for (const auto& m : messages) memo->pollUpdates.push_back(isPollUpdate(m));
    for (const auto& [poll, message] : latestPollUpdate) memo->latestPollUpdate.emplace(poll, message);
  }
  if (end == messages.size()) {
    std::vector<Row> tail = TailRows(in, readers);
    rows.insert(rows.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  }
  if (memo) memo->readers = std::move(readers);
  return rows;
}

}  // namespace

std::vector<Row> buildRows(const RowInputs& in) { return BuildRows(in, nullptr, 0, in.messages.size()); }

std::vector<Row> buildRows(const RowInputs& in, RowsMemo& memo) { return BuildRows(in, &memo, 0, in.messages.size()); }

std::vector<Row> buildRows(const RowInputs& in, RowsMemo& memo, size_t from, size_t end) {
  return BuildRows(in, &memo, from, end);
}

std::optional<RowsMerge> extendRows(std::vector<Row>& rows, RowsMemo& memo, const RowInputs& in, size_t count) {
  const auto messages = in.messages;
  if ((memo.from == 0 && memo.unbuiltBack == 0) || memo.starts.size() != messages.size() + 1 ||
      !TakesChanges(memo, in)) {
    return std::nullopt;
  }
  app::text::DateTexts& dates = *in.dateTexts;
  // The messages in front first, then those behind.
  const bool front = memo.from > 0;
  const size_t builtEnd = messages.size() - memo.unbuiltBack;
  const size_t begin = front ? memo.from - std::min(count, memo.from) : builtEnd;
  const size_t end = front ? memo.from : builtEnd + std::min(count, memo.unbuiltBack);

  // The rows of messages [begin, end), read with the receipts and the poll
  // updates the memo has for the messages as they are.
  const ChatLayout layout(in, memo.bubbleWidth);
  TextIndex<std::string_view> latestPollUpdate;
  for (const auto& [poll, message] : memo.latestPollUpdate) latestPollUpdate.emplace(poll, message);
  const MessageRows builder{layout.ctx, messages, memo.readers, latestPollUpdate, dates, in.now};
  std::vector<Row> added;
  if (begin == 0) {
    if (auto top = TopRow(in)) added.push_back(std::move(*top));
  }
  const size_t top = added.size();
  std::vector<size_t> starts;
  starts.reserve(end - begin);
  AppendMessageRows(builder, begin, end, added, top, starts);
  const size_t grow = added.size() - top;
  const size_t place = front ? 0 : memo.top + memo.starts[begin];  // the row after the rows built
  if (front) {
    for (size_t j = end; j < memo.starts.size(); ++j) memo.starts[j] += grow;
    for (size_t i = begin; i < end; ++i) memo.starts[i] = starts[i - begin];
    memo.from = begin;
    memo.top = top;
  } else {
    const size_t base = memo.starts[begin];
    for (size_t i = begin; i < end; ++i) memo.starts[i] = base + starts[i - begin];
    for (size_t j = end; j < memo.starts.size(); ++j) memo.starts[j] = base + grow;
    memo.unbuiltBack -= end - begin;
    if (memo.unbuiltBack == 0) {
      std::vector<Row> tail = TailRows(in, memo.readers);
      added.insert(added.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    }
  }
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(place), std::make_move_iterator(added.begin()),
              std::make_move_iterator(added.end()));
  RowsMerge out;
  if (!added.empty()) out.hunks.push_back({place, place, place, place + added.size()});
  return out;
}

std::optional<RowsMerge> mergeRows(std::vector<Row>& rows, RowsMemo& memo, const RowInputs& in, size_t front,
                                   size_t back) {
  if (memo.starts.empty() || !TakesChanges(memo, in)) return std::nullopt;
  app::text::DateTexts& dates = *in.dateTexts;
  const auto messages = in.messages;
  const size_t before = memo.starts.size() - 1, after = messages.size();
  const size_t oldMessagesEnd = memo.top + memo.starts[before];
  if (rows.size() < oldMessagesEnd || front + back > std::min(before, after)) return std::nullopt;

  // The messages whose rows are built again, [lo, hi) now and [lo, hiBefore)
  // before: the changed ones and their neighbours, whose grouping and
  // separators depend on them.
  size_t lo = front, hi = after - back, hiBefore = before - back;
  if (lo < hi || lo < hiBefore) {
    if (lo > 0) --lo;
    if (back > 0) ++hi, ++hiBefore;
  }
  // Read receipts that moved among the unchanged messages widen the stretch.
  const Conversation& c = *in.conversation;
  ReadersByIndex readers = readersByIndex(messages, c, in.accountID);
  size_t newLo = lo, newHi = hi;
  for (const auto& [k, people] : readers) {
    if (k >= lo && k < hi) continue;
    auto was = memo.readers.find(k < lo ? k : k - after + before);
    if (was != memo.readers.end() && was->second == people) continue;
    if (k < lo) newLo = std::min(newLo, k);
    else newHi = std::max(newHi, k + 1);
  }
  for (const auto& [j, people] : memo.readers) {
    if (j >= lo && j < hiBefore) continue;
    if (readers.contains(j < lo ? j : j - before + after)) continue;
    if (j < lo) newLo = std::min(newLo, j);
    else newHi = std::max(newHi, j + 1 - before + after);
  }
  lo = newLo;
  if (newHi != hi) {
    hi = newHi;
    hiBefore = hi - after + before;
  }
  // A poll update among the changed messages may show another update elsewhere.
  bool pollUpdates = std::any_of(memo.pollUpdates.begin() + lo, memo.pollUpdates.begin() + hiBefore,
                                 [](uint8_t b) { return b != 0; });
  for (size_t i = lo; i < hi && !pollUpdates; ++i) pollUpdates = isPollUpdate(messages[i]);
  TextIndex<std::string_view> latestPollUpdate;
  if (pollUpdates) {
    // Which update of each poll shows now, read from the memo's marks where
    // the messages did not change. A poll whose shown update is another now
    // has the rows of both rebuilt: the stretch grows to take them in.
    auto isUpdate = [&](size_t i) {
      return i < lo ? memo.pollUpdates[i] != 0 : i >= hi ? memo.pollUpdates[i - after + before] != 0 : isPollUpdate(messages[i]);
    };
    TextIndex<size_t> latestAt, shownAt;  // poll -> the message now its latest update, and the one shown before
    for (size_t i = 0; i < after; ++i) {
      if (!isUpdate(i)) continue;
      const std::string_view poll = firstPoll(messages[i])->id;
      latestPollUpdate[poll] = messages[i].id;
      latestAt[poll] = i;
      auto was = memo.latestPollUpdate.find(std::string(poll));
      if (was != memo.latestPollUpdate.end() && was->second == messages[i].id) shownAt[poll] = i;
    }
    auto take = [&](size_t i) {
      if (i < lo) lo = i;
      if (i >= hi) hi = i + 1;
    };
    for (const auto& [poll, i] : latestAt) {
      if (auto was = shownAt.find(poll); was == shownAt.end() || was->second != i) take(i);
    }
    for (const auto& [poll, i] : shownAt) {
      if (latestAt.at(poll) != i) take(i);
    }
    hiBefore = hi - after + before;
  }
  // A build in slices takes the changes (with the rows they bring in)
  // within the messages it has built, which keep their neighbours.
  if ((memo.from > 0 && lo < memo.from) || (memo.unbuiltBack > 0 && hiBefore + memo.unbuiltBack > before)) {
    return std::nullopt;
  }

  const ChatLayout layout(in, memo.bubbleWidth);
  const MessageRows builder{layout.ctx, messages, readers, latestPollUpdate, dates, in.now};
  std::vector<Row> middle;
  std::vector<size_t> middleStarts;
  middleStarts.reserve(hi - lo);
  AppendMessageRows(builder, lo, hi, middle, 0, middleStarts);
  std::vector<Row> top;
  if (auto row = TopRow(in); row && memo.from == 0) top.push_back(std::move(*row));
  std::vector<Row> tail;
  if (memo.unbuiltBack == 0) tail = TailRows(in, readers);

  // The three stretches, replaced from the bottom up so that the rows above
  // keep their places while it happens.
  struct Stretch {
    size_t begin, end;
    std::vector<Row> rows;
    size_t added = 0;
    bool changed = false;
    std::vector<Row> removed;
  };
  Stretch stretches[3] = {
      {0, memo.top, std::move(top), 0, false, {}},
      {memo.top + memo.starts[lo], memo.top + memo.starts[hiBefore], std::move(middle), 0, false, {}},
      {oldMessagesEnd, rows.size(), std::move(tail), 0, false, {}},
  };
  for (auto& s : stretches) {
    s.added = s.rows.size();
    s.changed = !std::equal(rows.begin() + s.begin, rows.begin() + s.end, s.rows.begin(), s.rows.end());
  }
  for (auto it = std::rbegin(stretches); it != std::rend(stretches); ++it) {
    if (it->changed) Replace(rows, it->begin, it->end, std::move(it->rows), it->removed);
  }
  RowsMerge out;
  size_t shifted = 0;  // rows the stretches above added, less those they removed
  for (auto& s : stretches) {
    if (!s.changed) continue;
    out.hunks.push_back({s.begin, s.end, s.begin + shifted, s.begin + shifted + s.added});
    shifted += s.added - (s.end - s.begin);
    out.removed.insert(out.removed.end(), std::make_move_iterator(s.removed.begin()),
                       std::make_move_iterator(s.removed.end()));
  }

  // The memo follows: the rebuilt messages' starts, then the rest moved by
  // what the rebuilt rows grew.
  memo.top = stretches[0].added;
  const size_t grow = stretches[1].added - (stretches[1].end - stretches[1].begin);
  auto& starts = memo.starts;
  const size_t base = starts[lo];
  for (size_t j = hiBefore; j < starts.size(); ++j) starts[j] += grow;
  starts.erase(starts.begin() + lo, starts.begin() + hiBefore);
  std::vector<size_t> rebuilt;
  rebuilt.reserve(middleStarts.size());
  for (size_t start : middleStarts) rebuilt.push_back(base + start);
  starts.insert(starts.begin() + lo, rebuilt.begin(), rebuilt.end());
  memo.pollUpdates.erase(memo.pollUpdates.begin() + lo, memo.pollUpdates.begin() + hiBefore);
  std::vector<uint8_t> updates;
  for (size_t i = lo; i < hi; ++i) updates.push_back(isPollUpdate(messages[i]));
  memo.pollUpdates.insert(memo.pollUpdates.begin() + lo, updates.begin(), updates.end());
  memo.readers = std::move(readers);
  if (pollUpdates) {
    memo.latestPollUpdate.clear();
    for (const auto& [poll, message] : latestPollUpdate) memo.latestPollUpdate.emplace(poll, message);
  }
  return out;
}

std::optional<size_t> rowIndex(const std::vector<Row>& rows, std::string_view messageID) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto* m = rows[i].as<Row::Message>(); m && m->message.id == messageID) return i;
  }
  return std::nullopt;
}

}  // namespace app::chat
