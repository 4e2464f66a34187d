// Receipts: incoming delivery, read and retry receipts (plain, listed and
// grouped by message) become Receipt events, and read receipts go out when
// the user reads a chat. internal::Receipts takes the account's privacy
// settings of the moment, the node sender, the message-source parser, the event dispatch,
// the client's ack steps and the start of a retry answer, not the client.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {

// What parsing a "receipt" node gives: the receipt, the "participants"
// children of a grouped receipt (empty otherwise), or the error.
struct ParsedReceipt {
  events::Receipt receipt;
  std::vector<binary::Node> grouped;
  std::optional<platform::Error> err;
};

namespace internal {

class Receipts {
 public:
  // The account's privacy settings as the client knows them now.
  using PrivacyFunc = std::function<types::PrivacySettings(const platform::Context&)>;
  // Encodes and sends a node; gives the bytes also when sending failed.
  using SendFunc = std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)>;
  // Who sent a node and in which chat (the participant optional); the source
  // is filled as far as parsing got, also beside an error.
  using SourceFunc =
      std::function<std::pair<types::MessageSource, std::optional<platform::Error>>(const binary::Node&)>;
  // Hands an event to the client's handlers; true when one failed.
  using DispatchFunc = std::function<bool(const events::Event&)>;
  // The ack step of a node (see Answers::Deferred), called with
  // whether a handler failed.
  using AckStep = std::function<void(const bool* handlerFailed)>;
  using DeferredAckFunc = std::function<AckStep(const platform::Context&, const binary::Node&)>;
  // Acks a node with an error code, on a task of its own.
  using RefuseFunc = std::function<void(const platform::Context&, const binary::Node&, int code)>;
  // Starts the answer to a retry receipt on a task of its own.
  using RetryFunc = std::function<void(const platform::Context&, const events::Receipt&, const binary::Node&)>;

  Receipts(PrivacyFunc privacy, SendFunc send, SourceFunc source, DispatchFunc dispatch, DeferredAckFunc ack,
           RefuseFunc refuse, RetryFunc retry, util::log::LoggerPtr log)
      : privacy_(std::move(privacy)),
        send_(std::move(send)),
        source_(std::move(source)),
        dispatch_(std::move(dispatch)),
        ack_(std::move(ack)),
        refuse_(std::move(refuse)),
        retry_(std::move(retry)),
        log_(std::move(log)) {}

  // Node handler "receipt": a Receipt event per receipt (per user of a
  // grouped one); a retry receipt is also answered on a task of its own.
  void Handle(const platform::Context& ctx, const binary::Node& node);
  ParsedReceipt Parse(const binary::Node& node);
  // Dispatches one event per "user" child; true when a handler failed.
  bool HandleGrouped(events::Receipt receipt, const binary::Node& participants);
  // Sends a read receipt for `messageIDs` of `chat` ("read" unless a type is
  // given; "read-self" in channels and with read receipts off). `sender` is
  // the messages' sender in a group. More than one type is a bug and throws.
  platform::Status MarkRead(const platform::Context& ctx, const std::vector<std::string>& messageIDs,
                            types::Time timestamp, const types::JID& chat, const types::JID& sender,
                            std::initializer_list<types::ReceiptType> receiptTypes = {});

 private:
  const PrivacyFunc privacy_;
  const SendFunc send_;
  const SourceFunc source_;
  const DispatchFunc dispatch_;
  const DeferredAckFunc ack_;
  const RefuseFunc refuse_;
  const RetryFunc retry_;
  const util::log::LoggerPtr log_;
};

}  // namespace internal
}  // namespace kolvanic
