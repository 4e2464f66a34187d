// The event records the encrypted transport hands to its event handlers, as
// one variant: a handler routes them with std::visit, so a record kind added
// here does not compile until every exhaustive handler has decided what to do
// with it. Every record names its type ("events.<Record>"), and TypeName gives
// that name for any event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/proto/bastion/bastion.h"
#include "kolvanic/types/group.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/types/newsletter.h"
#include "kolvanic/types/webauthn.h"
#include "platform/base/error.h"

namespace OXE2E {
class Message;
}
namespace OXCompanionReg {
class ClientPairingProps;
}
namespace OXWeb {
class WebMessageInfo;
}
namespace OXWebProtobufSyncAction {
class SyncActionValue;
class MuteAction;
class PinAction;
class ArchiveChatAction;
class ContactAction;
class ClearChatAction;
class DeleteChatAction;
class StarAction;
class DeleteMessageForMeAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class LabelAssociationAction;
class LabelEditAction;
class PushNameSetting;
class UnarchiveChatsSetting;
}  // namespace OXWebProtobufSyncAction
namespace OXE2E {
class HistorySyncNotification;
}
namespace OXHistorySync {
class HistorySync;
}

namespace kolvanic::events {

// The shared types the records are made of.
using types::JID;
using types::MessageInfo;
using types::ReceiptType;

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Hours, minutes and seconds with their unit letters ("24h0m0s", "1m30.5s"),
// smaller units below a second ("1.5ms"), "0s" for zero.
std::string FormatDuration(Duration d);

// Why the server refused a connection.
struct ConnectFailureReason {
  int64_t value = 0;
  // "<number>: <text>".
  std::string String() const;
  std::string NumberString() const { return std::to_string(value); }
  // 401, 403 and 406.
  bool IsLoggedOut() const;
  // The reason's text alone ("unknown error" for numbers without one).
  std::string_view Text() const;
  bool operator==(const ConnectFailureReason&) const = default;
};

inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};

// Why the account was banned for a while.
struct TempBanReason {
  int64_t value = 0;
  std::string String() const;
  std::string_view Text() const;
  bool operator==(const TempBanReason&) const = default;
};

#define KOLVANIC_EVENT(Name) static constexpr std::string_view TypeName = "events." #Name;

// --- Connection events ---

struct Connected {
  KOLVANIC_EVENT(Connected)
};
struct Disconnected {
  KOLVANIC_EVENT(Disconnected)
};
struct ConnectFailure {
  KOLVANIC_EVENT(ConnectFailure)
  ConnectFailureReason Reason;
  std::string Message;
  std::shared_ptr<const binary::Node> Raw;
};
struct LoggedOut {
  KOLVANIC_EVENT(LoggedOut)
  bool OnConnect = false;  // from a "failure" node; false: from a stream error
  ConnectFailureReason Reason;
  std::string PermanentDisconnectDescription() const { return Reason.String(); }
};
struct StreamReplaced {
  KOLVANIC_EVENT(StreamReplaced)
};
struct TemporaryBan {
  KOLVANIC_EVENT(TemporaryBan)
  TempBanReason Code;
  Duration Expire{0};  // 0: the server gave none
  std::string String() const;
};
struct ClientOutdated {
  KOLVANIC_EVENT(ClientOutdated)
};
struct StreamError {
  KOLVANIC_EVENT(StreamError)
  std::string Code;
  std::shared_ptr<const binary::Node> Raw;
};
struct ManualLoginReconnect {
  KOLVANIC_EVENT(ManualLoginReconnect)
};
struct CATRefreshError {
  KOLVANIC_EVENT(CATRefreshError)
  platform::Error Error;
};
struct KeepAliveTimeout {
  KOLVANIC_EVENT(KeepAliveTimeout)
  int64_t ErrorCount = 0;
  Time LastSuccess{};
};
struct KeepAliveRestored {
  KOLVANIC_EVENT(KeepAliveRestored)
};
struct OfflineSyncPreview {
  KOLVANIC_EVENT(OfflineSyncPreview)
  int64_t Total = 0;
  int64_t AppDataChanges = 0;
  int64_t Messages = 0;
  int64_t Notifications = 0;
  int64_t Receipts = 0;
};
struct OfflineSyncCompleted {
  KOLVANIC_EVENT(OfflineSyncCompleted)
  int64_t Count = 0;
};
struct QRScannedWithoutMultidevice {
  KOLVANIC_EVENT(QRScannedWithoutMultidevice)
};

