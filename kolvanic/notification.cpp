// The dispatcher of the server's "notification" stanzas: routes each by its
// type to its handler and acknowledges it exactly once. Group changes are
// handled here; the pairing-secret refresh goes to the pairing.
#include <map>

#include "kolvanic/internal/client_impl.h"
#include "kolvanic/internals.h"

namespace kolvanic {

using binary::Node;

namespace {

// Runs the ack step once when the dispatcher returns, however it returns.
class AckOnReturn {
 public:
  explicit AckOnReturn(std::function<void(const bool*)> step) : step_(std::move(step)) {}
  // A copy would run the step a second time when destroyed, and the stanza would be acknowledged
  // twice.
  AckOnReturn(const AckOnReturn&) = delete;
  AckOnReturn& operator=(const AckOnReturn&) = delete;
  // Passes the address of the flag, so the step sees what the dispatcher last set; true makes it
  // withhold the ack.
  ~AckOnReturn() { step_(&handlingFailed); }
  bool handlingFailed = false;

 private:
  std::function<void(const bool*)> step_;
};

}  // namespace

// A plain function pointer cannot capture, so the client comes in as an argument; that lets a
// single static table serve all client instances.
struct internal::ClientImpl::NotificationRoute {
  void (*handler)(internal::ClientImpl&, const platform::Context&, const Node&);
  bool ownTask;  // started on a task of its own; the ack does not wait for it
};

namespace {

// A route to a node handler of the client.
template <void (internal::ClientImpl::*Handler)(const platform::Context&, const Node&)>
void toClient(internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
  (c.*Handler)(ctx, node);
}

}  // namespace

// Types compared exactly: a near-miss spelling is an unknown type.
const std::map<std::string, internal::ClientImpl::NotificationRoute, std::less<>>& internal::ClientImpl::notificationRoutes() {
  // Built on the first call and constant from then on, so lookups from several threads need no
  // lock.
  static const std::map<std::string, NotificationRoute, std::less<>> routes{
      {"encrypt", {&toClient<&internal::ClientImpl::handleEncryptNotification>, true}},
      {"devices",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.devices_.HandleDeviceNotification(ctx, node);
        },
        false}},
      {"dvid:devices",
       {[](internal::ClientImpl& c, const platform::Context&, const Node& node) {
          c.devices_.HandleDVDeviceNotification(node);
        },
        false}},
      {"account_sync",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.notifications_.HandleAccountSync(ctx, node);
        },
        true}},
      {"picture",
       {[](internal::ClientImpl& c, const platform::Context&, const Node& node) {
          c.notifications_.HandlePicture(node);
        },
        false}},
      {"privacy_token",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.notifications_.HandlePrivacyToken(ctx, node);
        },
        false}},
      {"status",
       {[](internal::ClientImpl& c, const platform::Context&, const Node& node) {
          c.notifications_.HandleStatus(node);
        },
        false}},
      {"newsletter",
       {[](internal::ClientImpl& c, const platform::Context&, const Node& node) {
          c.notifications_.HandleNewsletter(node);
        },
        false}},
      {"mex",
       {[](internal::ClientImpl& c, const platform::Context&, const Node& node) { c.notifications_.HandleMex(node); },
        false}},
      {"server_sync",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.notifications_.HandleAppState(ctx, node);
        },
        true}},
      {"mediaretry", {&toClient<&internal::ClientImpl::handleMediaRetryNotification>, false}},
      {"link_code_companion_reg",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.pairing_.TryHandleCodePairNotification(ctx, node);
        },
        true}},
      {"passkey_prologue_request",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.pairing_.HandlePasskeyNotification(ctx, node);
        },
        false}},
      {"crsc_continuation",
       {[](internal::ClientImpl& c, const platform::Context& ctx, const Node& node) {
          c.pairing_.TryHandlePasskeyContinuationNotification(ctx, node);
        },
        true}},
  };
  return routes;
}

// A sender that is absent or held as text counts as foreign. The type check must stay ahead of
// std::get, which throws when another alternative is held.
bool fromServer(const Node& node) {
  auto from = node.Attrs.find("from");
  return from != node.Attrs.end() && std::holds_alternative<types::JID>(from->second) &&
         std::get<types::JID>(from->second) == types::ServiceJID;
}

std::string senderText(const Node& node) {
  auto from = node.Attrs.find("from");
  return from == node.Attrs.end() ? std::string() : binary::ValueText(from->second);
}

// Looks the type up in the table first, then tries the two types handled here. Whatever is left is
// logged and still acknowledged, because the ack hangs on the return and not on a handler.
void internal::ClientImpl::handleNotification(const platform::Context& ctx, const Node& node) {
  // Must be created before the first return, or a notification without a type would go
  // unacknowledged.
  AckOnReturn ack(answers_.Deferred(ctx, node));
  auto ag = node.AttrGetter();
  auto [type, ok] = ag.GetString("type", true);
  if (!ok) return;
  const auto& routes = notificationRoutes();
  if (auto it = routes.find(type); it != routes.end()) {
    const auto handler = it->second.handler;
    if (it->second.ownTask) {
      // The node and the context are copied into the task, since it can outlive this call and the
      // references passed in. The ack goes out as this function returns, without learning how the
      // handler ended.
      go("notification " + type, [this, handler, ctx, node] { handler(*this, ctx, node); });
    } else {
      // Runs to its end before the ack object is destroyed, so the ack follows the handling.
      handler(*this, ctx, node);
    }
    return;
  }
  if (type == "w:gp2") {
    // A change that does not parse gives no event and leaves the flag false, so it is
    // acknowledged. When an event handler reports failure the flag turns true and the ack is
    // withheld.
    if (auto event = groups_.HandleNotification(ctx, node)) ack.handlingFailed = dispatchEvent(*event);
    return;
  }
  if (type == "companion_reg_refresh") {
    // Rotating replaces the pairing secret, so no other sender may trigger it.
    if (!fromServer(node)) {
      Log->Warnf("Ignoring companion reg refresh notification from non-server JID {}", senderText(node));
      return;
    }
    const bool refresh = node.GetOptionalChildByTag("companion_reg_refresh").second;
    const bool rotateQR = node.GetOptionalChildByTag("pair-device-rotate-qr").second;
    // Either child is enough, and one call covers both: a notification with the two of them
    // rotates the secret once.
    if (refresh || rotateQR) {
      pairing_.RotateADVSecret(ctx);
    } else {
      Log->Debugf("Unrecognized companion reg refresh notification: {}", node.String());
    }
    return;
  }
  Log->Debugf("Unhandled notification with type {}", type);
}

}  // namespace kolvanic
