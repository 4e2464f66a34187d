// The Ombrix-format send: checks the call, picks the message ID, resolves
// the recipient (group members, the LID of a phone-number user), adds the
// bot invocation and the "meta" child, then, one send at a time, records the
// message for retries, keeps its secret, hands it to the routine for the
// recipient's kind and waits for the server's acknowledgement.
#include "kolvanic/client.h"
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

bool isUserSendServer(const std::string& server) {
  return server == types::DefaultUserServer || server == types::BotServer || server == types::HiddenUserServer;
}

// The "meta" child of a send with meta information (also without attributes).
Node sendMetaNode(const types::MsgMetaInfo& info) {
  binary::AttrMap attrs;
  if (info.DeprecatedLIDSession) attrs["deprecated_lid_session"] = *info.DeprecatedLIDSession;
  if (!info.ThreadMessageID.empty()) {
    attrs["thread_msg_id"] = info.ThreadMessageID;
    attrs["thread_msg_sender_jid"] = info.ThreadMessageSenderJID;
  }
  return Node{"meta", std::move(attrs), {}};
}

}  // namespace

std::pair<SendResult, std::optional<Error>> Client::SendMessage(const platform::Context& ctx, JID to,
                                                                OXE2E::Message& message,
                                                                const std::vector<SendExtraParams>& extra) {
  SendResult resp;
  auto failed = [&](Error e) { return std::pair<SendResult, std::optional<Error>>{resp, std::move(e)}; };
  if (extra.size() > 1) return failed(Error("only one extra parameter may be provided to SendMessage"));
  SendExtraParams req = extra.empty() ? SendExtraParams{} : extra.front();
  if (to.Device > 0 && !req.Peer) return failed(ErrRecipientADJID);
  JID ownID = Store ? Store->ID().value_or(JID{}) : JID{};
  if (ownID.Server.empty()) return failed(ErrNoDeviceJID);
  if (req.Timeout.count() == 0) req.Timeout = DefaultSendTimeout;

  // A channel edit or revoke goes out under the ID of the message it changes.
  if (req.ID.empty()) req.ID = GenerateMessageID();
  if (to.Server == types::NewsletterServer) {
    if (message.has_editedmessage()) {
      req.ID = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() && message.protocolmessage().type() == OXE2E::ProtocolMessage::REVOKE) {
      req.ID = message.protocolmessage().key().id();
    }
  }
  resp.ID = req.ID;

  // Bots and reporting tokens need the message's secret; it is written into the caller's message.
  bool botMode = to.IsBot();
  if (!req.BotJID.Server.empty()) {
    if (!req.BotJID.IsBot()) return failed(ErrInvalidInlineBotID);
    botMode = true;
  }
  if (botMode || (opts()->SendReportingTokens && reportingTokenKind(message))) {
    auto* context = message.mutable_messagecontextinfo();
    if (!context->has_messagesecret()) context->set_messagesecret(MustRandom(32));
  }
  if (botMode && !message.messagecontextinfo().has_botmetadata()) {
    message.mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(std::string(DefaultBotPersona));
  }

  nodeExtras extras;
  const OXE2E::Message* msg = &message;
  OXE2E::Message invocation;
  if (!req.BotJID.Server.empty()) {
    // Only the extended text goes to an inline bot.
    auto* invoked = invocation.mutable_botinvokemessage()->mutable_message();
    if (message.has_extendedtextmessage()) *invoked->mutable_extendedtextmessage() = message.extendedtextmessage();
    *invoked->mutable_messagecontextinfo()->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
    *invocation.mutable_messagecontextinfo() = message.messagecontextinfo();
    msg = &invocation;

    OXE2E::Message forBot;
    *forBot.mutable_botinvokemessage() = invocation.botinvokemessage();
    auto* botContext = forBot.mutable_messagecontextinfo();
    *botContext->mutable_botmetadata() = message.messagecontextinfo().botmetadata();
    botContext->set_botmessagesecret(
        util::hkdfutil::SHA256(message.messagecontextinfo().messagesecret(), std::nullopt, "Bot Message", 32));
    auto marshalled = marshalMessage(req.BotJID, &forBot);
    if (!marshalled) return failed(marshalled.error());
    auto encrypted = encryptMessageForDevices(ctx, {req.BotJID}, req.ID, marshalled->plaintext, nullptr, {});
    if (!encrypted) return failed(encrypted.error());
    extras.botNode = Node{"bot", {}, std::move(encrypted->first)};
  }

  // Resolve the recipient and the address the message goes out from.
  auto start = std::chrono::steady_clock::now();
  std::vector<JID> participants;
  if (to.Server == types::GroupServer) {
    auto group = getCachedGroupData(ctx, to);
    if (!group) return failed(Error::Wrap(group.error(), "failed to get group members: %w"));
    if ((*group)->AddressingMode == "lid") {
      ownID = Store->LID();
      extras.addressingMode = "lid";
    } else if ((*group)->CommunityAnnouncementGroup && req.MetaInfo) {
      ownID = Store->LID();
      extras.addressingMode = "pn";
    }
    participants = (*group)->Members;
    resp.Timings.ParticipantLookup = Since(start);
  } else if (to.Server == types::BroadcastServer) {
    auto members = getBroadcastListParticipants(ctx, to);
    if (!members) return failed(Error::Wrap(members.error(), "failed to get broadcast list members: %w"));
    participants = std::move(*members);
    resp.Timings.ParticipantLookup = Since(start);
  } else if (to.Server == types::HiddenUserServer) {
    ownID = Store->LID();
    auto pn = Store->LIDs()->GetPNForLID(ctx, to);
    if (!pn) {
      Log->Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error().Text());
    } else {
      extras.recipientPN = *pn;
    }
  } else if (to.Server == types::DefaultUserServer && !req.Peer) {
    auto lid = Store->LIDs()->GetLIDForPN(ctx, to);
    if (!lid) {
      return failed(Error::Wrap(lid.error(), "failed to get LID for PN " + formatLiteral(to.String()) + ": %w"));
    }
    if (lid->IsEmpty()) {
      Log->Debugf("LID for {} not found, fetching user info", to.String());
      auto info = GetUserInfo(ctx, {to});
      if (!info) {
        return failed(Error::Wrap(info.error(),
                                  "failed to get user info for " + formatLiteral(to.String()) + " to fill LID cache: %w"));
      }
      if (auto it = info->find(to); it != info->end()) *lid = it->second.LID;
      if (lid->IsEmpty()) return failed(Error("no LID found for " + to.String() + " from server"));
    }
    resp.Timings.LIDLookup = Since(start);
    Log->Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(), lid->String());
    extras.recipientPN = to;
    to = *lid;
    ownID = Store->LID();
  }
  if (req.MetaInfo) extras.metaNode = sendMetaNode(*req.MetaInfo);
  if (!req.ExtraNodes.empty()) extras.extraChildren = &req.ExtraNodes;
  resp.Sender = ownID;
  resp.Recipient = to;

  const auto lockStart = std::chrono::steady_clock::now();
  std::lock_guard sendLock(messageSendLock);
  resp.Timings.LockWait = Since(lockStart);

  if (!req.Peer) {
    if (auto st = addRecentMessage(ctx, to, req.ID, std::make_shared<const OXE2E::Message>(*msg)); !st) {
      return failed(st.error());
    }
  }
  if (msg->messagecontextinfo().has_messagesecret()) {
    auto st = Store->MsgSecrets()->PutMessageSecret(ctx, to, ownID, req.ID, msg->messagecontextinfo().messagesecret());
    if (!st) {
      Log->Warnf("Failed to store message secret key for outgoing message {}: {}", req.ID, st.error().Text());
    } else {
      Log->Debugf("Stored message secret key for outgoing message {}", req.ID);
    }
  }

  auto waiter = waitResponse(req.ID);
  Result<sentMessageNode> sent = Fail("unset");
  if (to.Server == types::GroupServer || to.Server == types::BroadcastServer) {
    sent = sendGroup(ctx, ownID, to, participants, req.ID, *msg, resp.Timings, extras);
  } else if (to.Server == types::NewsletterServer) {
    auto data = sendNewsletter(ctx, to, req.ID, *msg, req.MediaID, resp.Timings);
    if (data) {
      sent = sentMessageNode{"", std::move(*data)};
    } else {
      sent = Fail(data.error());
    }
  } else if (isUserSendServer(to.Server)) {
    if (req.Peer) {
      auto data = sendPeerMessage(ctx, to, req.ID, *msg, resp.Timings);
      if (data) {
        sent = sentMessageNode{"", std::move(*data)};
      } else {
        sent = Fail(data.error());
      }
    } else {
      sent = sendDM(ctx, ownID, to, req.ID, *msg, resp.Timings, extras);
    }
  } else {
    sent = Fail(Error::Wrap(ErrUnknownServer, "%w " + formatLiteral(to.Server)));
  }
  const bool userDevices = isUserSendServer(to.Server);
  return finishSend(ctx, to, req.ID, waiter, std::move(sent), req.Timeout, std::move(resp), userDevices);
}

}  // namespace kolvanic