// --- Message and presence events ---

struct UndecryptableMessage {
  KOLVANIC_EVENT(UndecryptableMessage)
  MessageInfo Info;
  bool IsUnavailable = false;
  std::string UnavailableType;
  std::string DecryptFailMode;
};
// A decrypted end-to-end-encrypted message of the version 3 envelope. The
// records are shared and not changed after decoding.
struct DVMessage {
  KOLVANIC_EVENT(DVMessage)
  MessageInfo Info;
  // The innermost decoded record; absent when there is none.
  std::optional<proto::bastion::MessageApplicationSub> Message;
  int64_t RetryCount = 0;
  // Always set on a delivered event.
  std::shared_ptr<const OXMsgTransport::MessageTransport> Transport;
  // The application envelope of a Duduvuzi payload (version 2), else null.
  std::shared_ptr<const OXMsgApplication::MessageApplication> DVApplication;
  // The application envelope of a Yelvo payload (version 3), else null.
  std::shared_ptr<const YelvobastionTransportPayload::TransportPayload> YVTransport;
};
// The edit and original times of a newsletter message.
struct NewsletterMessageMeta {
  Time EditTS{};
  Time OriginalTS{};
};
// A message of the format without a Zedadorad configuration. The records are
// shared and never changed once the event is built; `Message` may point into
// `RawMessage`.
struct Message {
  KOLVANIC_EVENT(Message)
  MessageInfo Info;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  std::shared_ptr<const OXWeb::WebMessageInfo> SourceWebMsg;
  std::string UnavailableRequestID;
  int64_t RetryCount = 0;
  std::optional<events::NewsletterMessageMeta> NewsletterMeta;
  // The message as received.
  std::shared_ptr<const OXE2E::Message> RawMessage;
  // Sets the unwrapped message and the wrapper flags from RawMessage.
  events::Message& UnwrapRaw();
  // The message without its wrappers (set by UnwrapRaw). Declared last: from
  // here on the name means this field.
  std::shared_ptr<const OXE2E::Message> Message;
};
struct Receipt {
  KOLVANIC_EVENT(Receipt)
  types::MessageSource MessageSource;
  std::vector<std::string> MessageIDs;
  Time Timestamp{};
  ReceiptType Type;
  JID MessageSender;
};
struct Presence {
  KOLVANIC_EVENT(Presence)
  JID From;
  bool Unavailable = false;
  Time LastSeen{};  // the zero time when the server gave none
};
struct ChatPresence {
  KOLVANIC_EVENT(ChatPresence)
  types::MessageSource MessageSource;
  std::string State;  // "composing" or "paused"
  std::string Media;  // empty or "audio"
};
struct IdentityChange {
  KOLVANIC_EVENT(IdentityChange)
  types::JID JID;
  Time Timestamp{};
  bool Implicit = false;
};
struct PushName {
  KOLVANIC_EVENT(PushName)
  types::JID JID;
  types::JID JIDAlt;
  std::optional<MessageInfo> Message;
  std::string OldPushName;
  std::string NewPushName;
};
struct BusinessName {
  KOLVANIC_EVENT(BusinessName)
  types::JID JID;
  std::optional<MessageInfo> Message;
  std::string OldBusinessName;
  std::string NewBusinessName;
};
struct PrivacySettings {
  KOLVANIC_EVENT(PrivacySettings)
  kolvanic::types::PrivacySettings NewSettings;
  bool GroupAddChanged = false;
  bool LastSeenChanged = false;
  bool StatusChanged = false;
  bool ProfileChanged = false;
  bool ReadReceiptsChanged = false;
  bool OnlineChanged = false;
  bool CallAddChanged = false;
  bool MessagesChanged = false;
  bool DefenseChanged = false;
  bool StickersChanged = false;
};
struct Picture {
  KOLVANIC_EVENT(Picture)
  types::JID JID;
  types::JID Author;
  Time Timestamp{};
  bool Remove = false;
  std::string PictureID;
};
struct UserAbout {
  KOLVANIC_EVENT(UserAbout)
  types::JID JID;
  std::string Status;
  Time Timestamp{};
};
struct BlocklistChange {
  types::JID JID;
  std::string Action;
};
struct Blocklist {
  KOLVANIC_EVENT(Blocklist)
  std::string Action;
  std::string DHash;
  std::string PrevDHash;
  std::vector<BlocklistChange> Changes;
};

