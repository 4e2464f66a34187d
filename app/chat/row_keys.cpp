#include "app/chat/row_keys.h"

#include <algorithm>

#include <cstdint>
#include <string_view>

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

}  // namespace

const std::string& messageKey(const ChatMessage& message) {
  return message.pendingID ? *message.pendingID : message.id;
}

std::map<size_t, std::string> statusKeys(const std::vector<Row>& rows) {
  std::map<size_t, std::string> keys;
  std::string_view lastMessageKey;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto* m = rows[i].as<Row::Message>()) {
      lastMessageKey = messageKey(m->message);
    } else if (std::string key; AppendStatusKey(key, rows[i], lastMessageKey)) {
      keys.emplace(i, std::move(key));
    }
  }
  return keys;
}

RowKeys::RowKeys(const std::vector<Row>& rows) {
  ends_.reserve(rows.size());
  text_.reserve(rows.size() * 24);
  std::string_view lastMessageKey;
  std::string_view lastMessageID;
  for (const auto& row : rows) {
    if (!AppendStatusKey(text_, row, lastMessageKey)) {
      switch (row.kind()) {
        case Row::Kind::separator:
          text_.append("separator:").append(row.as<Row::Separator>()->text);
          break;
        case Row::Kind::caption:
          text_.append("caption:").append(row.as<Row::Caption>()->text);
          break;
        case Row::Kind::pollCard:
          text_.append("poll:").append(row.as<Row::PollCard>()->message.id);
          break;
        case Row::Kind::notDelivered:
          break;  // always has a status key
        case Row::Kind::restore:
          text_.append("restore");
          break;
        case Row::Kind::loading:
          text_.append("loading");
          break;
        case Row::Kind::message: {
          const ChatMessage& m = row.as<Row::Message>()->message;
          lastMessageKey = messageKey(m);
          lastMessageID = m.id;
          text_.append(lastMessageKey);
          break;
        }
        case Row::Kind::readers:
          text_.append("readers:").append(lastMessageID);
          break;
        case Row::Kind::typing:
          text_.append(kTypingKey);
          break;
      }
    }
    ends_.push_back(text_.size());
  }

  // Repeated keys get "#1", "#2"... in order: each key counts under its first
  // occurrence. Repeats are rare, so the buffer is written again only then.
  FlatTextTable firstOccurrence(size());
  std::vector<uint32_t> repeats(size(), 0);
  std::vector<uint32_t> suffix(size(), 0);
  bool any = false;
  auto keyOf = [this](uint32_t i) { return (*this)[i]; };
  for (uint32_t i = 0; i < size(); ++i) {
    uint32_t first = firstOccurrence.insert((*this)[i], i, keyOf);
    if (first != i) {
      suffix[i] = ++repeats[first];
      any = true;
    }
  }
  if (!any) return;
  std::string text;
  text.reserve(text_.size() + 16);
  size_t begin = 0;
  for (size_t i = 0; i < size(); ++i) {
    size_t end = ends_[i];
    text.append(text_, begin, end - begin);
    if (suffix[i]) text.append("#").append(std::to_string(suffix[i]));
    begin = end;
    ends_[i] = text.size();
  }
  text_ = std::move(text);
}

std::vector<std::string_view> RowKeys::all() const& {
  std::vector<std::string_view> keys;
  keys.reserve(size());
  for (size_t i = 0; i < size(); ++i) keys.push_back((*this)[i]);
  return keys;
}

RowKeys rowKeys(const std::vector<Row>& rows) { return RowKeys(rows); }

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

std::set<std::string> appearingKeys(const std::vector<Row>& rows, const RowsMerge& merge, bool nothingShown) {
  if (nothingShown) return {};
  auto wasShown = [&](std::string_view key) {
    if (std::any_of(merge.removed.rbegin(), merge.removed.rend(), [&](const Row& row) { return rowHasKey(row, key); })) {
      return true;
    }
    // The rows kept, from the bottom.
    size_t end = rows.size();
    for (auto h = merge.hunks.rbegin(); h != merge.hunks.rend(); ++h) {
      for (size_t i = end; i-- > h->newEnd;) {
        if (rowHasKey(rows[i], key)) return true;
      }
      end = h->newBegin;
    }
    for (size_t i = end; i-- > 0;) {
      if (rowHasKey(rows[i], key)) return true;
    }
    return false;
  };
  return AppearingKeys(rows, wasShown);
}

std::map<std::string, std::string> readerPositions(const std::vector<Row>& rows) {
  std::map<std::string, std::string> positions;
  const std::string* lastMessageID = nullptr;
  for (const auto& row : rows) {
    if (const auto* m = row.as<Row::Message>()) {
      lastMessageID = &m->message.id;
    } else if (const auto* r = row.as<Row::Readers>(); r && lastMessageID) {
      for (const auto& p : r->readers) positions.insert_or_assign(p.id, *lastMessageID);
    }
  }
  return positions;
}

}  // namespace app::chat
