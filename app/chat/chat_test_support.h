// Test helpers of the chat rows: a small message builder, a chat whose
// inputs the tests change, and a one-line description of each row so that a
// table of cases can state the whole expected list.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/chat/chat_rows.h"
#include "app/text/date_texts.h"

namespace app::chat::testing {

// Noon of 2023-11-14 (UTC).
inline constexpr int64_t kT0 = 1'699'963'200'000;
inline constexpr int64_t kMinute = 60'000;

// A sent text message of another person.
inline ChatMessage Text(std::string id, std::string sender, int64_t at) {
  ChatMessage m;
  m.id = std::move(id);
  m.threadID = "t1";
  m.senderID = std::move(sender);
  m.text = "text of " + m.id;
  m.timestamp = at;
  return m;
}

// A message of the signed-in user ("me").
inline ChatMessage Mine(std::string id, int64_t at, ChatMessage::Status status = ChatMessage::Status::sent) {
  ChatMessage m = Text(std::move(id), "me", at);
  m.isFromMe = true;
  m.status = status;
  return m;
}

inline ChatMessage System(std::string id, int64_t at, std::string text = "") {
  ChatMessage m = Text(std::move(id), "ann", at);
  m.isSystem = true;
  if (!text.empty()) m.text = std::move(text);
  return m;
}

// A system message of a poll: its creation (with options) or an update (none).
inline ChatMessage PollMessage(std::string id, int64_t at, std::string pollID, int options) {
  ChatMessage m = System(std::move(id), at);
  model::Attachment photo;  // an attachment without a poll goes first
  photo.id = "a0";
  m.attachments.push_back(photo);
  model::Attachment a;
  a.id = "a1";
  a.kind = model::Attachment::Kind::poll;
  a.poll = Poll{};
  a.poll->id = std::move(pollID);
  for (int i = 0; i < options; ++i) {
    a.poll->options.emplace_back();
    a.poll->options.back().id = "o" + std::to_string(i);
  }
  m.attachments.push_back(a);
  return m;
}

inline Participant Person(std::string id, std::optional<int64_t> read = std::nullopt,
                          std::optional<int64_t> delivered = std::nullopt) {
  Participant p;
  p.id = id;
  p.name = "Name of " + id;
  p.readWatermark = read;
  p.deliveredWatermark = delivered;
  return p;
}

// A chat of the signed-in user "me" with "ann" and "bob"; a group unless the
// test says otherwise.
struct Chat {
  Conversation conversation;
  std::vector<ChatMessage> messages;
  std::optional<std::string> accountID = "me";
  std::set<std::string> typing;
  std::set<std::string> expandedEdits;
  std::optional<std::vector<ChatMessage>> searchResults;
  app::text::DateTexts dates{"en_US", "UTC"};
  RowInputs in;

  Chat() {
    conversation.id = "t1";
    conversation.name = "The chat";
    conversation.isGroup = true;
    conversation.participants = {Person("me"), Person("ann"), Person("bob")};
    in.now = kT0 + 24 * 60 * kMinute;
    in.contentWidth = 600;
  }

  std::vector<Row> rows() { return buildRows(inputs()); }

  // What buildRows reads, pointing into this chat.
  RowInputs inputs() {
    RowInputs i = in;
    i.threadID = conversation.id;
    i.conversation = &conversation;
    i.messages = messages;
    i.accountID = accountID;
    i.typing = &typing;
    i.expandedEdits = &expandedEdits;
    if (searchResults) i.searchResults = std::span<const ChatMessage>(*searchResults);
    i.dateTexts = &dates;
    return i;
  }
};

// "separator", "caption: <text>", "status: <text>", "poll <message> <poll>",
// "not delivered <id>", "restore", "loading", "<id>[ first][ last]",
// "readers <a>,<b>", "typing".
inline std::string Describe(const Row& row) {
  switch (row.kind()) {
    case Row::Kind::separator:
      return "separator";
    case Row::Kind::caption: {
      const auto* c = row.as<Row::Caption>();
      return (c->placement == CaptionPlacement::trailing ? "status: " : "caption: ") + c->text;
    }
    case Row::Kind::pollCard:
      return "poll " + row.as<Row::PollCard>()->message.id + " " + row.as<Row::PollCard>()->poll.id;
    case Row::Kind::notDelivered:
      return "not delivered " + row.as<Row::NotDelivered>()->message.id;
    case Row::Kind::restore:
      return "restore";
    case Row::Kind::loading:
      return "loading";
    case Row::Kind::message: {
      const auto* m = row.as<Row::Message>();
      return m->message.id + (m->layout.isFirstInGroup ? " first" : "") + (m->layout.isLastInGroup ? " last" : "");
    }
    case Row::Kind::readers: {
      std::string out = "readers ";
      for (const auto& p : row.as<Row::Readers>()->readers) out += (out.size() > 8 ? "," : "") + p.id;
      return out;
    }
    case Row::Kind::typing:
      return "typing";
  }
  return "?";
}

inline std::vector<std::string> Describe(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(Describe(r));
  return out;
}

}  // namespace app::chat::testing
