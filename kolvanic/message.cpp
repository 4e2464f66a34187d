// Received messages: the intake of "message", "appdata" and "status" nodes
// (their source and details), handing those with encrypted children to the
// receive steps (receive_steps.h).
#include <exception>

#include "kolvanic/devices.h"
#include "kolvanic/message_receiver.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/receive_steps.h"
#include "platform/base/stack.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using types::JID;

namespace {

// Hosted addresses are read as the plain ones.
void RewriteHosted(JID& jid) {
  // Only the server part changes; user and device stay. Addresses on other servers pass through
  // untouched.
  if (jid.Server == types::HostedServer) {
    jid.Server = std::string(types::DefaultUserServer);
  } else if (jid.Server == types::HostedLIDServer) {
    jid.Server = std::string(types::HiddenUserServer);
  }
}

// Whether `user` is this account's, under its device JID or its LID. An
// empty user never is (a device without a LID has an empty LID user).
bool IsOwnUser(const std::string& user, const JID& own, const JID& ownLID) {
  return !user.empty() && (user == own.User || user == ownLID.User);
}

}  // namespace

// Sorts the node by its "from" address, and the first matching case wins: group or broadcast,
// newsletter, this account, bot, then any other user. Each case reads its own attributes and ends
// by taking the reader's error. The source is returned even with an error and may then be half
// filled, so callers must look at the error first.
std::pair<types::MessageSource, std::optional<Error>> internal::MessageReceiver::ParseMessageSource(
    const Node& node, bool requireParticipant) {
  types::MessageSource source;
  JID own;
  JID ownLID;
  // Without a device both addresses stay empty, which the next check turns into an error. No
  // sender can be told apart from this account before that.
  if (device_) {
    own = device_->ID().value_or(JID{});
    ownLID = device_->LID();
  }
  if (own.IsEmpty()) return {source, Error("the store doesn't contain a device JID")};

  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  source.AddressingMode = ag.OptionalString("addressing_mode");
  std::optional<Error> err;
  if (from.Server == types::GroupServer || from.Server == types::BroadcastServer) {
    source.IsGroup = true;
    source.Chat = from;
    // The caller chooses whether a missing participant is an error or just leaves Sender empty.
    // ParseMessageInfo requires it.
    source.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    source.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    // "participant_pn" has priority. "participant_lid" is read only when that gave nothing and the
    // addressing mode isn't "lid".
    if (source.SenderAlt.IsEmpty() && source.AddressingMode != "lid") {
      source.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    }
    source.IsFromMe = IsOwnUser(source.Sender.User, own, ownLID);
    if (from.Server == types::BroadcastServer) {
      source.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      auto [participants, found] = node.GetOptionalChildByTag("participants");
      // Recipients are collected only for a broadcast this account sent itself; for others the
      // list stays empty.
      if (found && source.IsFromMe) {
        for (const Node& to : participants.GetChildren()) {
          if (to.Tag != "to") continue;
          auto toAG = to.AttrGetter();
          const JID jid = toAG.JID("jid");
          // Each pair holds the LID address first and the other one second, so the server of "jid"
          // decides its slot. The counterpart comes from the peer attribute and is empty when that
          // is absent.
          if (jid.Server == types::HiddenUserServer) {
            source.BroadcastRecipients.push_back({jid, toAG.OptionalJIDOrEmpty("peer_recipient_pn")});
          } else {
            source.BroadcastRecipients.push_back({toAG.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
          }
        }
      }
    }
    err = ag.Error();
  } else if (from.Server == types::NewsletterServer) {
    source.Chat = from;
    source.Sender = from;
    err = ag.Error();
  } else if (IsOwnUser(from.User, own, ownLID)) {
    // Must come before Sender and Chat are set, as both are taken from the rewritten address.
    RewriteHosted(from);
    source.IsFromMe = true;
    source.Sender = from;
    const JID recipient = ag.OptionalJIDOrEmpty("recipient");
    // A message from this account belongs to the recipient's chat. Without a recipient it falls
    // into the account's own chat, with the device part dropped.
    source.Chat = recipient.IsEmpty() ? from.ToNonAD() : recipient;
    // The recipient hasn't gone through RewriteHosted, so the hosted LID server has to be tested
    // here as well.
    if (source.Chat.Server == types::HiddenUserServer || source.Chat.Server == types::HostedLIDServer) {
      source.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_pn");
    } else {
      source.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_lid");
    }
    err = ag.Error();
  } else if (from.IsBot()) {
    source.Sender = from;
    const Node meta = node.GetChildByTag("meta");  // the node itself when it has none
    auto metaAG = meta.AttrGetter();
    const JID target = metaAG.OptionalJIDOrEmpty("target_chat_jid");
    // With a target the message is filed under that chat while Sender remains the bot; otherwise
    // the bot's own address is the chat.
    source.Chat = target.IsEmpty() ? from : target.ToNonAD();
    // The errors reported are those of the node read last (the message
    // itself when it has no "meta").
    err = metaAG.Error();
  } else {
    RewriteHosted(from);
    source.Chat = from.ToNonAD();
    source.Sender = from;
    // `from` has been rewritten by now, so a hosted LID sender counts as a hidden user here and
    // "sender_pn" is read.
    source.SenderAlt = ag.OptionalJIDOrEmpty(from.Server == types::HiddenUserServer ? "sender_pn" : "sender_lid");
    err = ag.Error();
  }
  // An alternate address without a device takes the sender's: Sender device 5 and SenderAlt device
  // 0 give SenderAlt device 5. A device already named is kept, and an empty SenderAlt stays empty.
  if (!source.SenderAlt.IsEmpty() && source.SenderAlt.Device == 0) source.SenderAlt.Device = source.Sender.Device;
  return {source, err};
}

std::pair<types::MsgBotInfo, std::optional<Error>> internal::MessageReceiver::parseMsgBotInfo(const Node& node) {
  types::MsgBotInfo info;
  // ParseMessageInfo passes the "bot" child itself. The lookup finds no "bot" inside it and gives
  // back the node it was called on, so the attributes are still read from the right element.
  const Node bot = node.GetChildByTag("bot");
  auto ag = bot.AttrGetter();
  info.EditType = ag.OptionalString("edit");
  // The edit target is read for these three types only; with any other value, or none, both fields
  // keep their defaults.
  if (info.EditType == "inner" || info.EditType == "last" || info.EditType == "full") {
    info.EditTargetID = ag.OptionalString("edit_target_id");
    info.EditSenderTimestampMS = ag.UnixMilli("sender_timestamp_ms");
  }
  info.ClientThreadID = ag.OptionalString("client_thread_id");
  return {info, ag.Error()};
}

std::pair<types::MsgMetaInfo, std::optional<Error>> internal::MessageReceiver::parseMsgMetaInfo(const Node& node) {
  types::MsgMetaInfo info;
  // As in parseMsgBotInfo, the node may be the "meta" element itself, which the lookup then
  // returns.
  const Node meta = node.GetChildByTag("meta");
  auto ag = meta.AttrGetter();
  info.TargetID = ag.OptionalString("target_id");
  info.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  info.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  // The count before the read shows whether this very attribute was malformed; errors from earlier
  // attributes must not discard a good value. An explicit false is stored, while an absent or
  // malformed one leaves the field untouched.
  const size_t errorsBefore = ag.Errors().size();
  auto [lidSession, present] = ag.GetBool("deprecated_lid_session", false);
  if (present && ag.Errors().size() == errorsBefore) info.DeprecatedLIDSession = lidSession;
  info.ThreadMessageID = ag.OptionalString("thread_msg_id");
  info.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return {info, ag.Error()};
}

platform::Result<types::MessageInfo> internal::MessageReceiver::ParseMessageInfo(const Node& node) {
  types::MessageInfo info;
  auto [source, sourceErr] = ParseMessageSource(node, true);
  if (sourceErr) return platform::Fail(*sourceErr);
  // Assigns just the MessageSource base of `info`; the fields of MessageInfo proper are filled
  // below.
  static_cast<types::MessageSource&>(info) = std::move(source);

  auto ag = node.AttrGetter();
  info.ID = ag.String("id");
  info.ServerID = ag.OptionalInt("server_id");
  info.Timestamp = ag.UnixTime("t");
  info.PushName = ag.OptionalString("notify");
  info.Category = ag.OptionalString("category");
  info.Type = ag.OptionalString("type");
  info.Edit = ag.OptionalString("edit");
  // The last point at which parsing can fail. Errors in the children below are logged, and the
  // message goes on with whatever could be read.
  if (auto err = ag.Error()) return platform::Fail(*err);

  for (const Node& child : node.GetChildren()) {
    if (child.Tag == "multicast") {
      info.Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto verified = parseVerifiedNameContent(child);
      if (!verified) {
        log_->Warnf("Failed to parse verified_name node in {}: {}", info.ID, verified.error().Text());
      } else {
        info.VerifiedName = std::move(*verified);
      }
    } else if (child.Tag == "bot") {
      auto [bot, err] = parseMsgBotInfo(child);
      if (err) log_->Warnf("Failed to parse <bot> node in {}: {}", info.ID, err->Text());
      // Stored even after an error, so the attributes that did parse aren't lost.
      info.MsgBotInfo = std::move(bot);
    } else if (child.Tag == "meta") {
      auto [meta, err] = parseMsgMetaInfo(child);
      if (err) log_->Warnf("Failed to parse <meta> node in {}: {}", info.ID, err->Text());
      info.MsgMetaInfo = std::move(meta);
    } else if (child.Tag == "franking" || child.Tag == "trace") {
      // Nothing to read.
    } else if (auto mediaType = child.AttrGetter().OptionalString("mediatype"); !mediaType.empty()) {
      // Looked up on children that matched no tag above. If several carry a media type, the last
      // one wins.
      info.MediaType = std::move(mediaType);
    }
  }
  return info;
}

// A node that can't be parsed is still acked, with code 487. A newsletter message is handled as
// plaintext, with its ack held back until the handlers are done; everything else goes on to
// DecryptMessages.
void internal::MessageReceiver::HandleEncrypted(const platform::Context& ctx, const Node& node) {
  auto info = ParseMessageInfo(node);
  if (!info) {
    log_->Warnf("Failed to parse message: {}", info.error().Text());
    answers_.SendAck(ctx, node, 487);
    return;
  }
  // Runs before the split, so newsletter senders are noted too.
  ReceiveSteps(*this).NoteSender(ctx, *info);
  if (info->Sender.Server == types::NewsletterServer) {
    auto ack = answers_.Deferred(ctx, node);
    const bool handlerFailed = handlePlaintextMessage(ctx, *info, node);
    // Called after the handlers so that the ack can depend on their result. It gets a pointer to a
    // local, which is valid during this call.
    ack(&handlerFailed);
    return;
  }
  // `info` is moved away here, so nothing after this line may use it.
  DecryptMessages(ctx, std::move(*info), node);
}

void internal::MessageReceiver::HandleUnencrypted(const platform::Context& ctx, const Node& node) {
  auto info = ParseMessageInfo(node);
  if (!info) {
    log_->Warnf("Failed to parse message: {}", info.error().Text());
    answers_.SendAck(ctx, node, 487);
    return;
  }
  if (info->Sender.Server == types::NewsletterServer) {
    // Has to be set before the call below, which copies `info` into the event the handlers see.
    info->IsNewsletterStatus = true;
    auto ack = answers_.Deferred(ctx, node);
    const bool handlerFailed = handlePlaintextMessage(ctx, *info, node);
    ack(&handlerFailed);
    return;
  }
  // Outside newsletters the node is only acked; its content isn't read and no event is dispatched
  // from here.
  answers_.SendAck(ctx, node, 0);
}

// Returns true only when dispatching reports a failed handler. A missing, non-binary or
// undecodable plaintext gives false, so such a node isn't reported to the deferred ack as a
// handler failure.
bool internal::MessageReceiver::handlePlaintextMessage(const platform::Context& ctx, const types::MessageInfo& info,
                                                      const Node& node) {
  const auto [plaintext, found] = node.GetOptionalChildByTag("plaintext");
  if (!found) return false;
  // get_if gives null when the content is of another kind, such as child nodes, instead of
  // throwing.
  const auto* bytes = std::get_if<binary::Bytes>(&plaintext.Content);
  if (!bytes) {
    log_->Warnf("Plaintext message from {} doesn't have byte content", info.SourceString());
    return false;
  }
  auto message = std::make_shared<OXE2E::Message>();
  if (!message->ParseFromString(bytes->data)) {
    log_->Warnf("Error unmarshaling plaintext message from {}: {}", info.SourceString(), "invalid encoding");
    return false;
  }
  // The secret is stored before the event goes out, so it is in place when handlers run. It also
  // has to precede the move of `message` below.
  protocol_.StoreMessageSecret(ctx, info, *message);
  events::Message ev;
  ev.Info = info;
  ev.RawMessage = std::move(message);
  if (const auto [meta, hasMeta] = node.GetOptionalChildByTag("meta"); hasMeta) {
    // Malformed times read as zero.
    auto ag = meta.AttrGetter();
    ev.NewsletterMeta = events::NewsletterMessageMeta{ag.GetUnixMilli("msg_edit_t", false).first,
                                                             ag.GetUnixTime("original_msg_t", false).first};
  }
  return events_.Dispatch(ev.UnwrapRaw());
}

void internal::MessageReceiver::DecryptMessages(const platform::Context& ctx, types::MessageInfo info,
                                                const Node& node) {
  // An unexpected failure ends the node's processing with a plain ack.
  auto guard = [&](const std::string& what) {
    log_->Errorf("Message decryption for {} panicked: {}\n{}", info.ID, what, platform::CurrentStack());
    answers_.SendAck(ctx, node, 0);
  };
  // Keeps an exception from the steps away from the caller. The second handler catches what
  // doesn't derive from std::exception and so has no text to log.
  try {
    ReceiveSteps(*this).DecryptChildren(ctx, info, node);
  } catch (const std::exception& e) {
    guard(e.what());
  } catch (...) {
    guard("unknown exception");
  }
}

void internal::MessageReceiver::HandleRun(const platform::Context& ctx, std::span<const Node> nodes) {
  // The span doesn't own its nodes, so the caller must keep them alive until Run returns.
  ReceiveSteps(*this).Run(ctx, nodes);
}

}  // namespace kolvanic
