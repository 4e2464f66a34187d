// The Ombrix-format send: checks the call, picks the message ID, resolves
// the recipient (group members, the LID of a phone-number user), adds the
// bot invocation and the "meta" child, then, one send at a time, records the
// message for retries, keeps its secret, hands it to the routine for the
// recipient's kind and waits for the server's acknowledgement.
#include "kolvanic/message_sender.h"
#include "kolvanic/internals.h"
#include "kolvanic/message_attrs.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "kolvanic/util/hkdfutil/hkdfutil.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Result;
using types::JID;

namespace {

// Carries one message from the call to the server's answer, with SendMessage driving the steps and
// passing req, target and resp between them. The early steps settle the ID, write the secret into
// the message, build the bot's node and may swap the recipient and own address for LIDs. Their
// order counts: the bot's secret is derived from the message secret, and records are stored under
// the resolved chat. Resolving runs outside sendLock_; recording, sending and waiting run under
// it. An early step that fails ends the send.
bool isUserSendServer(const std::string& server) {
  return server == types::DefaultUserServer || server == types::BotServer || server == types::HiddenUserServer;
}

// The "meta" child of a send with meta information (also without attributes).
Node sendMetaNode(const types::MsgMetaInfo& info) {
  binary::AttrMap attrs;
  if (info.DeprecatedLIDSession) attrs["deprecated_lid_session"] = *info.DeprecatedLIDSession;
  // The thread's sender is sent only together with a thread ID; without the ID it is dropped.
  if (!info.ThreadMessageID.empty()) {
    attrs["thread_msg_id"] = info.ThreadMessageID;
    attrs["thread_msg_sender_jid"] = info.ThreadMessageSenderJID;
  }
  return Node{"meta", std::move(attrs), {}};
}

}  // namespace

std::optional<Error> internal::MessageSender::checkSendRequest(const JID& to, const OXE2E::Message& message,
                                              const std::vector<SendExtraParams>& extra, SendExtraParams& req,
                                              JID& ownID) {
  if (extra.size() > 1) return Error("only one extra parameter may be provided to SendMessage");
  req = extra.empty() ? SendExtraParams{} : extra.front();
  if (to.Device > 0 && !req.Peer) return ErrRecipientADJID;
  // A missing device and a device without an ID both end as an empty Server and are refused here,
  // so the later steps can use device_ without a null check.
  ownID = device_ ? device_->ID().value_or(JID{}) : JID{};
  if (ownID.Server.empty()) return ErrNoDeviceJID;
  if (req.Timeout.count() == 0) req.Timeout = DefaultSendTimeout;

  // A channel edit or revoke goes out under the ID of the message it changes.
  if (req.ID.empty()) req.ID = GenerateMessageID();
  // This replaces even an ID the caller chose. An edit is tested first, so its inner key wins over
  // a revoke in the same message.
  if (to.Server == types::NewsletterServer) {
    if (message.has_editedmessage()) {
      req.ID = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() && message.protocolmessage().type() == OXE2E::ProtocolMessage::REVOKE) {
      req.ID = message.protocolmessage().key().id();
    }
  }
  return std::nullopt;
}

std::optional<Error> internal::MessageSender::addSendSecrets(const JID& to, const SendExtraParams& req, OXE2E::Message& message) {
  bool botMode = to.IsBot();
  if (!req.BotJID.Server.empty()) {
    if (!req.BotJID.IsBot()) return ErrInvalidInlineBotID;
    botMode = true;
  }
  if (botMode || (settings_().SendReportingTokens && reportingTokenKind(message))) {
    auto* context = message.mutable_messagecontextinfo();
    // A secret already present is kept, so sending the same message object again does not change
    // it.
    if (!context->has_messagesecret()) context->set_messagesecret(MustRandom(32));
  }
  // Fills in the default persona only when there is no bot metadata at all; metadata that names no
  // persona is left as it is.
  if (botMode && !message.messagecontextinfo().has_botmetadata()) {
    message.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(std::string(DefaultBotPersona));
  }
  return std::nullopt;
}

