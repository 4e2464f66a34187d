// The encrypted-chat device: loading the device an earlier run registered or
// registering a new one, having the protocol client make the encrypted
// transport's client for it, connecting it, replacing a device the service
// refused or logged out, and deleting it on logout.
#include "core/core.h"
#include "core/store.h"
#include "kolvanic/client.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "kolvanic/store/sqlstore/container.h"
#include "kolvanic/events/events.h"
#include "parlox/cookies/cookies.h"
#include "platform/base/strings.h"
#include "platform/base/visit.h"

namespace core {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace events = kolvanic::events;

namespace {

const platform::Error ErrNoEncryptedDevice = platform::Error::Sentinel("this client has no encrypted device");

// The address of the account's device numbered `device`.
kolvanic::types::JID deviceAddress(int64_t userID, uint16_t device) {
  return kolvanic::types::JID{std::to_string(userID), 0, device, 0, std::string(kolvanic::types::ZedadoradServer)};
}

// A stored media record as the transport downloads it.
class oxMediaRecord : public kolvanic::DownloadableMessage, public kolvanic::MediaTypeable {
 public:
  explicit oxMediaRecord(const oxMediaInfo& media) : m_(media) {}
  std::string GetDirectPath() const override { return m_.GetDirectPath(); }
  std::string GetFileEncSHA256() const override { return m_.GetFileEncSHA256(); }
  std::string GetFileSHA256() const override { return m_.GetFileSHA256(); }
  std::string GetMediaKey() const override { return m_.GetMediaKey(); }
  kolvanic::MediaType GetMediaType() const override { return m_.GetMediaType(); }

 private:
  const oxMediaInfo& m_;
};

// The core's view of a transport client.
class oxClient : public E2EEClient {
 public:
  explicit oxClient(std::shared_ptr<kolvanic::Client> c) : c_(std::move(c)) {}

  bool HasRegisteredDevice() const override {
    auto id = c_->Store ? c_->Store->ID() : std::nullopt;
    return id && !id->IsEmpty();
  }
  kolvanic::types::JID OwnAddress() const override {
    return c_->Store ? c_->Store->ID().value_or(kolvanic::types::JID{}) : kolvanic::types::JID{};
  }
  // The transport stamps a franking key into the metadata, so it gets a copy.
  Result<SendResult> SendDVMessage(const platform::Context& ctx, const kolvanic::types::JID& to,
                                   const OXConsumerApplication::ConsumerApplication& message,
                                   const OXMsgApplication::MessageApplication_Metadata* metadata,
                                   const SendExtraParams& extra) override {
    auto content = std::make_shared<const OXConsumerApplication::ConsumerApplication>(message);
    std::optional<OXMsgApplication::MessageApplication_Metadata> meta;
    if (metadata) meta = *metadata;
    kolvanic::SendExtraParams params;
    params.ID = extra.ID;
    auto [sent, err] = c_->SendDVMessage(ctx, to, content, meta ? &*meta : nullptr, {params});
    if (err) return Fail(*err);
    return SendResult{
        std::chrono::duration_cast<std::chrono::milliseconds>(sent.Timestamp.time_since_epoch()).count(), sent.ID};
  }
  Result<std::string> Download(const platform::Context& ctx, const oxMediaInfo& media) override {
    return c_->Download(ctx, oxMediaRecord(media));
  }
  Result<UploadResult> Upload(const platform::Context& ctx, std::string_view data,
                              const std::string& mediaType) override {
    auto up = c_->Upload(ctx, data, mediaType);
    if (!up) return Fail(up.error());
    return UploadResult{std::move(up->URL),       std::move(up->DirectPath),    std::move(up->Handle),
                        std::move(up->ObjectID),  std::move(up->MediaKey),      std::move(up->FileEncSHA256),
                        std::move(up->FileSHA256), up->FileLength};
  }
  // The core's typing call takes (state, media, chat); the transport's (chat, state, media).
  Status SendChatPresence(const platform::Context& ctx, std::string_view state, std::string_view media,
                          const kolvanic::types::JID& to) override {
    return c_->SendChatPresence(ctx, to, state, media);
  }
  Status SubscribePresence(const platform::Context& ctx, const kolvanic::types::JID& user) override {
    return c_->SubscribePresence(ctx, user);
  }
  Status SendPresence(const platform::Context& ctx, std::string_view state) override {
    return c_->SendPresence(ctx, state);
  }
  Status MarkRead(const platform::Context& ctx, const std::vector<std::string>& ids,
                  std::chrono::system_clock::time_point readAt, const kolvanic::types::JID& chat,
                  const kolvanic::types::JID& sender) override {
    return c_->MarkRead(ctx, ids, readAt, chat, sender);
  }
  void Disconnect() override { c_->Disconnect(); }
  Status DeleteDevice(const platform::Context& ctx) override {
    if (!c_->Store) return platform::Ok();
    return c_->Store->Delete(ctx);
  }

