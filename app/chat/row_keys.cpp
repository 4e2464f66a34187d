#include "app/chat/row_keys.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace app::chat {

namespace {

// The status key of a row, or empty; `lastMessageKey` is the key of the last
// message row above it.
std::string StatusKey(const Row& row, std::string_view lastMessageKey) {
  std::string key;
  if (const auto* c = row.as<Row::Caption>(); c && c->placement == CaptionPlacement::trailing) {
    key.reserve(8 + c->text.size() + lastMessageKey.size());
    key.append("status:").append(c->text).append(":").append(lastMessageKey);
  } else if (row.as<Row::NotDelivered>()) {
    key.append("status:notDelivered:").append(lastMessageKey);
  }
  return key;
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
    } else if (auto key = StatusKey(rows[i], lastMessageKey); !key.empty()) {
      keys.emplace(i, std::move(key));
    }
  }
  return keys;
}

std::vector<std::string> rowKeys(const std::vector<Row>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  std::string_view lastMessageKey;
  std::string_view lastMessageID;
  for (const auto& row : rows) {
    std::string key = StatusKey(row, lastMessageKey);
    if (key.empty()) {
      switch (row.kind()) {
        case Row::Kind::separator:
          key = "separator:" + row.as<Row::Separator>()->text;
          break;
        case Row::Kind::caption:
          key = "caption:" + row.as<Row::Caption>()->text;
          break;
        case Row::Kind::pollCard:
          key = "poll:" + row.as<Row::PollCard>()->message.id;
          break;
        case Row::Kind::notDelivered:
          break;  // always has a status key
        case Row::Kind::restore:
          key = "restore";
          break;
        case Row::Kind::loading:
          key = "loading";
          break;
        case Row::Kind::message: {
          const ChatMessage& m = row.as<Row::Message>()->message;
          key = messageKey(m);
          lastMessageKey = messageKey(m);
          lastMessageID = m.id;
          break;
        }
        case Row::Kind::readers:
          key.append("readers:").append(lastMessageID);
          break;
        case Row::Kind::typing:
          key = kTypingKey;
          break;
      }
    }
    keys.push_back(std::move(key));
  }

  // Repeated keys get "#1", "#2"... in order. The counts are taken before any
  // key changes, since the map looks at the keys' own text.
  std::unordered_map<std::string_view, uint32_t> seen;
  seen.reserve(keys.size());
  std::vector<uint32_t> repeat(keys.size(), 0);
  for (size_t i = 0; i < keys.size(); ++i) repeat[i] = seen[keys[i]]++;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (repeat[i]) keys[i].append("#").append(std::to_string(repeat[i]));
  }
  return keys;
}

std::set<std::string> appearingKeys(const std::vector<Row>& rows, const std::set<std::string>& shown,
                                    bool sameThread) {
  std::set<std::string> appearing;
  if (!sameThread || shown.empty()) return appearing;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->kind() == Row::Kind::typing) {
      if (!shown.contains(kTypingKey)) appearing.insert(kTypingKey);
    } else if (const auto* m = it->as<Row::Message>()) {
      const std::string& key = messageKey(m->message);
      if (shown.contains(key)) break;
      appearing.insert(key);
      if (appearing.size() > 3) return {};
    }
  }
  return appearing;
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