// Builds two messages from one. The invocation goes to the chat with the full context, message
// secret included; forBot wraps the same content but carries just the bot metadata and a derived
// secret. addSendSecrets must have run before, as both the secret and the metadata are read here.
std::optional<Error> internal::MessageSender::prepareInlineBot(const platform::Context& ctx, const SendExtraParams& req,
                                              const OXE2E::Message& message, OXE2E::Message& invocation,
                                              nodeExtras& extras) {
  // Only the extended text goes to an inline bot.
  auto* invoked = invocation.mutable_botinvokemessage()->mutable_message();
  if (message.has_extendedtextmessage()) *invoked->mutable_extendedtextmessage() = message.extendedtextmessage();
  *invoked->mutable_messagecontextinfo()->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
  *invocation.mutable_messagecontextinfo() = message.messagecontextinfo();

  OXE2E::Message forBot;
  *forBot.mutable_botinvokemessage() = invocation.botinvokemessage();
  auto* botContext = forBot.mutable_messagecontextinfo();
  *botContext->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
  // HKDF is one-way: the bot can work with its 32-byte key but cannot get back to the message
  // secret that the chat's members receive.
  botContext->set_botmessagesecret(
      util::hkdfutil::SHA256(message.messagecontextinfo().messagesecret(), std::nullopt, "Bot Message", 32));
  auto marshalled = marshalMessage(req.BotJID, &forBot);
  if (!marshalled) return marshalled.error();
  auto encrypted = encryption_.ForDevices(ctx, {req.BotJID}, req.ID, marshalled->plaintext, nullptr, {});
  if (!encrypted) return encrypted.error();
  extras.botNode = Node{"bot", {}, std::move(encrypted->first)};
  return std::nullopt;
}

std::optional<Error> internal::MessageSender::resolveSendTarget(const platform::Context& ctx, const SendExtraParams& req,
                                               ombrixSendTarget& target, SendTimings& timings) {
  auto start = std::chrono::steady_clock::now();
  const JID& to = target.to;
  if (to.Server == types::GroupServer) {
    auto group = groups_.CachedMembers(ctx, to);
    if (!group) return Error::Wrap(group.error(), "failed to get group members: %w");
    // Three outcomes: a "lid" group sends from the own LID and says "lid"; a community
    // announcement group with meta information also sends from the own LID but says "pn"; any
    // other group keeps the phone-number address and an empty mode.
    if ((*group)->AddressingMode == "lid") {
      target.ownID = device_->LID();
      target.extras.addressingMode = "lid";
    } else if ((*group)->CommunityAnnouncementGroup && req.MetaInfo) {
      target.ownID = device_->LID();
      target.extras.addressingMode = "pn";
    }
    target.participants = (*group)->Members;
    timings.ParticipantLookup = Since(start);
  } else if (to.Server == types::BroadcastServer) {
    auto members = broadcasts_.ListParticipants(ctx, to);
    if (!members) return Error::Wrap(members.error(), "failed to get broadcast list members: %w");
    target.participants = std::move(*members);
    timings.ParticipantLookup = Since(start);
  } else if (to.Server == types::HiddenUserServer) {
    target.ownID = device_->LID();
    auto pn = device_->LIDs()->GetPNForLID(ctx, to);
    if (!pn) {
      // Only a warning, because the recipient is already a LID and the phone number is an addition
      // for the node builders.
      log_->Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error().Text());
    } else {
      target.extras.recipientPN = *pn;
    }
  } else if (to.Server == types::DefaultUserServer && !req.Peer) {
    auto lid = device_->LIDs()->GetLIDForPN(ctx, to);
    if (!lid) return Error::Wrap(lid.error(), "failed to get LID for PN " + formatLiteral(to.String()) + ": %w");
    // An empty LID means the store has no mapping, which is not an error yet: the server is asked
    // once. If that gives none either, the send stops rather than fall back to the phone number.
    if (lid->IsEmpty()) {
      log_->Debugf("LID for {} not found, fetching user info", to.String());
      auto info = users_.GetUserInfo(ctx, {to});
      if (!info) {
        return Error::Wrap(info.error(),
                           "failed to get user info for " + formatLiteral(to.String()) + " to fill LID cache: %w");
      }
      if (auto it = info->find(to); it != info->end()) *lid = it->second.LID;
      if (lid->IsEmpty()) return Error("no LID found for " + to.String() + " from server");
    }
    timings.LIDLookup = Since(start);
    log_->Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(), lid->String());
    // The order matters: to is a reference to target.to, so after the next assignment it reads as
    // the LID. The phone number has to be logged and copied before that.
    target.extras.recipientPN = to;
    target.to = *lid;
    target.ownID = device_->LID();
  }
  return std::nullopt;
}

