/*
 * Forwards each public operation to the one implementation object the client owns. Connection
 * control, hooks and event handlers go straight to that object, while sending, receipts, presence,
 * media, lookups and app state go to the part of it that handles them. The client keeps no state
 * of its own beyond the device, logger and background context it exposes, so results and errors
 * come back unchanged.
 */
#include "kolvanic/client.h"

#include "kolvanic/internal/client_impl.h"

namespace kolvanic {

// Members are initialised in the order the class declares them, not the order written here. Store,
// Log and BackgroundEventCtx are read through impl, so impl_ must stay declared after them: moved
// up, it would empty the pointer before they are read.
Client::Client(std::unique_ptr<internal::ClientImpl> impl)
    : Store(impl->Store), Log(impl->Log), BackgroundEventCtx(impl->BackgroundEventCtx), impl_(std::move(impl)) {}

// Defined here because client.h only forward-declares ClientImpl, and the unique_ptr needs the
// complete type to delete it. Since impl_ is declared last it is destroyed first, while Store, Log
// and the context still exist.
Client::~Client() = default;

std::unique_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> device, util::log::LoggerPtr log,
                                          Options options) {
  auto impl = std::make_unique<internal::ClientImpl>(std::move(device), std::move(log), std::move(options));
  // Uses new directly because make_unique cannot reach the private constructor.
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Options Client::options() const { return impl_->options(); }

// The callables of this and the following setters are taken by value and moved on, so the
// implementation receives the caller's function without a further copy here.
void Client::SetClientPayload(PayloadSource source) { impl_->SetClientPayload(std::move(source)); }
void Client::SetRefreshCAT(std::function<platform::Status(const platform::Context&)> refresh) {
  impl_->SetRefreshCAT(std::move(refresh));
}
void Client::SetAutoReconnectHook(std::function<bool(const platform::Error&)> hook) {
  impl_->SetAutoReconnectHook(std::move(hook));
}
void Client::SetPreRetryCallback(PreRetryHook hook) { impl_->SetPreRetryCallback(std::move(hook)); }
void Client::SetGetMessageForRetry(MessageForRetryHook hook) { impl_->SetGetMessageForRetry(std::move(hook)); }
void Client::SetPrePairCallback(PrePairHook hook) { impl_->SetPrePairCallback(std::move(hook)); }
void Client::SetMediaHTTP(MediaHTTPClient client) { impl_->SetMediaHTTP(std::move(client)); }
uint32_t Client::AddEventHandler(EventHandler handler) { return impl_->AddEventHandler(std::move(handler)); }
// Unlike AddEventHandler, this takes a handler that reports whether it succeeded. Both return the
// ID the implementation assigned.
uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  return impl_->AddEventHandlerWithSuccessStatus(std::move(handler));
}
void Client::SetEventBatchWrapper(EventBatchWrapper wrapper) { impl_->SetEventBatchWrapper(std::move(wrapper)); }

platform::Status Client::Connect() { return impl_->Connect(); }
platform::Status Client::ConnectContext(const platform::Context& ctx) { return impl_->ConnectContext(ctx); }
void Client::Disconnect() { impl_->Disconnect(); }
bool Client::WaitForConnection(std::chrono::nanoseconds timeout) { return impl_->WaitForConnection(timeout); }
bool Client::IsConnected() const { return impl_->IsConnected(); }
bool Client::IsLoggedIn() const { return impl_->IsLoggedIn(); }