 private:
  const std::shared_ptr<kolvanic::Client> c_;
};

}  // namespace

std::shared_ptr<E2EEClient> WrapE2EEClient(std::shared_ptr<kolvanic::Client> client) {
  return std::make_shared<oxClient>(std::move(client));
}

void ProtocolClient::SetDevice(std::shared_ptr<kolvanic::store::Device>) {}
Status ProtocolClient::RegisterE2EE(const platform::Context&, int64_t) { return Fail(ErrNoEncryptedDevice); }
Result<std::shared_ptr<kolvanic::Client>> ProtocolClient::PrepareE2EEClient(const kolvanic::ClientOptions&) {
  return Fail(ErrNoEncryptedDevice);
}

std::shared_ptr<kolvanic::store::Device> Core::loadDevice(const platform::Context& ctx, int64_t userID) {
  const std::string text = store_->Get("ox_device_id");
  if (text.empty()) return nullptr;
  auto number = platform::DecimalInt(text);
  if (!number || *number < 0 || *number > UINT16_MAX) return nullptr;
  auto device = ox_->GetDevice(ctx, deviceAddress(userID, static_cast<uint16_t>(*number)));
  if (!device) {
    log_.Error("Failed to load E2EE device", {platform::log::Err(device.error())});
    return nullptr;
  }
  return *device;
}

void Core::connectE2EE(const platform::Context& ctx) {
  auto protocol = client();
  if (!protocol) return;
  auto cookies = currentCookies();
  if (!cookies) return;
  if (!ox_ || !store_) return;  // no key store: plain chats only
  const int64_t userID = cookies->GetUserID();

  auto device = loadDevice(ctx, userID);
  const bool fresh = !device;
  if (fresh) device = ox_->NewDevice();
  protocol->SetDevice(device);
  if (fresh) {
    if (auto st = protocol->RegisterE2EE(ctx, userID); !st) {
      log_.Error("Failed to register E2EE device", {platform::log::Err(st.error())});
      return;
    }
    if (auto st = device->Save(ctx); !st) {
      log_.Error("Failed to save E2EE device", {platform::log::Err(st.error())});
      return;
    }
    store_->Set("ox_device_id", std::to_string(device->ID().value_or(kolvanic::types::JID{}).Device));
  }

  kolvanic::Client::Options options;
  // Acks and receipts wait for the store: a message the core could not keep
  // is delivered again.
  options.SynchronousAck = true;
  // A delivered copy of a message whose write failed is then decrypted from
  // the plaintext kept for it (its keys are used up by the first decryption).
  options.EnableDecryptedEventBuffer = true;
  auto made = deps_.encryptedClients(ctx, protocol, options);
  if (!made || !*made) {
    log_.Error("Failed to prepare E2EE client",
               {platform::log::Err(made ? platform::Error("no client") : made.error())});
    return;
  }
  std::shared_ptr<kolvanic::Client> ox = std::move(*made);
  auto wrapped = WrapE2EEClient(ox);
  const E2EEClient* identity = wrapped.get();
  // A message that is not stored (or a core that is gone) is reported as not
  // handled: the transport then sends no acknowledgement and no receipt.
  ox->AddEventHandlerWithSuccessStatus([gate = gate_, identity](const events::Event& e) {
    bool handled = false;
    gate->With([&](Core& c) { handled = c.handleOXEvent(identity, e); });
    return handled;
  });
  // The messages the transport receives together are stored in one commit.
  ox->SetEventBatchWrapper([gate = gate_](const std::function<void()>& handle) {
    bool kept = false;
    gate->With([&](Core& c) { kept = c.storeE2EEBatch(handle); });
    return kept;
  });
  std::shared_ptr<E2EEClient> replaced;
  {
    std::lock_guard lock(mu_);
    if (cli_ != protocol) return;  // detached or replaced meanwhile: the prepared client is dropped
    replaced = std::exchange(e2ee_, wrapped);
  }
  // An overlapping start installed a client first; it would otherwise stay
  // connected with no one to stop it.
  if (replaced) replaced->Disconnect();
  if (auto st = ox->ConnectContext(ox->BackgroundEventCtx); !st) {
    log_.Error("Failed to connect E2EE client", {platform::log::Err(st.error())});
  }
}

void Core::resetE2EE(const E2EEClient* from) {
  std::shared_ptr<E2EEClient> old;
  {
    std::lock_guard lock(mu_);
    if (from && e2ee_.get() != from) return;  // a replaced client's late event
    old = std::move(e2ee_);
    e2ee_.reset();
  }
  // The rest runs on a task of the core: this may be the old client's own
  // event task, on which the client must not be disconnected or released.
  goBackground("encrypted device reset", [this, old = std::move(old)](const platform::Context& ctx) mutable {
    if (old) {
      old->Disconnect();
      if (old->HasRegisteredDevice()) platform::IgnoreError(old->DeleteDevice(ctx), "a new device replaces it");
      old.reset();
    }
    store_->Delete("ox_device_id");
    connectE2EE(ctx);
  });
}

bool Core::handleOXEvent(const E2EEClient* from, const events::Event& event) {
  bool handled = true;
  std::visit(
      platform::Overloaded{
          [&](const events::Connected&) {
            log_.Info("E2EE connected");
            // Announced from a task of its own: the exchange with the server
            // must not hold up the task that reports the connection.
            if (auto client = e2eeClient()) {
              goBackground("available presence", [client = std::move(client)](const platform::Context& ctx) {
                platform::IgnoreError(client->SendPresence(ctx, "available"), "the next connection announces it again");
              });
            }
          },
          [&](const events::Presence& p) {
            const int64_t lastSeen =
                p.LastSeen == events::Time{}
                    ? 0
                    : std::chrono::duration_cast<std::chrono::milliseconds>(p.LastSeen.time_since_epoch()).count();
            emitEvent("presence", apiPresenceEvent{p.From.User, !p.Unavailable, lastSeen});
          },
          [&](const events::ChatPresence& p) {
            emitEvent("typing",
                      apiTypingEvent{p.MessageSource.Chat.User, p.MessageSource.Sender.User, p.State == "composing"});
          },
          [&](const events::DVMessage& message) { handled = handleDVMessage(message); },
          [&](const events::Receipt& receipt) { handled = handleReceipt(receipt); },
          [&](const events::IdentityChange& change) { handled = handleIdentityChange(change); },
          [&](const events::ConnectFailure& failure) {
            log_.Warn("E2EE connect failure", {platform::log::Int("reason", failure.Reason.value),
                                               platform::log::Str("message", failure.Message)});
            if (failure.Reason.value == 415 || failure.Reason.value == 418) resetE2EE(from);
          },
          [&](const events::LoggedOut& out) {
            log_.Warn("E2EE device logged out, re-registering", {platform::log::Str("reason", out.Reason.String())});
            resetE2EE(from);
          },
          [&](const events::CATRefreshError& cat) {
            log_.Error("E2EE crypto auth token refresh failed", {platform::log::Err(cat.Error)});
          },
          // Kinds the core does not act on (yet); a new kind must be added
          // here or given a route of its own. Only the type is written: some
          // records carry secrets or message content.
          [&]<class E>
            requires platform::OneOf<E, events::Disconnected, events::StreamReplaced, events::TemporaryBan,
                                     events::ClientOutdated, events::StreamError, events::ManualLoginReconnect,
                                     events::KeepAliveTimeout, events::KeepAliveRestored, events::OfflineSyncPreview,
                                     events::OfflineSyncCompleted, events::QRScannedWithoutMultidevice,
                                     events::UndecryptableMessage, events::Message, events::PushName,
                                     events::BusinessName, events::PrivacySettings, events::Picture, events::UserAbout,
                                     events::Blocklist, events::JoinedGroup, events::GroupInfo, events::RotateADVSecret,
                                     events::NewsletterLiveUpdate, events::NewsletterJoin, events::NewsletterLeave,
                                     events::NewsletterMuteChange, events::NotifyAccountReachoutTimelock,
                                     events::MediaRetry, events::CallOffer, events::CallAccept, events::CallPreAccept,
                                     events::CallTransport, events::CallOfferNotice, events::CallRelayLatency,
                                     events::CallTerminate, events::CallReject, events::UnknownCallEvent, events::QR,
                                     events::PairSuccess, events::PairError, events::PairPasskeyRequest,
                                     events::PairPasskeyConfirmation, events::PairPasskeyError, events::AppState,
                                     events::Mute, events::Pin, events::Archive, events::Contact,
                                     events::MarkChatAsRead, events::UserStatusMute, events::ClearChat,
                                     events::DeleteChat, events::Star, events::DeleteForMe,
                                     events::LabelAssociationChat, events::LabelAssociationMessage,
                                     events::LabelEdit, events::PushNameSetting, events::UnarchiveChatsSetting,
                                     events::AppStateSyncComplete, events::AppStateSyncError,
                                     events::HistorySync>
          (const E&) { log_.Debug("Unhandled E2EE event", {platform::log::Str("type", E::TypeName)}); },
      },
      event);
  return handled;
}

Status Core::deleteE2EEDevice(const platform::Context& ctx) {
  auto cookies = currentCookies();
  if (!cookies || !ox_ || !store_) return platform::Ok();
  const std::string text = store_->Get("ox_device_id");
  auto number = platform::DecimalInt(text);
  if (!number || *number < 0 || *number > UINT16_MAX) return platform::Ok();  // no saved device
  auto device = ox_->GetDevice(ctx, deviceAddress(cookies->GetUserID(), static_cast<uint16_t>(*number)));
  if (!device) return Fail(device.error());
  if (!*device) return platform::Ok();
  return (*device)->Delete(ctx);
}

}  // namespace core