// --- Groups ---

// The account was added to a group, or created one.
struct JoinedGroup : types::GroupInfo {
  KOLVANIC_EVENT(JoinedGroup)
  std::string Reason;
  std::string Type;
  std::string CreateKey;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  std::string Notify;
};
// A change of a group; an empty optional field: no change of that kind.
struct GroupInfo {
  KOLVANIC_EVENT(GroupInfo)
  types::JID JID;
  std::string Notify;
  std::optional<types::JID> Sender;
  std::optional<types::JID> SenderPN;
  Time Timestamp{};
  std::optional<types::GroupName> Name;
  std::optional<types::GroupTopic> Topic;
  std::optional<types::GroupLocked> Locked;
  std::optional<types::GroupAnnounce> Announce;
  std::optional<types::GroupEphemeral> Ephemeral;
  std::optional<types::GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<types::GroupDelete> Delete;
  std::optional<types::GroupLinkChange> Link;
  std::optional<types::GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID;
  std::string ParticipantVersionID;
  std::string JoinReason;
  std::vector<types::JID> Join;
  std::vector<types::JID> Leave;
  std::vector<types::JID> Promote;
  std::vector<types::JID> Demote;
  bool Suspended = false;
  bool Unsuspended = false;
  std::vector<binary::Node> UnknownChanges;
};

// --- Account notifications ---

// The device's pairing secret was replaced (standard base64 texts).
struct RotateADVSecret {
  KOLVANIC_EVENT(RotateADVSecret)
  std::string OldSecret;
  std::string NewSecret;
};

// --- Pairing ---

// The texts of the QR codes to show for a pairing, in the server's order.
struct QR {
  KOLVANIC_EVENT(QR)
  std::vector<std::string> Codes;
};
// The pairing properties the primary device sent (never null in an event).
using ClientPairingPropsPtr = std::shared_ptr<const OXCompanionReg::ClientPairingProps>;
struct PairSuccess {
  KOLVANIC_EVENT(PairSuccess)
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  ClientPairingPropsPtr Props;
};
struct PairError {
  KOLVANIC_EVENT(PairError)
  types::JID ID;
  types::JID LID;
  std::string BusinessName;
  std::string Platform;
  ClientPairingPropsPtr Props;
  platform::Error Error;
};
// The WebAuthn options of a passkey pairing, for the user's authenticator.
struct PairPasskeyRequest {
  KOLVANIC_EVENT(PairPasskeyRequest)
  types::WebAuthnPublicKey PublicKey;
};
// The code to compare with the one the primary device shows ("XXXX-XXXX").
struct PairPasskeyConfirmation {
  KOLVANIC_EVENT(PairPasskeyConfirmation)
  std::string Code;
  bool SkipHandoffUX = false;
};
struct PairPasskeyError {
  KOLVANIC_EVENT(PairPasskeyError)
  platform::Error Error;
  bool Continuation = false;  // false: the prologue
};

