/*
 * Builds the client's shared state and hands its parts what they need. The constructor fills a
 * table from node tag to member function. Options and hooks sit in one Settings object that
 * changeSettings replaces as a whole, and the methods ending in Settings cut out of it the values
 * that one part takes. The remaining methods register and dispatch events through events_, build
 * the prekey part on first use and store pairs of LID and phone-number addresses.
 */
#include "kolvanic/internal/client_impl.h"

#include <exception>

#include "kolvanic/appstate/processor.h"
#include "kolvanic/proto/oxE2E/OXE2E.pb.h"
#include "platform/base/stack.h"
#include "platform/http/plain_client.h"

namespace kolvanic {

// A null log becomes a no-op logger, so later code can dereference Log. The default MediaHTTP hook
// captures the plain client by shared pointer, which keeps it alive as long as a copy of the hook
// exists.
internal::ClientImpl::ClientImpl(std::shared_ptr<store::Device> device, util::log::LoggerPtr log, Options options)
    : Store(std::move(device)),
      Log(log ? std::move(log) : util::log::Noop()),
      nodeHandlers_{
          {"success", &internal::ClientImpl::handleConnectSuccess},
          {"failure", &internal::ClientImpl::handleConnectFailure},
          {"stream:error", &internal::ClientImpl::handleStreamError},
          {"ib", &internal::ClientImpl::handleIB},
          {"notification", &internal::ClientImpl::handleNotification},
          {"message", &internal::ClientImpl::handleEncryptedMessage},
          {"appdata", &internal::ClientImpl::handleEncryptedMessage},
          {"status", &internal::ClientImpl::handleUnencryptedMessage},
          {"presence", &internal::ClientImpl::handlePresence},
          {"chatstate", &internal::ClientImpl::handleChatState},
          {"call", &internal::ClientImpl::handleCallEvent},
          {"receipt", &internal::ClientImpl::handleReceipt},
          {"iq", &internal::ClientImpl::handleIQ},
      },
      life_(platform::WithCancel(platform::Background())) {
  BackgroundEventCtx = life_;
  auto plain = std::make_shared<platform::http::PlainClient>();
  auto settings = std::make_shared<Settings>();
  settings->options = std::move(options);
  settings->hooks.MediaHTTP = [plain](const platform::Context& ctx, const platform::http::Request& req) {
    return plain->Do(ctx, req);
  };
  settings_ = std::move(settings);
  recvLog_ = Log->Sub("Recv");
  sendLog_ = Log->Sub("Send");
}

// Takes the settings once, so that options and hook belong to the same state. A ZedadoradConfig's
// UserAgent wins over the plain one: with "A" in the options and "B" in the config the result
// holds "B" and true.
internal::MediaTransfer::Settings internal::ClientImpl::mediaSettings() const {
  const auto s = settings();
  const Options& o = s->options;
  return {o.DefaultOrigin, o.ZedadoradConfig ? o.ZedadoradConfig->UserAgent : o.UserAgent,
          o.ZedadoradConfig.has_value(), o.Handshake.Clock, s->hooks.MediaHTTP};
}

// Values match fields by position. The first two are both bool, so exchanging them would still
// compile.
internal::AppStateSync::Settings internal::ClientImpl::appStateSettings() const {
  const auto o = opts();
  return {o->EmitAppStateEventsOnFullSync, o->AppStateDebugLogs, o->Handshake.Clock};
}

internal::DeviceEncryption::Settings internal::ClientImpl::encryptionSettings() const {
  const auto o = opts();
  return {o->AutoTrustIdentity, o->ZedadoradConfig.has_value()};
}

internal::MessageSender::Settings internal::ClientImpl::senderSettings() const {
  const auto o = opts();
  return {o->SendReportingTokens, o->ZedadoradConfig.has_value(), o->Handshake.Clock};
}

internal::RetryHandler::Settings internal::ClientImpl::retrySettings() const {
  const auto s = settings();
  return {s->options.UseRetryMessageStore, s->options.Handshake.Clock, s->hooks.PreRetry, s->hooks.MessageForRetry};
}

internal::KeepAlive::Settings internal::ClientImpl::keepAliveSettings() const {
  const auto o = opts();
  return {o->EnableAutoReconnect, o->Handshake.Clock};
}

internal::Pairing::Settings internal::ClientImpl::pairingSettings() const {
  const auto s = settings();
  return {s->options.QRClientType, s->options.QRLinkHost, s->options.Handshake.Clock, s->hooks.PrePair};
}

internal::RetryRequests::Settings internal::ClientImpl::retryRequestSettings() const {
  const auto o = opts();
  return {o->ZedadoradConfig.has_value(), o->SynchronousAck, o->AutomaticMessageRerequestFromPhone, o->Handshake.Clock};
}

// Passes back only the error half of SendPeerMessage's result; an empty optional means that it
// reported none.
std::optional<platform::Error> internal::ClientImpl::askOwnDevicesForMessage(const platform::Context& ctx,
                                                                            const types::MessageInfo& info) {
  return sender_.SendPeerMessage(ctx, sender_.BuildUnavailableMessageRequest(info.Chat, info.Sender, info.ID)).second;
}

// Edits a copy and then swaps the pointer, so a holder of the earlier object keeps a consistent
// view. The lock spans copy and swap; otherwise two setters at once could start from the same
// object and one change would be lost. If change throws, settings_ stays as it was. change must
// not call a setter itself, since the outer swap would overwrite the inner one even if the lock
// let it through.
void internal::ClientImpl::changeSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settingsMu_);
  auto next = std::make_shared<Settings>(*settings_);
  change(*next);
  settings_ = std::move(next);
}

