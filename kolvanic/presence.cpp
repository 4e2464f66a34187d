// Online status and typing state over the encrypted transport: the own
// availability (which also switches the kind of delivery receipts), presence
// subscriptions with the contact's privacy token, typing states, and the
// incoming presence and chat-state nodes.
#include "kolvanic/internal/client_impl.h"

namespace kolvanic {

using binary::Node;
using types::JID;

const platform::Error ErrNoPushName = platform::Error::Sentinel("can't send presence without PushName set");
const platform::Error ErrNoPrivacyToken = platform::Error::Sentinel("no privacy token stored");

platform::Status internal::ClientImpl::SendPresence(const platform::Context& ctx, std::string_view state) {
  const bool zedadorad = opts()->ZedadoradConfig.has_value();
  const std::string pushName = Store ? Store->PushName : std::string();
  if (!zedadorad && pushName.empty()) return platform::Fail(ErrNoPushName);
  if (state == "available") {
    go("unified session", [this] { sendUnifiedSession(); });
    uint32_t inactive = 0;
    sendActiveReceipts.compare_exchange_strong(inactive, 1);
  } else {
    uint32_t active = 1;
    sendActiveReceipts.compare_exchange_strong(active, 0);
  }
  Node n{"presence", {{"type", std::string(state)}}, {}};
  if (!zedadorad) n.Attrs["name"] = pushName;
  return sendNode(ctx, n);
}

platform::Status internal::ClientImpl::SubscribePresence(const platform::Context& ctx, const JID& jid) {
  auto token = tokens_.Ensure(ctx, jid);
  if (!token) return platform::Fail(platform::Error::Wrap(token.error(), "failed to get privacy token: %w"));
  Node n{"presence", {{"type", std::string("subscribe")}, {"to", jid}}, {}};
  if (*token) {
    n.Content = std::vector<Node>{Node{"tctoken", {}, binary::Bytes{**token}}};
  } else if (opts()->ErrorOnSubscribePresenceWithoutToken) {
    return platform::Fail(platform::Error::Wrap(ErrNoPrivacyToken, "%w for " + jid.ToNonAD().String()));
  } else {
    Log->Debugf("Trying to subscribe to presence of {} without privacy token", jid.String());
  }
  return sendNode(ctx, n);
}

platform::Status internal::ClientImpl::SendChatPresence(const platform::Context& ctx, const JID& jid, std::string_view state,
                                          std::string_view media) {
  Node child{std::string(state), {}, {}};
  if (state == "composing" && !media.empty()) child.Attrs["media"] = std::string(media);
  return sendNode(ctx, Node{"chatstate", {{"to", jid}}, std::vector<Node>{std::move(child)}});
}

void internal::ClientImpl::handlePresence(const platform::Context&, const Node& node) {
  auto ag = node.AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    Log->Debugf("Unrecognized presence type '{}' in presence event from {}", type, evt.From.String());
  }
  const std::string last = ag.OptionalString("last");
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  if (!ag.OK()) {
    Log->Warnf("Error parsing presence event: {}", ag.Error().value_or(platform::Error("unreadable")).Text());
    return;
  }
  dispatchEvent(events::Event{std::move(evt)});
}

void internal::ClientImpl::handleChatState(const platform::Context&, const Node& node) {
  auto [source, err] = parseMessageSource(node, true);
  if (err) {
    Log->Warnf("Failed to parse chat state update: {}", err->Text());
    return;
  }
  const auto children = node.GetChildren();
  if (children.size() != 1) {
    Log->Warnf("Failed to parse chat state update: unexpected number of children in element ({})", children.size());
    return;
  }
  const Node& child = children.front();
  if (child.Tag != "composing" && child.Tag != "paused") Log->Warnf("Unrecognized chat presence state {}", child.Tag);
  events::ChatPresence evt;
  evt.MessageSource = std::move(source);
  evt.State = child.Tag;
  evt.Media = child.AttrGetter().OptionalString("media");
  dispatchEvent(events::Event{std::move(evt)});
}

}  // namespace kolvanic
