/*
 * Reads the protobuf presence flags of an outgoing message to derive the strings that describe it,
 * and serialises it for sending. The type, media and button classifiers first walk down through
 * wrapper messages to the content, then return on the first match, so the order of their checks is
 * part of the result. getTypeFromMessage builds on getMediaTypeFromMessage: a non-empty media type
 * is what makes a message "media". getEditAttribute and reportingTokenKind look at the message as
 * given, without that unwrapping. No state is kept between calls.
 */
#include "kolvanic/message_attrs.h"

#include <cctype>

namespace kolvanic {

namespace {

// The message inside the first wrapper present (and its wrappers), or the message itself.
const OXE2E::Message& unwrap(const OXE2E::Message& msg) {
  // The order of this list decides which wrapper wins when several are set. An absent wrapper
  // becomes a null pointer and is skipped, because its accessor would otherwise give an empty
  // default message.
  for (const OXE2E::FutureProofMessage* w :
       {msg.has_viewoncemessage() ? &msg.viewoncemessage() : nullptr,
        msg.has_viewoncemessagev2() ? &msg.viewoncemessagev2() : nullptr,
        msg.has_viewoncemessagev2extension() ? &msg.viewoncemessagev2extension() : nullptr,
        msg.has_lottiestickermessage() ? &msg.lottiestickermessage() : nullptr,
        msg.has_ephemeralmessage() ? &msg.ephemeralmessage() : nullptr,
        msg.has_documentwithcaptionmessage() ? &msg.documentwithcaptionmessage() : nullptr}) {
    // Wrappers nest, so the search restarts on the inner message: a video in viewOnceMessageV2 in
    // ephemeralMessage is reached in two steps. A wrapper without an inner message ends at an
    // empty default message, which classifies as "text".
    if (w) return unwrap(w->message());
  }
  // The reference points into the argument, so it must not outlive the message passed in.
  return msg;
}

// Buttons are looked for inside fewer wrappers.
const OXE2E::Message& unwrapForButtons(const OXE2E::Message& msg) {
  // A list inside documentWithCaptionMessage therefore has the media type "list" but an empty
  // button type.
  for (const OXE2E::FutureProofMessage* w : {msg.has_viewoncemessage() ? &msg.viewoncemessage() : nullptr,
                                             msg.has_viewoncemessagev2() ? &msg.viewoncemessagev2() : nullptr,
                                             msg.has_ephemeralmessage() ? &msg.ephemeralmessage() : nullptr}) {
    if (w) return unwrapForButtons(w->message());
  }
  return msg;
}

}  // namespace

std::string getTypeFromMessage(const OXE2E::Message& wrapped) {
  const OXE2E::Message& msg = unwrap(wrapped);
  if (msg.has_reactionmessage() || msg.has_encreactionmessage()) return "reaction";
  if (msg.has_pollcreationmessage() || msg.has_pollupdatemessage()) return "poll";
  // Unwrapping again inside the call changes nothing, since msg is already the innermost message.
  // A buttonsMessage has no media type and so ends as "text".
  if (!getMediaTypeFromMessage(msg).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const OXE2E::Message& wrapped) {
  const OXE2E::Message& msg = unwrap(wrapped);
  // The presence of the title counts, not its content: a title set to "" still gives "url", while
  // extended text without one falls through.
  if (msg.has_extendedtextmessage() && msg.extendedtextmessage().has_title()) return "url";
  if (msg.has_imagemessage()) return "image";
  if (msg.has_stickermessage()) return "sticker";
  if (msg.has_documentmessage()) return "document";
  if (msg.has_audiomessage()) return msg.audiomessage().ptt() ? "ptt" : "audio";
  if (msg.has_videomessage()) return msg.videomessage().gifplayback() ? "gif" : "video";
  if (msg.has_contactmessage()) return "vcard";
  if (msg.has_contactsarraymessage()) return "contact_array";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_ordermessage()) return "order";
  if (msg.has_productmessage()) return "product";
  if (msg.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getButtonTypeFromMessage(const OXE2E::Message& wrapped) {
  const OXE2E::Message& msg = unwrapForButtons(wrapped);
  if (msg.has_buttonsmessage()) return "buttons";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  // The media type of this same message is "native_flow_response"; the two strings differ on
  // purpose of their attribute and are not interchangeable.
  if (msg.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

binary::AttrMap getButtonAttributes(const OXE2E::Message& wrapped) {
  const OXE2E::Message& msg = unwrapForButtons(wrapped);
  // A template message next to a list suppresses the attributes, although getButtonTypeFromMessage
  // still answers "list".
  if (msg.has_templatemessage() || !msg.has_listmessage()) return {};
  // The enum's name in lower case; a number without a name gives "".
  std::string type;
  const auto* value = OXE2E::ListMessage_ListType_descriptor()->FindValueByNumber(msg.listmessage().listtype());
  if (value) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values.
    // SINGLE_SELECT becomes "single_select".
    for (const char c : value->name()) type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return {{"v", std::string("2")}, {"type", type}};
}

std::string getEditAttribute(const OXE2E::Message& msg) {
  // An edited message is judged by what it contains, so a revoke inside it gives the revoke's own
  // value.
  if (msg.has_editedmessage() && msg.editedmessage().has_message()) {
    return getEditAttribute(msg.editedmessage().message());
  }
  // Once a protocol message has a key, its type alone decides and later checks are not reached.
  // Without a key it is ignored, and a pin beside it still gives "2".
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& p = msg.protocolmessage();
    switch (p.type()) {
      // An unset type reads as REVOKE, so a protocol message with just a key is a revoke.
      case OXE2E::ProtocolMessage::REVOKE: return p.key().fromme() ? "7" : "8";
      case OXE2E::ProtocolMessage::MESSAGE_EDIT: return p.has_editedmessage() ? "1" : "";
      default: return "";
    }
  }
  // An empty or unset text marks the removal of a reaction.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty()) return "7";
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == OXE2E::UNDO_KEEP_FOR_ALL) {
    return "7";
  }
  if (msg.has_pininchatmessage()) return "2";
  return "";
}

bool reportingTokenKind(const OXE2E::Message& msg) {
  return !msg.has_reactionmessage() && !msg.has_encreactionmessage() && !msg.has_enceventresponsemessage() &&
         !msg.has_pollupdatemessage();
}

platform::Result<MarshalledMessage> marshalMessage(const types::JID& to, const OXE2E::Message* msg) {
  if (!msg && to.Server == types::NewsletterServer) return MarshalledMessage{};
  // Must stay in scope as long as m, which refers to it when no message was given.
  const OXE2E::Message empty;
  const OXE2E::Message& m = msg ? *msg : empty;
  MarshalledMessage out;
  if (!m.SerializeToString(&out.plaintext)) {
    return platform::Fail(platform::Wrapf(platform::Error("protobuf encoding failed"), "failed to marshal message: %w"));
  }
  // Groups and newsletters leave deviceSentPlaintext empty, which callers read as "no copy".
  if (to.Server == types::GroupServer || to.Server == types::NewsletterServer) return out;
  OXE2E::Message copy;
  copy.mutable_devicesentmessage()->set_destinationjid(to.String());
  *copy.mutable_devicesentmessage()->mutable_message() = m;
  // The context info is repeated on the outer message because the receiving side,
  // StoreMessageSecret, reads the message secret from there and not from the nested message.
  if (m.has_messagecontextinfo()) *copy.mutable_messagecontextinfo() = m.messagecontextinfo();
  if (!copy.SerializeToString(&out.deviceSentPlaintext)) {
    return platform::Fail(
        platform::Wrapf(platform::Error("protobuf encoding failed"), "failed to marshal message (for own devices): %w"));
  }
  return out;
}

}  // namespace kolvanic
