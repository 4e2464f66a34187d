// The Message event that a stored message record (a history record or a
// placeholder resend) describes.
#include "kolvanic/internals.h"
#include "kolvanic/protocol_messages.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/proto/oxWeb/OXWeb.pb.h"

namespace kolvanic {

using platform::Error;
using platform::Fail;
using types::JID;


namespace {

// The sender of a record not sent by this account: the chat itself for
// one-to-one and newsletter chats, else the participant.
platform::Result<JID> OtherSender(const JID& chat, const OXWeb::WebMessageInfo& webMsg) {
  if (chat.Server == types::DefaultUserServer || chat.Server == types::HiddenUserServer ||
      chat.Server == types::NewsletterServer) {
    return chat;
  }
  // The record's own participant takes precedence, and the one in its key is the fallback. With
  // neither, the sender cannot be known and the record is refused.
  std::string text = webMsg.participant();
  if (text.empty()) text = webMsg.key().participant();
  if (text.empty()) return Fail(Error(fmt::format("couldn't find sender of message {}", webMsg.key().id())));
  auto sender = types::ParseJID(text);
  if (!sender) {
    return Fail(Error(fmt::format("failed to parse sender of message {}: {}", webMsg.key().id(), sender.error().Text())));
  }
  return sender;
}

}  // namespace

// Fills the message info from the record's key and metadata, settles the sender, then unwraps the
// content and resolves an edit. The record must not be null, as it is dereferenced at once.
platform::Result<events::Message> internal::ProtocolMessages::ParseWebMessage(
    const JID& chat, std::shared_ptr<const OXWeb::WebMessageInfo> webMsg) {
  const OXWeb::WebMessageInfo& record = *webMsg;
  events::Message ev;
  ev.Info.Chat = chat;
  // A chat given by the caller wins; the key's remote JID is parsed only when that chat has no
  // server part.
  if (chat.Server.empty()) {
    auto parsed = types::ParseJID(record.key().remotejid());
    if (!parsed) {
      return Fail(Error::Wrap(parsed.error(), "no chat JID provided and failed to parse remote JID: %w"));
    }
    ev.Info.Chat = *parsed;
  }
  ev.Info.IsFromMe = record.key().fromme();
  ev.Info.IsGroup = ev.Info.Chat.Server == types::GroupServer;
  ev.Info.ID = record.key().id();
  ev.Info.PushName = record.pushname();
  ev.Info.Timestamp = types::Time(std::chrono::seconds(static_cast<int64_t>(record.messagetimestamp())));

  if (ev.Info.IsFromMe) {
    if (!record.selfauthorjid().empty()) {
      auto self = types::ParseJID(record.selfauthorjid());
      if (!self) {
        return Fail(
            Error(fmt::format("failed to parse sender of message {}: {}", ev.Info.ID, self.error().Text())));
      }
      ev.Info.Sender = *self;
    } else {
      // Chats on the hidden-user server know this account by its LID, others by its JID, so the
      // sender has to match the chat's kind of address.
      const JID own = ev.Info.Chat.Server == types::HiddenUserServer ? device_->GetLID() : device_->GetJID();
      ev.Info.Sender = own.ToNonAD();
    }
    if (ev.Info.Sender.IsEmpty()) return Fail(Error("the store doesn't contain a device JID"));
  } else {
    auto sender = OtherSender(ev.Info.Chat, record);
    if (!sender) return Fail(sender.error());
    ev.Info.Sender = *sender;
  }

  if (record.commentmetadata().has_commentparentkey()) {
    const auto& parent = record.commentmetadata().commentparentkey();
    ev.Info.MsgMetaInfo.ThreadMessageID = parent.id();
    // A parent sender that does not parse is not an error: the thread's message ID stays set and
    // the sender keeps its default.
    if (auto sender = types::ParseJID(parent.participant()); sender) {
      ev.Info.MsgMetaInfo.ThreadMessageSenderJID = *sender;
    }
  }

  // The event shares the record; its message lives as long as the record.
  ev.RawMessage = std::shared_ptr<const OXE2E::Message>(webMsg, &record.message());
  ev.SourceWebMsg = webMsg;
  // Has to run before the edit test below, which reads Message; up to here only RawMessage has
  // been set.
  ev.UnwrapRaw();
  if (ev.Message && ev.Message->has_protocolmessage() &&
      ev.Message->protocolmessage().type() == OXE2E::ProtocolMessage::MESSAGE_EDIT) {
    const auto& edit = ev.Message->protocolmessage();
    // An edit is reported under the ID of the message it changes: a record "B" that edits "A"
    // gives an event with ID "A".
    ev.Info.ID = edit.key().id();
    // The new pointer shares ownership with the old Message, so the edited content, which lies
    // inside it, stays alive after the reassignment.
    ev.Message = std::shared_ptr<const OXE2E::Message>(ev.Message, &edit.editedmessage());
  }
  return ev;
}

}  // namespace kolvanic
