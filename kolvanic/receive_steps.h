// The receive steps of "message" nodes with encrypted children, for one node
// or for a run of them taken together.
//
// A run is handled in batches: the batch's messages are decrypted in one
// key-store transaction (each decryption in a savepoint of its own), their
// events go to the handlers inside one batch of the event dispatcher (see
// Client::SetEventBatchWrapper), and only once that batch is kept are their
// saved plaintexts dropped and their acks and receipts sent, in order. A
// message whose decryption fails, and every message of a kind that cannot
// be batched (several encrypted children, a version other than 3, a bot's or
// a newsletter's), is handled alone in its place, as one node is; a batch
// that is not kept is handled again one message at a time, so one bad
// message holds back no other.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/decrypt.h"
#include "kolvanic/types/message.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {

namespace internal {
class MessageReceiver;
}

// At most this many messages go through one batch.
inline constexpr size_t MessageBatchSize = 256;

class ReceiveSteps {
 public:
  explicit ReceiveSteps(internal::MessageReceiver& receiver) : c_(receiver) {}

  // Handles the "message" nodes of a run in order, in batches where they allow it.
  void Run(const platform::Context& ctx, std::span<const binary::Node> nodes);

  // The node's sender learnt from its attributes: the LID-phone pair, and
  // the business and push names (updated on tasks of their own).
  void NoteSender(const platform::Context& ctx, const types::MessageInfo& info);
  // Decrypts the node's encrypted children in order, hands each plaintext to
  // the event handlers and answers the server (see MessageReceiver::DecryptMessages).
  // May throw.
  void DecryptChildren(const platform::Context& ctx, types::MessageInfo& info, const binary::Node& node);

 private:
  // What the children of one node came to: the answer the server gets.
  struct Outcome {
    bool recognised = false;     // it had encrypted children
    bool payloadFailed = false;  // the last handled plaintext could not be decoded
  };
  // One message of a batch.
  struct Batched {
    const binary::Node* node = nullptr;
    types::MessageInfo info;
    binary::Node child;  // its one encrypted child
    std::string type;
    types::JID encryptionJID;
    std::optional<DecryptedChild> decrypted;
    bool handled = false;        // its handlers reported it handled
    bool failureLogged = false;  // a handler's failure was logged for it
    bool guarded = false;        // an unexpected failure ended its handling: a plain ack
    Outcome outcome;
  };

  // The message as a member of a batch; none when it must be handled alone.
  std::optional<Batched> batchable(const platform::Context& ctx, const binary::Node& node);
  // Decrypts the batch in one key-store transaction up to its first failure,
  // hands the decrypted ones to the handlers, then handles the failed one
  // alone and goes on with the rest.
  void runBatch(const platform::Context& ctx, std::span<Batched> batch);
  // Hands decrypted messages to the handlers in one batch of the dispatcher;
  // once it is kept, drops their saved plaintexts and answers them. A batch
  // that is not kept is handled again one message at a time.
  void handleDecryptedBatch(const platform::Context& ctx, std::span<Batched> batch);
  void handleBatched(const platform::Context& ctx, Batched& m);

  // An "unavailable" node without encrypted children: reported and answered; true when it was one.
  bool answerUnavailable(const platform::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // The address the sender's sessions are kept under (its LID when known),
  // moving sessions kept under its phone number there.
  types::JID encryptionAddress(const platform::Context& ctx, types::MessageInfo& info);
  // Decrypts one child by its type; none for a type this node cannot carry
  // (logged). `containsDirectMessage` notes a one-to-one child.
  std::optional<platform::Result<DecryptedChild>> decryptChild(const platform::Context& ctx,
                                                                const types::MessageInfo& info,
                                                                const binary::Node& child, const std::string& type,
                                                                const types::JID& encryptionJID,
                                                                bool& containsDirectMessage);
  // A child that could not be decrypted; true when the node's other children
  // go on (the copy was handled before), false when the node's handling ends
  // here (asked for again, or left for the server to deliver again).
  bool handleFailedDecryption(const platform::Context& ctx, const types::MessageInfo& info,
                              const binary::Node& node, const binary::Node& child, const std::string& type,
                              const platform::Error& err, bool containsDirectMessage);
  enum class Handled {
    kFailed,     // a handler failed, which leaves the node unanswered
    kDone,       // its saved plaintext may go
    kUnreadable  // a version 2 plaintext that does not decode: nothing was handed over, its plaintext stays
  };
  // Hands a decrypted child to the event handlers (an identity change first).
  Handled handleDecrypted(const platform::Context& ctx, const types::MessageInfo& info, const binary::Node& child,
                          const DecryptedChild& decrypted, const types::JID& encryptionJID, Outcome& outcome);
  // The receipt, or an ack with a code when nothing could be handled.
  void answer(const platform::Context& ctx, const types::MessageInfo& info, const binary::Node& node,
              const Outcome& outcome);

  internal::MessageReceiver& c_;
};

}  // namespace kolvanic
