// Actions on one stored message: reactions, unsends and edits go to the
// service over the encrypted transport (encrypted chats, for messages that
// carry an encrypted address) or as a task of the protocol client; pins stay
// in the app database.

#include "core/message_actions.h"

#include "core/changes.h"
#include "core/core.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "parlox/socket/tasks.h"
#include "parlox/table/table.h"
#include "platform/base/strings.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kAttributionChat = 65537;
const platform::Error ErrEditRefused("Zedadorad didn't accept the edit");

}  // namespace

// Both halves matter. oxKey names the message by its OXChat, so a message of an encrypted chat
// that was stored without one has to go out as a protocol task. The type is read from the chat
// row, so an OXChat alone does not choose the encrypted transport either.
bool changeTarget::encrypted() const { return IsEncryptedType(thread.Type) && !message.OXChat.empty(); }

OXCommon::MessageKey changeTarget::oxKey(const std::string& userID) const {
  OXCommon::MessageKey key;
  key.set_remotejid(message.OXChat);
  key.set_id(message.ID);
  // Set only on a match and never to false, so the field stays absent for other people's messages.
  if (message.SenderID == userID) key.set_fromme(true);
  // Group chats name the sender too.
  auto chat = kolvanic::types::ParseJID(message.OXChat);
  if (chat && chat->Server != kolvanic::types::ZedadoradServer && chat->Server != kolvanic::types::DefaultUserServer) {
    key.set_participant(message.OXSender);
  }
  return key;
}

// The chat is looked up first, so its error wins when both ids are unknown. The message is found
// by its own id alone, without comparing its chat to `threadID`. The word `struct` is required
// here because inside Core the method's name hides the type's.
Result<struct changeTarget> Core::changeTarget(const std::string& threadID, const std::string& messageID) {
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  auto message = store_->GetMessage(messageID);
  if (!message) return Fail("unknown message " + messageID);
  struct changeTarget target{std::move(*row), std::move(*message)};
  return target;
}

// Blocks until requireE2EE yields a client or the wait fails. The recipient comes from the chat
// row, while the message is named only by the key the caller has put in the record.
Status Core::sendE2EEChange(const platform::Context& ctx, const threadRow& row, const messageRow&,
                            const OXConsumerApplication::ConsumerApplication& record) {
  auto client = waitForConnection<std::shared_ptr<E2EEClient>>(ctx, [this] { return requireE2EE(); });
  if (!client) return Fail(client.error());
  const kolvanic::types::JID to = chatAddress(row);
  auto sent = (*client)->SendDVMessage(ctx, to, record, nullptr, SendExtraParams{});
  if (!sent) return Fail(sent.error());
  return platform::Ok();
}

// The two roads store the reaction differently: the encrypted one writes it here after the send,
// the task one leaves that to the rows of the reply. An empty emoji takes the same path and
// removes the reaction.
Status Core::react(const platform::Context& ctx, const std::string& threadID, const std::string& messageID,
                   const std::string& emoji) {
  auto target = changeTarget(threadID, messageID);
  if (!target) return Fail(target.error());
  const std::string self = selfID();

  if (target->encrypted()) {
    OXConsumerApplication::ConsumerApplication record;
    auto* reaction = record.mutable_payload()->mutable_content()->mutable_reactionmessage();
    *reaction->mutable_key() = target->oxKey(self);
    reaction->set_text(emoji);
    reaction->set_sendertimestampms(clock_->NowMillis());
    // Returning here, before SetReaction, keeps a failed send from leaving a reaction in the
    // store.
    if (auto st = sendE2EEChange(ctx, target->thread, target->message, record); !st) return st;
    store_->SetReaction(messageID, self, emoji, clock_->NowMillis());
    emitMessage(messageID);
    return platform::Ok();
  }

  auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
  if (!session) return Fail(session.error());
  parlox::socket::SendReactionTask task;
  task.ThreadKey = dvThreadKey(threadID);
  task.MessageID = messageID;
  task.ActorID = platform::DecimalIntOrZero(self);
  task.Reaction = emoji;
  task.SyncGroup = 1;
  task.SendAttribution.value = kAttributionChat;
  task.Clock = clock_;
  // The reply's reaction rows store the reaction and announce the message.
  auto reply = (*session)->ExecuteTasks(ctx, {&task});
  if (!reply) return Fail(reply.error());
  // A null reply without an error still counts as success; there are then no rows to apply.
  if (*reply) handleTable(*reply);
  return platform::Ok();
}