// The address is taken by value and moved on, while the message is a mutable reference because the
// send writes into the caller's object. Check the error even when the result is filled, as both
// halves of the pair can be set.
std::pair<SendResult, std::optional<platform::Error>> Client::SendMessage(const platform::Context& ctx, types::JID to,
                                                                          OXE2E::Message& message,
                                                                          const std::vector<SendExtraParams>& extra) {
  return impl_->Sender().SendMessage(ctx, std::move(to), message, extra);
}
// The message is const here; the metadata pointer is what the send may change, so it has to stay
// valid for the whole call.
std::pair<SendResult, std::optional<platform::Error>> Client::SendDVMessage(
    const platform::Context& ctx, const types::JID& to, const proto::bastion::RealMessageApplicationSub& message,
    OXMsgApplication::MessageApplication_Metadata* metadata, const std::vector<SendExtraParams>& extra) {
  return impl_->Sender().SendDVMessage(ctx, to, message, metadata, extra);
}
std::pair<SendResult, std::optional<platform::Error>> Client::SendPeerMessage(const platform::Context& ctx,
                                                                              const OXE2E::Message& message) {
  return impl_->Sender().SendPeerMessage(ctx, message);
}
std::string Client::GenerateMessageID() { return impl_->Sender().GenerateMessageID(); }
platform::Status Client::MarkRead(const platform::Context& ctx, const std::vector<std::string>& messageIDs,
                                  types::Time timestamp, const types::JID& chat, const types::JID& sender,
                                  std::initializer_list<types::ReceiptType> receiptTypes) {
  // The list of types borrows an array that lives only until the caller's full expression ends, so
  // it is passed along within the call.
  return impl_->ReceiptsOf().MarkRead(ctx, messageIDs, timestamp, chat, sender, receiptTypes);
}
platform::Status Client::SendPresence(const platform::Context& ctx, std::string_view state) {
  return impl_->Presences().Send(ctx, state);
}
platform::Status Client::SubscribePresence(const platform::Context& ctx, const types::JID& jid) {
  return impl_->Presences().Subscribe(ctx, jid);
}
platform::Status Client::SendChatPresence(const platform::Context& ctx, const types::JID& jid, std::string_view state,
                                          std::string_view media) {
  // The public name says presence, but the call ends in SendChatState, apart from the account-wide
  // Send above.
  return impl_->Presences().SendChatState(ctx, jid, state, media);
}
platform::Status Client::SetPassive(const platform::Context& ctx, bool passive) {
  return impl_->SetPassive(ctx, passive);
}

platform::Result<std::string> Client::Download(const platform::Context& ctx, const DownloadableMessage& message) {
  return impl_->Media().Download(ctx, message);
}
// The plaintext is a view, so the caller must keep the file's bytes alive and unchanged until this
// returns.
platform::Result<UploadResponse> Client::Upload(const platform::Context& ctx, std::string_view plaintext,
                                                const MediaType& mediaType) {
  return impl_->Media().Upload(ctx, plaintext, mediaType);
}
platform::Status Client::DeleteMedia(const platform::Context& ctx, const MediaType& mediaType,
                                     std::string_view directPath, std::string_view handle,
                                     std::string_view encFileHash) {
  return impl_->Media().DeleteMedia(ctx, mediaType, directPath, handle, encFileHash);
}

// This lookup goes to Users(), while the device lists below come from Devices().
platform::Result<std::map<types::JID, types::UserInfo>> Client::GetUserInfo(const platform::Context& ctx,
                                                                          const std::vector<types::JID>& users) {
  return impl_->Users().GetUserInfo(ctx, users);
}
platform::Result<std::vector<types::JID>> Client::GetUserDevices(const platform::Context& ctx,
                                                                 const std::vector<types::JID>& users) {
  return impl_->Devices().GetUserDevices(ctx, users);
}
// Returns plain settings instead of a Result, so a caller cannot tell a failed fetch from empty
// settings.
types::PrivacySettings Client::GetPrivacySettings(const platform::Context& ctx) {
  return impl_->Privacy().Get(ctx);
}
platform::Result<std::vector<types::StatusPrivacy>> Client::GetStatusPrivacy(const platform::Context& ctx) {
  return impl_->Broadcasts().GetStatusPrivacy(ctx);
}
// Both flags are passed through as given; the collection is chosen by name alone.
platform::Status Client::FetchAppState(const platform::Context& ctx, const std::string& name, bool fullSync,
                                       bool onlyIfNotSynced) {
  return impl_->AppState().Fetch(ctx, name, fullSync, onlyIfNotSynced);
}

}  // namespace kolvanic
