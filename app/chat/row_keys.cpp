#include "app/chat/row_keys.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chat/text_index.h"

namespace app::chat {

namespace {

// Appends the status key of a row to `out` and says whether it has one;
// `lastMessageKey` is the key of the last message row above it.
bool AppendStatusKey(std::string& out, const Row& row, std::string_view lastMessageKey) {
  if (const auto* c = row.as<Row::Caption>(); c && c->placement == CaptionPlacement::trailing) {
    out.append("status:").append(c->text).append(":").append(lastMessageKey);
    return true;
  }
  if (row.as<Row::NotDelivered>()) {
    out.append("status:notDelivered:").append(lastMessageKey);
    return true;
  }
  return false;
}

bool IsMarked(const Row& row) {
  if (const auto* c = row.as<Row::Caption>()) return c->placement == CaptionPlacement::trailing;
  return row.kind() == Row::Kind::notDelivered || row.kind() == Row::Kind::readers;
}

// The message of the last message row of rows [begin, end), or null.
const ChatMessage* LastMessageIn(std::span<const Row> rows, size_t begin, size_t end) {
  while (end-- > begin) {
    if (const auto* m = rows[end].as<Row::Message>()) return &m->message;
  }
  return nullptr;
}

// The last message row above row `i`, or null.
const ChatMessage* MessageAbove(const std::vector<Row>& rows, size_t i) { return LastMessageIn(rows, 0, i); }

}  // namespace

const std::string& messageKey(const ChatMessage& message) {
  return message.pendingID ? *message.pendingID : message.id;
}

MarkedRows::MarkedRows(const std::vector<Row>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (IsMarked(rows[i])) indices_.push_back(i);
  }
}

void MarkedRows::merge(const std::vector<Row>& rows, std::span<const RowsHunk> hunks) {
  std::vector<size_t> out;
  out.reserve(indices_.size() + 4);
  size_t m = 0;
  size_t oldEnd = 0, newEnd = 0;  // of the last hunk: rows after it moved by newEnd - oldEnd
  for (const auto& h : hunks) {
    for (; m < indices_.size() && indices_[m] < h.oldBegin; ++m) out.push_back(indices_[m] - oldEnd + newEnd);
    while (m < indices_.size() && indices_[m] < h.oldEnd) ++m;  // replaced
    for (size_t i = h.newBegin; i < h.newEnd; ++i) {
      if (IsMarked(rows[i])) out.push_back(i);
    }
    oldEnd = h.oldEnd, newEnd = h.newEnd;
  }
  for (; m < indices_.size(); ++m) out.push_back(indices_[m] - oldEnd + newEnd);
  indices_ = std::move(out);
}

std::map<size_t, std::string> MarkedRows::statusKeys(const std::vector<Row>& rows) const {
  std::map<size_t, std::string> keys;
  for (size_t i : indices_) {
    if (rows[i].kind() == Row::Kind::readers) continue;
    const ChatMessage* above = MessageAbove(rows, i);
    std::string key;
    if (AppendStatusKey(key, rows[i], above ? std::string_view(messageKey(*above)) : std::string_view())) {
      keys.emplace(i, std::move(key));
    }
  }
  return keys;
}

std::map<std::string, std::string> MarkedRows::readerPositions(const std::vector<Row>& rows) const {
  std::map<std::string, std::string> positions;
  for (size_t i : indices_) {
    const auto* r = rows[i].as<Row::Readers>();
    if (!r) continue;
    const ChatMessage* above = MessageAbove(rows, i);
    if (!above) continue;
    for (const auto& p : r->readers) positions.insert_or_assign(p.id, above->id);
  }
  return positions;
}

std::map<size_t, std::string> statusKeys(const std::vector<Row>& rows) { return MarkedRows(rows).statusKeys(rows); }

