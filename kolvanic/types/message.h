// Records shared by several parts of the encrypted transport and the core:
// the source and information of a received message, a contact's stored
// names, receipt kinds, newsletter kinds and the bot address table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/types/jid.h"

namespace kolvanic::types {

using Time = std::chrono::system_clock::time_point;

struct BroadcastRecipient {
  JID LID;
  JID PN;
  bool operator==(const BroadcastRecipient&) const = default;
};

// Who sent a received message and in which chat.
struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string AddressingMode;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  bool operator==(const MessageSource&) const = default;
  // The chat alone when the sender is the chat, else "sender in chat".
  std::string SourceString() const;
};

struct MsgBotInfo {
  std::string EditType;
  std::string EditTargetID;
  Time EditSenderTimestampMS{};
  std::string ClientThreadID;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

// A business's verified-name certificate, decoded.
struct VerifiedNameCertificate {
  std::string Details;  // the serialised details, as signed
  std::string Signature;
  std::string ServerSignature;
};
struct LocalizedName {
  std::string Lg;
  std::string Lc;
  std::string VerifiedName;
};
struct VerifiedNameDetails {
  uint64_t Serial = 0;
  std::string Issuer;
  std::string VerifiedName;
  std::vector<LocalizedName> LocalizedNames;
  uint64_t IssueTime = 0;
};
struct VerifiedName {
  VerifiedNameCertificate Certificate;
  VerifiedNameDetails Details;
  std::string VerifiedLevel;
  uint64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  Time PrivacyModeTS{};
};

// The account's privacy settings: the server's value words unchanged, empty
// when unknown.
struct PrivacySettings {
  std::string GroupAdd;
  std::string LastSeen;
  std::string Status;
  std::string Profile;
  std::string ReadReceipts;
  std::string CallAdd;
  std::string Online;
  std::string Messages;
  std::string Defense;
  std::string Stickers;
  bool operator==(const PrivacySettings&) const = default;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

using EditAttribute = std::string;

// The information of one received message.
struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  Time Timestamp{};
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  bool IsNewsletterStatus = false;
  std::optional<types::VerifiedName> VerifiedName;
  std::optional<types::DeviceSentMeta> DeviceSentMeta;
};

// One of the account's status privacy lists: "contacts", "whitelist" or
// "blacklist" as the server names it, the users it lists, and whether it is
// the one in use.
struct StatusPrivacy {
  std::string Type;
  std::vector<JID> List;
  bool IsDefault = false;
  bool operator==(const StatusPrivacy&) const = default;
};

// The stored names of one contact.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  bool operator==(const ContactInfo&) const = default;
};

// What a full lookup of a user gives.
struct UserInfo {
  std::optional<types::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;  // empty when unknown
};

// A receipt kind; the empty text is a delivery receipt.
struct ReceiptType {
  std::string value;
  bool operator==(const ReceiptType&) const = default;
  // The detailed, source-like form used in logs.
  std::string DetailedText() const;
};
inline const ReceiptType ReceiptTypeDelivered{""};
inline const ReceiptType ReceiptTypeRead{"read"};
inline const ReceiptType ReceiptTypeReadSelf{"read-self"};
inline const ReceiptType ReceiptTypePlayed{"played"};
inline const ReceiptType ReceiptTypeRetry{"retry"};
inline const ReceiptType ReceiptTypeSender{"sender"};
inline const ReceiptType ReceiptTypeInactive{"inactive"};
inline const ReceiptType ReceiptTypePeerMsg{"peer_msg"};

// Newsletter kinds: texts from the service, read in lower case.
template <class Tag>
struct NewsletterKind {
  std::string value;
  bool operator==(const NewsletterKind&) const = default;
  platform::Status UnmarshalText(std::string_view text);
};
struct NewsletterVerificationStateTag;
struct NewsletterStateTag;
struct NewsletterMuteStateTag;
struct NewsletterRoleTag;
using NewsletterVerificationState = NewsletterKind<NewsletterVerificationStateTag>;
using NewsletterState = NewsletterKind<NewsletterStateTag>;
using NewsletterMuteState = NewsletterKind<NewsletterMuteStateTag>;
using NewsletterRole = NewsletterKind<NewsletterRoleTag>;

// Lower-cases a text, Unicode-aware.
std::string ToLowerUnicode(std::string_view text);

template <class Tag>
platform::Status NewsletterKind<Tag>::UnmarshalText(std::string_view text) {
  value = ToLowerUnicode(text);
  return platform::Ok();
}

// The phone-number address of a bot's address on the "bot" server, if known.
std::optional<JID> botAddress(const JID& bot);
size_t botAddressCount();

}  // namespace kolvanic::types