struct NewsletterLiveUpdate {
  KOLVANIC_EVENT(NewsletterLiveUpdate)
  types::JID JID;
  std::chrono::system_clock::time_point Time{};
  std::vector<types::NewsletterMessage> Messages;
};
struct NewsletterJoin : types::NewsletterMetadata {
  KOLVANIC_EVENT(NewsletterJoin)
  types::MexNotificationData Mex;
};
struct NewsletterLeave {
  KOLVANIC_EVENT(NewsletterLeave)
  types::MexNotificationData Mex;
  types::JID ID;
  std::string Role;
};
struct NewsletterMuteChange {
  KOLVANIC_EVENT(NewsletterMuteChange)
  types::MexNotificationData Mex;
  types::JID ID;
  std::string Mute;
};
struct NotifyAccountReachoutTimelock {
  KOLVANIC_EVENT(NotifyAccountReachoutTimelock)
  types::MexNotificationData Mex;
  std::string EnforcementType;
  bool IsActive = false;
  Time TimeEnforcementEnds{};
};
struct MediaRetryError {
  int64_t Code = 0;
};
// A blob of chat history from the account's own devices, and the
// notification that announced it.
struct HistorySync {
  KOLVANIC_EVENT(HistorySync)
  std::shared_ptr<const OXHistorySync::HistorySync> Data;
  std::shared_ptr<const OXE2E::HistorySyncNotification> Notification;
};
// The server's answer to a media retry request, still encrypted.
struct MediaRetry {
  KOLVANIC_EVENT(MediaRetry)
  std::string Ciphertext;
  std::string IV;
  std::optional<MediaRetryError> Error;
  Time Timestamp{};
  std::string MessageID;
  types::JID ChatID;
  types::JID SenderID;
  bool FromMe = false;
};

// --- Calls ---

struct BasicCallMeta {
  types::JID From;
  Time Timestamp{};
  types::JID CallCreator;
  types::JID CallCreatorAlt;
  std::string CallID;
  types::JID GroupJID;
};
struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
};
struct CallOffer : BasicCallMeta, CallRemoteMeta {
  KOLVANIC_EVENT(CallOffer)
  binary::Node Data;
};
struct CallAccept : BasicCallMeta, CallRemoteMeta {
  KOLVANIC_EVENT(CallAccept)
  binary::Node Data;
};
struct CallPreAccept : BasicCallMeta, CallRemoteMeta {
  KOLVANIC_EVENT(CallPreAccept)
  binary::Node Data;
};
struct CallTransport : BasicCallMeta, CallRemoteMeta {
  KOLVANIC_EVENT(CallTransport)
  binary::Node Data;
};
struct CallOfferNotice : BasicCallMeta {
  KOLVANIC_EVENT(CallOfferNotice)
  std::string Media;
  std::string Type;
  binary::Node Data;
};
struct CallRelayLatency : BasicCallMeta {
  KOLVANIC_EVENT(CallRelayLatency)
  binary::Node Data;
};
struct CallTerminate : BasicCallMeta {
  KOLVANIC_EVENT(CallTerminate)
  std::string Reason;
  binary::Node Data;
};
struct CallReject : BasicCallMeta {
  KOLVANIC_EVENT(CallReject)
  binary::Node Data;
};
// A call stanza of another kind, or not of one child: the whole stanza.
struct UnknownCallEvent {
  KOLVANIC_EVENT(UnknownCallEvent)
  binary::Node Node;
};

// --- App-state sync ---

namespace syncaction = OXWebProtobufSyncAction;