namespace {

// Appends the key a row has before any repeat number; `lastMessageKey` and
// `lastMessageID` are of the last message row above it (empty: none).
void AppendBaseKey(std::string& out, const Row& row, std::string_view lastMessageKey, std::string_view lastMessageID) {
  if (AppendStatusKey(out, row, lastMessageKey)) return;
  switch (row.kind()) {
    case Row::Kind::separator:
      out.append("separator:").append(row.as<Row::Separator>()->text);
      break;
    case Row::Kind::caption:
      out.append("caption:").append(row.as<Row::Caption>()->text);
      break;
    case Row::Kind::pollCard:
      out.append("poll:").append(row.as<Row::PollCard>()->message.id);
      break;
    case Row::Kind::notDelivered:
      break;  // always has a status key
    case Row::Kind::restore:
      out.append("restore");
      break;
    case Row::Kind::loading:
      out.append("loading");
      break;
    case Row::Kind::message:
      out.append(messageKey(row.as<Row::Message>()->message));
      break;
    case Row::Kind::readers:
      out.append("readers:").append(lastMessageID);
      break;
    case Row::Kind::typing:
      out.append(kTypingKey);
      break;
  }
}

// What every key of a row that is no message row starts with (the whole key
// for the rows of one key).
std::string_view KeyStart(const Row& row) {
  if (const auto* c = row.as<Row::Caption>(); (c && c->placement == CaptionPlacement::trailing) ||
                                               row.kind() == Row::Kind::notDelivered) {
    return "status:";
  }
  switch (row.kind()) {
    case Row::Kind::separator:
      return "separator:";
    case Row::Kind::caption:
      return "caption:";
    case Row::Kind::pollCard:
      return "poll:";
    case Row::Kind::restore:
      return "restore";
    case Row::Kind::loading:
      return "loading";
    case Row::Kind::readers:
      return "readers:";
    case Row::Kind::typing:
      return kTypingKey;
    case Row::Kind::notDelivered:
    case Row::Kind::message:
      break;
  }
  return {};
}

// A summary of a text from its length and its first and last eight bytes:
// IDs of one chat share their length and start, and differ at their end.
uint64_t Fingerprint(std::string_view text) {
  uint64_t head = 0, tail = 0;
  const size_t n = text.size();
  if (n >= 8) {
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) head |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  }
  uint64_t h = (head ^ (uint64_t{n} << 56)) * 0x9E3779B97F4A7C15ULL;
  h ^= (tail + (h >> 29)) * 0xC2B2AE3D27D4EB4FULL;
  return h ^ (h >> 32);
}

}  // namespace

void RowKeys::numberRepeats(const std::vector<uint32_t>& suffix) {
  std::string text;
  text.reserve(text_.size() + 16);
  size_t begin = 0;
  for (size_t i = 0; i < ends_.size(); ++i) {
    size_t end = ends_[i];
    text.append(text_, begin, end - begin);
    if (suffix[i]) text.append("#").append(std::to_string(suffix[i]));
    begin = end;
    ends_[i] = text.size();
  }
  text_ = std::move(text);
}

RowKeys::RowKeys(const std::vector<Row>& rows) {
  ends_.reserve(rows.size());
  text_.reserve(rows.size() * 24);
  std::string_view lastMessageKey;
  std::string_view lastMessageID;
  for (const auto& row : rows) {
    if (const auto* m = row.as<Row::Message>()) {
      lastMessageKey = messageKey(m->message);
      lastMessageID = m->message.id;
    }
    AppendBaseKey(text_, row, lastMessageKey, lastMessageID);
    ends_.push_back(text_.size());
  }

  // Repeated keys get "#1", "#2"... in order: each key counts under its first
  // occurrence. Repeats are rare, so the buffer is written again only then.
  FlatTextTable firstOccurrence(size());
  std::vector<uint32_t> repeats(size(), 0);
  std::vector<uint32_t> suffix(size(), 0);
  bool any = false;
  auto keyOf = [this](uint32_t i) { return key(i); };
  for (uint32_t i = 0; i < size(); ++i) {
    uint32_t first = firstOccurrence.insert(key(i), i, keyOf);
    if (first != i) {
      suffix[i] = ++repeats[first];
      any = true;
    }
  }
  if (any) numberRepeats(suffix);
}