platform::Status internal::MessageSender::recordOmbrixSend(const platform::Context& ctx, const ombrixSendTarget& target,
                                          const std::string& id, const OXE2E::Message& msg, bool peer) {
  if (!peer) {
    // Keeps a copy of its own, so later changes to the caller's message do not alter what a retry
    // would send. Peer messages are not kept.
    if (auto st = retries_.AddRecentMessage(ctx, target.to, id, std::make_shared<const OXE2E::Message>(msg)); !st) return st;
  }
  if (msg.messagecontextinfo().has_messagesecret()) {
    auto st = device_->MsgSecrets()->PutMessageSecret(ctx, target.to, target.ownID, id,
                                                    msg.messagecontextinfo().messagesecret());
    // Unlike a failure to record the message for retries, a secret that cannot be stored does not
    // stop the send.
    if (!st) {
      log_->Warnf("Failed to store message secret key for outgoing message {}: {}", id, st.error().Text());
    } else {
      log_->Debugf("Stored message secret key for outgoing message {}", id);
    }
  }
  return platform::Ok();
}

Result<sentMessageNode> internal::MessageSender::sendByRecipientKind(const platform::Context& ctx, const ombrixSendTarget& target,
                                                    const SendExtraParams& req, const OXE2E::Message& msg,
                                                    SendTimings& timings) {
  const JID& to = target.to;
  // The plain frame of a channel or peer message, as a node without a participant hash.
  auto frameOnly = [](Result<std::string> data) -> Result<sentMessageNode> {
    if (!data) return Fail(data.error());
    return sentMessageNode{"", std::move(*data)};
  };
  // The tests run from special to general: groups and lists ignore Peer, channels come next, and
  // an unknown server is refused before Peer is looked at.
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    return sendGroup(ctx, target.ownID, to, target.participants, req.ID, msg, timings, target.extras);
  }
  if (to.Server == types::NewsletterServer) {
    return frameOnly(sendNewsletter(ctx, to, req.ID, msg, req.MediaID, timings));
  }
  if (!isUserSendServer(to.Server)) return Fail(Error::Wrap(ErrUnknownServer, "%w " + formatLiteral(to.Server)));
  if (req.Peer) return frameOnly(sendPeerMessage(ctx, to, req.ID, msg, timings));
  return sendDM(ctx, target.ownID, to, req.ID, msg, timings, target.extras);
}

std::pair<SendResult, std::optional<Error>> internal::MessageSender::SendMessage(const platform::Context& ctx, JID to,
                                                                OXE2E::Message& message,
                                                                const std::vector<SendExtraParams>& extra) {
  SendResult resp;
  // Returns resp as filled so far, so a failure after the first check still reports the message
  // ID.
  auto failed = [&](Error e) { return std::pair<SendResult, std::optional<Error>>{resp, std::move(e)}; };
  SendExtraParams req;
  ombrixSendTarget target;
  if (auto err = checkSendRequest(to, message, extra, req, target.ownID)) return failed(*err);
  resp.ID = req.ID;
  // Bots and reporting tokens need the message's secret; it is written into the caller's message.
  if (auto err = addSendSecrets(to, req, message)) return failed(*err);

  // Points at the caller's message or at invocation, which is declared outside the if below so
  // that it lives as long as the pointer.
  const OXE2E::Message* msg = &message;
  OXE2E::Message invocation;
  if (!req.BotJID.Server.empty()) {
    if (auto err = prepareInlineBot(ctx, req, message, invocation, target.extras)) return failed(*err);
    msg = &invocation;
  }

  target.to = std::move(to);
  if (auto err = resolveSendTarget(ctx, req, target, resp.Timings)) return failed(*err);
  if (req.MetaInfo) target.extras.metaNode = sendMetaNode(*req.MetaInfo);
  // Points into the local req, which outlives the send because finishSend runs before this method
  // returns.
  if (!req.ExtraNodes.empty()) target.extras.extraChildren = &req.ExtraNodes;
  resp.Sender = target.ownID;
  resp.Recipient = target.to;

  const auto lockStart = std::chrono::steady_clock::now();
  // Held until the method returns, so the wait in finishSend is covered too and the next send
  // starts only after this one has ended.
  std::lock_guard sendLock(sendLock_);
  resp.Timings.LockWait = Since(lockStart);
  if (auto st = recordOmbrixSend(ctx, target, req.ID, *msg, req.Peer); !st) return failed(st.error());

  // Registered before the frame is written; an answer that comes at once would otherwise find
  // nobody waiting.
  auto waiter = steps_.Await(req.ID);
  auto sent = sendByRecipientKind(ctx, target, req, *msg, resp.Timings);
  const bool userDevices = isUserSendServer(target.to.Server);
  // A failed send is not checked here: finishSend gets the error in sent together with the waiter.
  return finishSend(ctx, target.to, req.ID, waiter, std::move(sent), req.Timeout, std::move(resp), userDevices);
}

}  // namespace kolvanic