// Both roads meet at UnsendMessage, which is reached only after the send or the task has
// succeeded, so a failure leaves the stored message whole.
Status Core::unsend(const platform::Context& ctx, const std::string& threadID, const std::string& messageID) {
  auto target = changeTarget(threadID, messageID);
  if (!target) return Fail(target.error());

  if (target->encrypted()) {
    OXConsumerApplication::ConsumerApplication record;
    *record.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key() = target->oxKey(selfID());
    if (auto st = sendE2EEChange(ctx, target->thread, target->message, record); !st) return st;
  } else {
    auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
    if (!session) return Fail(session.error());
    parlox::socket::DeleteMessageTask task;
    task.MessageId = messageID;
    auto reply = (*session)->ExecuteTasks(ctx, {&task});
    if (!reply) return Fail(reply.error());
    if (*reply) handleTable(*reply);
  }

  store_->UnsendMessage(messageID);
  changeSet cs;
  cs.message(messageID);
  flush(cs);
  return platform::Ok();
}

// On the task road the reply is only checked for a refusal and not passed to handleTable;
// applyEdit stores the new text for both roads.
Status Core::editMessage(const platform::Context& ctx, const std::string& threadID, const std::string& messageID,
                         const std::string& text) {
  auto target = changeTarget(threadID, messageID);
  if (!target) return Fail(target.error());

  if (target->encrypted()) {
    OXConsumerApplication::ConsumerApplication record;
    auto* edit = record.mutable_payload()->mutable_content()->mutable_editmessage();
    *edit->mutable_key() = target->oxKey(selfID());
    edit->mutable_message()->set_text(text);
    edit->set_timestampms(clock_->NowMillis());
    if (auto st = sendE2EEChange(ctx, target->thread, target->message, record); !st) return st;
  } else {
    auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
    if (!session) return Fail(session.error());
    parlox::socket::EditMessageTask task;
    task.MessageID = messageID;
    task.Text = text;
    auto reply = (*session)->ExecuteTasks(ctx, {&task});
    if (!reply) return Fail(reply.error());
    // The service answers a refused edit with the message's unchanged text.
    if (*reply) {
      // Only a row for this message with a different text is a refusal: asking for "fixed" and
      // getting "hello" back fails before anything is stored. A reply with no such row counts as
      // accepted.
      for (const auto& row : (*reply)->KSEditMessage) {
        if (row && row->MessageID == messageID && row->Text != text) return Fail(ErrEditRefused);
      }
    }
  }

  changeSet cs;
  applyEdit(cs, messageID, text);
  flush(cs);
  return platform::Ok();
}

// Needs no connection and so ignores the context, but the chat and message must still exist.
Status Core::setPinned(const platform::Context&, const std::string& threadID, const std::string& messageID,
                       bool pinned) {
  auto target = changeTarget(threadID, messageID);
  if (!target) return Fail(target.error());
  store_->SetPinned(threadID, messageID, pinned, clock_->NowMillis());
  changeSet cs;
  // Both are marked because both show the pin: the chat lists its pinned ids and the message
  // carries its own flag.
  cs.thread(threadID);
  cs.message(messageID);
  flush(cs);
  log_.Info("Pin stored locally; outbound sync pending a verified task label",
            {platform::log::Str("message", messageID), platform::log::Bool("pinned", pinned)});
  return platform::Ok();
}

}  // namespace core