RowKeys::RowKeys(const std::vector<Row>& rows, size_t first, size_t end, const KeyCounts* counts) : first_(first) {
  end = std::min(end, rows.size());
  if (first >= end) return;
  // The message row above the first row, for the keys that name it.
  std::string_view lastMessageKey;
  std::string_view lastMessageID;
  for (size_t i = first; i-- > 0;) {
    if (const auto* m = rows[i].as<Row::Message>()) {
      lastMessageKey = messageKey(m->message);
      lastMessageID = m->message.id;
      break;
    }
  }
  ends_.reserve(end - first);
  for (size_t i = first; i < end; ++i) {
    if (const auto* m = rows[i].as<Row::Message>()) {
      lastMessageKey = messageKey(m->message);
      lastMessageID = m->message.id;
    }
    AppendBaseKey(text_, rows[i], lastMessageKey, lastMessageID);
    ends_.push_back(text_.size());
  }

  // A key's repeat number counts its rows above: the rows above are read
  // once, and only the keys of those whose kind could give one of these
  // keys are made (a message row's is its message key, made already). They
  // are told from these keys by a fingerprint first, which reads a few of
  // their bytes, not all of them.
  TextIndex<uint32_t> seen;  // key -> rows with it so far
  for (size_t i = 0; i < size(); ++i) seen.try_emplace(key(i), 0);
  if (counts && rows.size() - end < first) {
    // Fewer rows below than above: the rows above are all rows less these
    // and those below.
    for (auto& [text, count] : seen) count = static_cast<uint32_t>(counts->rows(text));
    for (size_t i = 0; i < size(); ++i) --seen.find(key(i))->second;
    std::string scratch;
    for (size_t i = end; i < rows.size(); ++i) {
      if (const auto* m = rows[i].as<Row::Message>()) {
        lastMessageKey = messageKey(m->message);
        lastMessageID = m->message.id;
      }
      scratch.clear();
      AppendBaseKey(scratch, rows[i], lastMessageKey, lastMessageID);
      if (auto it = seen.find(scratch); it != seen.end()) --it->second;
    }
    numberFrom(seen);
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t*>> slots(std::bit_ceil(seen.size() * 4 + 4), {0, nullptr});
  const size_t mask = slots.size() - 1;
  const int shift = 64 - std::countr_zero(slots.size());
  auto slotOf = [&](uint64_t print) { return static_cast<size_t>((print * 0x9E3779B97F4A7C15ULL) >> shift) & mask; };
  for (auto& [text, count] : seen) {
    const uint64_t print = Fingerprint(text);
    size_t at = slotOf(print);
    while (slots[at].second) at = (at + 1) & mask;
    slots[at] = {print, &count};
  }
  auto countAbove = [&](std::string_view text) {
    const uint64_t print = Fingerprint(text);
    for (size_t at = slotOf(print); slots[at].second; at = (at + 1) & mask) {
      if (slots[at].first != print) continue;
      if (auto it = seen.find(text); it != seen.end()) ++it->second;
      return;
    }
  };
  auto anyStartsWith = [&](std::string_view start) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& entry) { return entry.first.starts_with(start); });
  };
  std::string_view starts[] = {"status:", "separator:", "caption:", "poll:", "restore", "loading", "readers:", kTypingKey};
  std::vector<std::string_view> wanted;
  for (auto start : starts) {
    if (anyStartsWith(start)) wanted.push_back(start);
  }
  std::string scratch;
  lastMessageKey = {};
  lastMessageID = {};
  for (size_t i = 0; i < first; ++i) {
    const Row& row = rows[i];
    if (const auto* m = row.as<Row::Message>()) {
      lastMessageKey = messageKey(m->message);
      lastMessageID = m->message.id;
      countAbove(lastMessageKey);
      continue;
    }
    if (std::find(wanted.begin(), wanted.end(), KeyStart(row)) == wanted.end()) continue;
    scratch.clear();
    AppendBaseKey(scratch, row, lastMessageKey, lastMessageID);
    countAbove(scratch);
  }
  numberFrom(seen);
}

void RowKeys::numberFrom(TextIndex<uint32_t>& above) {
  std::vector<uint32_t> suffix(size(), 0);
  bool any = false;
  for (size_t i = 0; i < size(); ++i) {
    suffix[i] = above.find(key(i))->second++;
    any = any || suffix[i] > 0;
  }
  if (any) numberRepeats(suffix);
}

