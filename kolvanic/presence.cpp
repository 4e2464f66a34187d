// Online status and typing state over the encrypted transport: the own
// availability, presence subscriptions with the contact's privacy token,
// typing states, and the incoming presence and chat-state nodes.
#include "kolvanic/presence.h"

#include <string>
#include <vector>

namespace kolvanic {

using binary::Node;
using types::JID;

// Builds the outgoing presence and chat-state nodes and turns incoming ones into events, reaching
// the connection, the tokens and the event handlers through the functions given to the
// constructor. The outgoing methods return the status of the send to their caller. The incoming
// handlers have no caller to tell, so they log a warning and drop a node they can't parse.
const platform::Error ErrNoPushName = platform::Error::Sentinel("can't send presence without PushName set");
const platform::Error ErrNoPrivacyToken = platform::Error::Sentinel("no privacy token stored");

platform::Status internal::Presence::Send(const platform::Context& ctx, std::string_view state) {
  const bool zedadorad = settings_().Zedadorad;
  const std::string pushName = device_ ? device_->PushName : std::string();
  if (!zedadorad && pushName.empty()) return platform::Fail(ErrNoPushName);
  // Comes after the push name check, so a refused call leaves the availability as it was. It also
  // comes before the send, so the availability has changed even if sending then fails.
  availability_(state == "available");
  Node n{"presence", {{"type", std::string(state)}}, {}};
  if (!zedadorad) n.Attrs["name"] = pushName;
  return send_(ctx, n);
}

platform::Status internal::Presence::Subscribe(const platform::Context& ctx, const JID& jid) {
  auto token = token_(ctx, jid);
  if (!token) return platform::Fail(platform::Error::Wrap(token.error(), "failed to get privacy token: %w"));
  Node n{"presence", {{"type", std::string("subscribe")}, {"to", jid}}, {}};
  // The outer value is the lookup's result and the inner one the optional token: no token is a
  // normal case, while a failed lookup has already returned above.
  if (*token) {
    n.Content = std::vector<Node>{Node{"tctoken", {}, binary::Bytes{**token}}};
  } else if (settings_().ErrorOnSubscribeWithoutToken) {
    return platform::Fail(platform::Error::Wrap(ErrNoPrivacyToken, "%w for " + jid.ToNonAD().String()));
  } else {
    log_->Debugf("Trying to subscribe to presence of {} without privacy token", jid.String());
  }
  return send_(ctx, n);
}

platform::Status internal::Presence::SendChatState(const platform::Context& ctx, const JID& jid,
                                                   std::string_view state, std::string_view media) {
  Node child{std::string(state), {}, {}};
  if (state == "composing" && !media.empty()) child.Attrs["media"] = std::string(media);
  return send_(ctx, Node{"chatstate", {{"to", jid}}, std::vector<Node>{std::move(child)}});
}

void internal::Presence::HandlePresence(const Node& node) {
  auto ag = node.AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    log_->Debugf("Unrecognized presence type '{}' in presence event from {}", type, evt.From.String());
  }
  const std::string last = ag.OptionalString("last");
  // "deny" is skipped because reading it as a time would put the getter into error and lose the
  // whole event. LastSeen then keeps its default.
  if (!last.empty() && last != "deny") evt.LastSeen = ag.UnixTime("last");
  // The getter collects errors from all the reads above, so one check at the end covers a bad
  // "from" as well as a bad "last".
  if (!ag.OK()) {
    log_->Warnf("Error parsing presence event: {}", ag.Error().value_or(platform::Error("unreadable")).Text());
    return;
  }
  dispatch_(events::Event{std::move(evt)});
}

void internal::Presence::HandleChatState(const Node& node) {
  auto [source, err] = source_(node);
  if (err) {
    log_->Warnf("Failed to parse chat state update: {}", err->Text());
    return;
  }
  const auto children = node.GetChildren();
  if (children.size() != 1) {
    log_->Warnf("Failed to parse chat state update: unexpected number of children in element ({})", children.size());
    return;
  }
  const Node& child = children.front();
  // An unknown state is only logged; the event still goes out with the tag as its state.
  if (child.Tag != "composing" && child.Tag != "paused") log_->Warnf("Unrecognized chat presence state {}", child.Tag);
  events::ChatPresence evt;
  evt.MessageSource = std::move(source);
  evt.State = child.Tag;
  evt.Media = child.AttrGetter().OptionalString("media");
  dispatch_(events::Event{std::move(evt)});
}

}  // namespace kolvanic
