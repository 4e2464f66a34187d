// One row of a chat's table as a plain value (the cases the rows of a chat
// are built from), and its hash: the key of the table's height cache.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/cells/message_layout.h"
#include "app/model/chat.h"
#include "app/model/json.h"
#include "app/model/message.h"

namespace app::chat {

using cells::CaptionPlacement;
using model::ChatMessage;
using model::Conversation;
using model::Participant;
using model::Poll;

// One row of the chat table. Rows are the keys of the height cache, so two
// rows are equal only when their case and every payload field are equal. The
// hash reads only a summary of the payload (a message's ID, time, sizes and
// flags): equal rows hash alike, and the full comparison tells rows of equal
// summaries apart, so a row that changed in any field is never taken for its
// former self.
struct Row {
  struct Separator {
    std::string text;
    bool operator==(const Separator&) const = default;
    static auto ModelFields() { return std::tuple{model::Field("text", &Separator::text)}; }
  };
  struct Caption {
    std::string text;
    CaptionPlacement placement = CaptionPlacement::center;
    bool operator==(const Caption&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("text", &Caption::text), model::Field("placement", &Caption::placement)};
    }
  };
  struct PollCard {
    ChatMessage message;
    Poll poll;
    bool operator==(const PollCard&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("message", &PollCard::message), model::Field("poll", &PollCard::poll)};
    }
  };
  struct NotDelivered {
    ChatMessage message;
    bool operator==(const NotDelivered&) const = default;
    static auto ModelFields() { return std::tuple{model::Field("message", &NotDelivered::message)}; }
  };
  struct Restore {
    bool operator==(const Restore&) const = default;
    static auto ModelFields() { return std::tuple{}; }
  };
  struct Loading {
    bool operator==(const Loading&) const = default;
    static auto ModelFields() { return std::tuple{}; }
  };
  struct Message {
    ChatMessage message;
    cells::Layout layout;
    bool operator==(const Message&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("message", &Message::message), model::Field("layout", &Message::layout)};
    }
  };
  struct Readers {
    std::vector<Participant> readers;
    bool operator==(const Readers&) const = default;
    static auto ModelFields() { return std::tuple{model::Field("readers", &Readers::readers)}; }
  };
  struct Typing {
    bool operator==(const Typing&) const = default;
    static auto ModelFields() { return std::tuple{}; }
  };

  // The cases in declaration order; kind() is the position of the case.
  enum class Kind { separator, caption, pollCard, notDelivered, restore, loading, message, readers, typing };
  using Value = std::variant<Separator, Caption, PollCard, NotDelivered, Restore, Loading, Message, Readers, Typing>;

  Row() = default;  // an empty separator
  // Builds the case in place (the row table holds thousands of messages).
  template <class Case, class... Args>
  explicit Row(std::in_place_type_t<Case> c, Args&&... args)
      : value_(std::make_shared<Value>(c, std::forward<Args>(args)...)) {}

  static Row separator(std::string text) { return Row(std::in_place_type<Separator>, std::move(text)); }
  static Row caption(std::string text, CaptionPlacement placement) {
    return Row(std::in_place_type<Caption>, std::move(text), placement);
  }
  static Row pollCard(ChatMessage message, Poll poll) {
    return Row(std::in_place_type<PollCard>, std::move(message), std::move(poll));
  }
  static Row notDelivered(ChatMessage message) { return Row(std::in_place_type<NotDelivered>, std::move(message)); }
  static Row restore() { return Row(std::in_place_type<Restore>); }
  static Row loading() { return Row(std::in_place_type<Loading>); }
  static Row message(ChatMessage message, cells::Layout layout) {
    return Row(std::in_place_type<Message>, std::move(message), std::move(layout));
  }
  static Row readers(std::vector<Participant> readers) { return Row(std::in_place_type<Readers>, std::move(readers)); }
  static Row typing() { return Row(std::in_place_type<Typing>); }

  Kind kind() const { return static_cast<Kind>(value().index()); }
  // The payload of a case, or null for another case.
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value());
  }
  // The case and its payload.
  const Value& value() const { return value_ ? *value_ : Empty(); }

  bool operator==(const Row& other) const { return value_ == other.value_ || value() == other.value(); }

 private:
  static const Value& Empty();

  // A row's payload never changes once built, so copies share it: the rows
  // move and copy in O(1) when a page comes in front of thousands of them or
  // a height is cached. Null: the empty separator.
  std::shared_ptr<const Value> value_;
};

// Feeds the case's position first, then the payload's summary; cheap enough
// to run over every row at each reload.
size_t hashRow(const Row& row);

}  // namespace app::chat

template <>
struct std::hash<app::chat::Row> {
  size_t operator()(const app::chat::Row& row) const { return app::chat::hashRow(row); }
};