std::vector<std::string_view> RowKeys::all() const& {
  std::vector<std::string_view> keys;
  keys.reserve(size());
  for (size_t i = 0; i < size(); ++i) keys.push_back(key(i));
  return keys;
}

RowKeys rowKeys(const std::vector<Row>& rows) { return RowKeys(rows); }

KeyCounts::KeyCounts(const std::vector<Row>& rows) { count(rows, 0, rows.size()); }

void KeyCounts::count(const std::vector<Row>& rows, size_t begin, size_t end) {
  if (begin == 0) counts_.reserve(rows.size());
  const ChatMessage* last = MessageAbove(rows, begin);
  add(std::span<const Row>(rows).subspan(begin, end - begin), last, 1);
}

void KeyCounts::add(std::span<const Row> rows, const ChatMessage*& lastMessage, int by) {
  std::string scratch;
  for (const Row& row : rows) {
    std::string_view key;
    const auto* m = row.as<Row::Message>();
    if (m) {
      lastMessage = &m->message;
      key = messageKey(m->message);
    } else {
      scratch.clear();
      AppendBaseKey(scratch, row, lastMessage ? std::string_view(messageKey(*lastMessage)) : std::string_view(),
                    lastMessage ? std::string_view(lastMessage->id) : std::string_view());
      key = scratch;
    }
    const uint32_t messageRow = m || row.kind() == Row::Kind::typing ? 1 : 0;
    auto it = counts_.find(key);
    if (by < 0) {
      if (it == counts_.end()) continue;
      --it->second.rows;
      it->second.messageRows -= messageRow;
      if (it->second.rows == 0) counts_.erase(it);
      continue;
    }
    if (it == counts_.end()) {
      Count count;
      if (m) {
        count.holder = row;
      } else {
        count.owned = std::make_unique<std::string>(scratch);
        key = *count.owned;
      }
      it = counts_.emplace(key, std::move(count)).first;
    }
    ++it->second.rows;
    it->second.messageRows += messageRow;
  }
}

bool KeyCounts::operator==(const KeyCounts& other) const {
  if (counts_.size() != other.counts_.size()) return false;
  return std::all_of(counts_.begin(), counts_.end(), [&](const auto& entry) {
    auto it = other.counts_.find(entry.first);
    return it != other.counts_.end() && it->second.rows == entry.second.rows &&
           it->second.messageRows == entry.second.messageRows;
  });
}

void KeyCounts::merge(const std::vector<Row>& rows, const RowsMerge& merge) {
  const std::span<const Row> removed(merge.removed);
  const ChatMessage* lastOld = nullptr;  // the last message row so far of the rows before the merge
  size_t keptFrom = 0, removedAt = 0;
  for (size_t h = 0; h < merge.hunks.size(); ++h) {
    const RowsHunk& hunk = merge.hunks[h];
    if (const ChatMessage* m = LastMessageIn(rows, keptFrom, hunk.newBegin)) lastOld = m;
    const size_t gone = hunk.oldEnd - hunk.oldBegin;
    add(removed.subspan(removedAt, gone), lastOld, -1);
    removedAt += gone;
    const ChatMessage* lastNew = MessageAbove(rows, hunk.newBegin);
    add(std::span<const Row>(rows).subspan(hunk.newBegin, hunk.newEnd - hunk.newBegin), lastNew, 1);
    keptFrom = hunk.newEnd;
    // The kept rows up to the next message row name the message row above
    // them, which the hunk may have changed.
    const bool same = lastOld == lastNew || (lastOld && lastNew && lastOld->id == lastNew->id &&
                                             messageKey(*lastOld) == messageKey(*lastNew));
    if (same) continue;
    const size_t next = h + 1 < merge.hunks.size() ? merge.hunks[h + 1].newBegin : rows.size();
    for (size_t i = keptFrom; i < next && rows[i].kind() != Row::Kind::message; ++i) {
      add(std::span<const Row>(rows).subspan(i, 1), lastOld, -1);
      add(std::span<const Row>(rows).subspan(i, 1), lastNew, 1);
    }
  }
}

size_t KeyCounts::rows(std::string_view key) const {
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second.rows;
}