void internal::ClientImpl::SetClientPayload(PayloadSource source) {
  changeSettings([&](Settings& s) { s.hooks.ClientPayload = source; });
}
void internal::ClientImpl::SetRefreshCAT(std::function<platform::Status(const platform::Context&)> refresh) {
  changeSettings([&](Settings& s) { s.hooks.RefreshCAT = refresh; });
}
void internal::ClientImpl::SetAutoReconnectHook(std::function<bool(const platform::Error&)> hook) {
  changeSettings([&](Settings& s) { s.hooks.AutoReconnect = hook; });
}
void internal::ClientImpl::SetPreRetryCallback(PreRetryHook hook) {
  changeSettings([&](Settings& s) { s.hooks.PreRetry = hook; });
}
void internal::ClientImpl::SetGetMessageForRetry(MessageForRetryHook hook) {
  changeSettings([&](Settings& s) { s.hooks.MessageForRetry = hook; });
}
void internal::ClientImpl::SetPrePairCallback(PrePairHook hook) {
  changeSettings([&](Settings& s) { s.hooks.PrePair = hook; });
}
void internal::ClientImpl::SetMediaHTTP(MediaHTTPClient client) {
  changeSettings([&](Settings& s) { s.hooks.MediaHTTP = client; });
}

// The first caller builds the object while others wait; a build that throws is tried again by the
// next call. The clock is the one in force at that first call. The send function captures this, so
// it must not run once the client is gone.
signal::PreKeys& internal::ClientImpl::preKeys() {
  std::call_once(preKeysOnce_, [this] {
    auto send = [this](const platform::Context& ctx, const signal::PreKeyQuery& q) {
      IQRequest iq;
      iq.Namespace = q.Namespace;
      iq.Type = q.Type;
      iq.To = q.To;
      iq.Content = q.Content;
      return iq_.Send(ctx, std::move(iq));
    };
    preKeys_ = std::make_unique<signal::PreKeys>(Store, std::move(send), Log, clock());
  });
  return *preKeys_;
}

// A plain handler has no result to report, so the wrapper answers true, which counts as success.
uint32_t internal::ClientImpl::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([handler = std::move(handler)](const events::Event& e) {
    handler(e);
    return true;
  });
}

uint32_t internal::ClientImpl::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  return events_.Add(std::move(handler));
}

void internal::ClientImpl::SetEventBatchWrapper(EventBatchWrapper wrapper) {
  events_.SetBatchWrapper(std::move(wrapper));
}

bool internal::ClientImpl::dispatchEvent(const events::Event& event) { return events_.Dispatch(event); }

// Takes the addresses in either order and sorts them by server: LID 9 with number 5, or number 5
// with LID 9, both store LID 9 for number 5. Other combinations are dropped without a log line.
void internal::ClientImpl::StoreLIDPNMapping(const platform::Context& ctx, const types::JID& first, const types::JID& second) {
  types::JID lid;
  types::JID pn;
  if (first.Server == types::HiddenUserServer && second.Server == types::DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::DefaultUserServer && second.Server == types::HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  // Without a store or a LID table there is nothing to save to. A failed save is only logged, as
  // the method returns nothing.
  auto lids = Store ? Store->LIDs() : nullptr;
  if (!lids) return;
  if (auto st = lids->PutLIDMapping(ctx, lid, pn); !st) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(), pn.String(), st.error().Text());
  }
}

}  // namespace kolvanic