// A decoded app-state SET: its index texts and the whole action.
struct AppState {
  KOLVANIC_EVENT(AppState)
  std::vector<std::string> Index;
  std::shared_ptr<const syncaction::SyncActionValue> SyncActionValue;
};
// The fields of a chat setting change; Action is null when the mutation had none.
template <class A>
struct ChatSettingChange {
  types::JID JID;
  Time Timestamp{};
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
struct Mute : ChatSettingChange<syncaction::MuteAction> {
  KOLVANIC_EVENT(Mute)
};
struct Pin : ChatSettingChange<syncaction::PinAction> {
  KOLVANIC_EVENT(Pin)
};
struct Archive : ChatSettingChange<syncaction::ArchiveChatAction> {
  KOLVANIC_EVENT(Archive)
};
struct Contact : ChatSettingChange<syncaction::ContactAction> {
  KOLVANIC_EVENT(Contact)
};
struct MarkChatAsRead : ChatSettingChange<syncaction::MarkChatAsReadAction> {
  KOLVANIC_EVENT(MarkChatAsRead)
};
struct UserStatusMute : ChatSettingChange<syncaction::UserStatusMuteAction> {
  KOLVANIC_EVENT(UserStatusMute)
};
struct ClearChat : ChatSettingChange<syncaction::ClearChatAction> {
  KOLVANIC_EVENT(ClearChat)
  bool DeleteMedia = false;
};
struct DeleteChat : ChatSettingChange<syncaction::DeleteChatAction> {
  KOLVANIC_EVENT(DeleteChat)
  bool DeleteMedia = false;
};
// A change about one message.
template <class A>
struct MessageSettingChange {
  types::JID ChatJID;
  types::JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  Time Timestamp{};
  std::shared_ptr<const A> Action;
  bool FromFullSync = false;
};
struct Star : MessageSettingChange<syncaction::StarAction> {
  KOLVANIC_EVENT(Star)
};
struct DeleteForMe : MessageSettingChange<syncaction::DeleteMessageForMeAction> {
  KOLVANIC_EVENT(DeleteForMe)
};
struct LabelAssociationChat {
  KOLVANIC_EVENT(LabelAssociationChat)
  types::JID JID;
  Time Timestamp{};
  std::string LabelID;
  std::shared_ptr<const syncaction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationMessage {
  KOLVANIC_EVENT(LabelAssociationMessage)
  types::JID JID;
  Time Timestamp{};
  std::string LabelID;
  std::string MessageID;
  std::shared_ptr<const syncaction::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct LabelEdit {
  KOLVANIC_EVENT(LabelEdit)
  Time Timestamp{};
  std::string LabelID;
  std::shared_ptr<const syncaction::LabelEditAction> Action;
  bool FromFullSync = false;
};
struct PushNameSetting {
  KOLVANIC_EVENT(PushNameSetting)
  Time Timestamp{};
  std::shared_ptr<const syncaction::PushNameSetting> Action;
  bool FromFullSync = false;
};
struct UnarchiveChatsSetting {
  KOLVANIC_EVENT(UnarchiveChatsSetting)
  Time Timestamp{};
  std::shared_ptr<const syncaction::UnarchiveChatsSetting> Action;
  bool FromFullSync = false;
};
// A collection was brought up to date (Recovery: from a recovery snapshot).
struct AppStateSyncComplete {
  KOLVANIC_EVENT(AppStateSyncComplete)
  std::string Name;
  uint64_t Version = 0;
  bool Recovery = false;
};
// The patches of a collection could not be decoded.
struct AppStateSyncError {
  KOLVANIC_EVENT(AppStateSyncError)
  std::string Name;
  platform::Error Error;
  bool FullSync = false;
};

#undef KOLVANIC_EVENT

// One received event. A class rather than an alias so that headers can
// declare it without including this one; std::visit takes it as the variant.
using EventVariant =
    std::variant<Connected, Disconnected, ConnectFailure, LoggedOut, StreamReplaced, TemporaryBan, ClientOutdated,
                 StreamError, ManualLoginReconnect, CATRefreshError, KeepAliveTimeout, KeepAliveRestored,
                 OfflineSyncPreview, OfflineSyncCompleted, QRScannedWithoutMultidevice, UndecryptableMessage, DVMessage,
                 Message, Receipt, Presence, ChatPresence, IdentityChange, PushName, BusinessName, PrivacySettings, Picture, UserAbout,
                 Blocklist, JoinedGroup, GroupInfo, RotateADVSecret, NewsletterLiveUpdate, NewsletterJoin,
                 NewsletterLeave, NewsletterMuteChange, NotifyAccountReachoutTimelock, MediaRetry, CallOffer, CallAccept,
                 CallPreAccept, CallTransport, CallOfferNotice, CallRelayLatency, CallTerminate, CallReject,
                 UnknownCallEvent, QR, PairSuccess, PairError, PairPasskeyRequest, PairPasskeyConfirmation,
                 PairPasskeyError, AppState, Mute, Pin, Archive, Contact, MarkChatAsRead, UserStatusMute, ClearChat,
                 DeleteChat, Star, DeleteForMe, LabelAssociationChat, LabelAssociationMessage, LabelEdit,
                 PushNameSetting, UnarchiveChatsSetting, AppStateSyncComplete, AppStateSyncError,
                 HistorySync>;
struct Event : EventVariant {
  using EventVariant::EventVariant;
};

// "events.<Record>" of the record the event holds.
std::string_view TypeName(const Event& event);

}  // namespace kolvanic::events