bool KeyCounts::hasMessageRow(std::string_view key) const {
  auto it = counts_.find(key);
  return it != counts_.end() && it->second.messageRows > 0;
}

bool rowHasKey(const Row& row, std::string_view key) {
  if (const auto* m = row.as<Row::Message>()) return messageKey(m->message) == key;
  return row.kind() == Row::Kind::typing && key == kTypingKey;
}

namespace {

template <class WasShown>
std::set<std::string> AppearingKeys(const std::vector<Row>& rows, WasShown wasShown) {
  std::set<std::string> appearing;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->kind() == Row::Kind::typing) {
      if (!wasShown(kTypingKey)) appearing.insert(kTypingKey);
    } else if (const auto* m = it->as<Row::Message>()) {
      const std::string& key = messageKey(m->message);
      if (wasShown(key)) break;
      appearing.insert(key);
      if (appearing.size() > 3) return {};
    }
  }
  return appearing;
}

}  // namespace

std::set<std::string> appearingKeys(const std::vector<Row>& rows, const std::vector<Row>& shown,
                                    bool sameThread) {
  if (!sameThread) return {};
  const bool nothingShown = std::none_of(shown.rbegin(), shown.rend(), [](const Row& row) {
    return row.kind() == Row::Kind::message || row.kind() == Row::Kind::typing;
  });
  if (nothingShown) return {};
  // New rows sit at the bottom: the keys asked for are found near there.
  return AppearingKeys(rows, [&](std::string_view key) {
    return std::any_of(shown.rbegin(), shown.rend(), [&](const Row& row) { return rowHasKey(row, key); });
  });
}

std::set<std::string> appearingKeys(const std::vector<Row>& rows, const KeyCounts& shown, bool nothingShown) {
  if (nothingShown) return {};
  return AppearingKeys(rows, [&](std::string_view key) { return shown.hasMessageRow(key); });
}

std::set<std::string> appearingKeys(const std::vector<Row>& rows, const RowsMerge& merge, bool nothingShown) {
  if (nothingShown) return {};
  // The rows kept, from the bottom: [first, end) of `rows` in turn.
  std::vector<std::pair<size_t, size_t>> kept;
  size_t end = rows.size();
  for (auto h = merge.hunks.rbegin(); h != merge.hunks.rend(); ++h) {
    kept.emplace_back(h->newEnd, end);
    end = h->newBegin;
  }
  kept.emplace_back(0, end);
  // The few kept rows nearest the bottom are searched; the keys of the others
  // go into a table once, when a key is not among the first (each new
  // message's key would be searched for through the whole chat otherwise).
  constexpr size_t kSearched = 256;
  std::vector<size_t> further;  // the kept rows past the searched ones, with a key
  std::optional<FlatTextTable> table;
  auto textOf = [&](uint32_t entry) -> std::string_view {
    if (const auto* m = rows[further[entry]].as<Row::Message>()) return messageKey(m->message);
    return kTypingKey;
  };
  auto wasShown = [&](std::string_view key) {
    if (std::any_of(merge.removed.rbegin(), merge.removed.rend(), [&](const Row& row) { return rowHasKey(row, key); })) {
      return true;
    }
    size_t searched = 0;
    for (const auto& [first, last] : kept) {
      for (size_t i = last; i-- > first && searched < kSearched; ++searched) {
        if (rowHasKey(rows[i], key)) return true;
      }
    }
    if (searched < kSearched) return false;  // every kept row was searched
    if (!table) {
      size_t skipped = 0;
      for (const auto& [first, last] : kept) {
        for (size_t i = last; i-- > first;) {
          if (skipped < kSearched) {
            ++skipped;
          } else if (rows[i].kind() == Row::Kind::message || rows[i].kind() == Row::Kind::typing) {
            further.push_back(i);
          }
        }
      }
      table.emplace(further.size());
      for (uint32_t e = 0; e < further.size(); ++e) table->insert(textOf(e), e, textOf);
    }
    return table->find(key, textOf).has_value();
  };
  return AppearingKeys(rows, wasShown);
}

std::map<std::string, std::string> readerPositions(const std::vector<Row>& rows) {
  return MarkedRows(rows).readerPositions(rows);
}

}  // namespace app::chat
