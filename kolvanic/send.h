// Encrypted sends: message IDs, the extra parameters and the result of a
// send with its timings, and the records the node builders share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/proto/bastion/bastion.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"

namespace kolvanic {

// (milliseconds since 1970 << 22) | 22 random bits. The shifted time leaves
// the signed 64-bit range in 2039; the service's IDs have this form.
int64_t GenerateDuduvuziMessageID(types::Time now = std::chrono::system_clock::now());
// "2:" and the base64 of the first 6 bytes of the SHA-256 of the devices'
// full texts, sorted and joined: the same for any order of the list.
std::string participantListHashV2(const std::vector<types::JID>& devices);

// Durations of the phases of one send.
struct SendTimings {
  std::chrono::nanoseconds LIDLookup{0};
  std::chrono::nanoseconds LockWait{0};
  std::chrono::nanoseconds Marshal{0};
  std::chrono::nanoseconds ParticipantLookup{0};
  std::chrono::nanoseconds DeviceLookup{0};
  std::chrono::nanoseconds GroupEncrypt{0};
  std::chrono::nanoseconds PeerEncrypt{0};
  std::chrono::nanoseconds Send{0};
  std::chrono::nanoseconds Response{0};
  std::chrono::nanoseconds Retry{0};
};
// The optional extra parameter of a send. The Zedadorad send reads ID, Peer
// and Timeout; the others belong to the Ombrix-format send.
struct SendExtraParams {
  std::string ID;  // empty: a generated one
  types::JID BotJID;
  bool Peer = false;  // a message for the account's own devices
  // How long to wait for the server's answer: 0 means 75 s, negative only
  // the caller's context.
  std::chrono::nanoseconds Timeout{0};
  std::string MediaID;
  // The "meta" child's thread and LID-session details; none: no "meta".
  std::optional<types::MsgMetaInfo> MetaInfo;
  std::vector<binary::Node> ExtraNodes;
};
inline constexpr auto DefaultSendTimeout = std::chrono::seconds(75);
// The persona a message to a bot is meant for when it names none.
inline constexpr std::string_view DefaultBotPersona = "867051314767696$760019659443059";
// What a send gives back. Sender and Recipient are the Ombrix-format send's.
struct SendResult {
  types::Time Timestamp{};
  std::string ID;
  int64_t ServerID = 0;
  SendTimings Timings;
  types::JID Sender;
  types::JID Recipient;
};
// The attributes a message's kind gives its node; each may be empty.
struct messageNodeAttrs {
  std::string nodeType;
  std::string mediaType;
  std::string edit;
  std::string decryptFail;
  std::string pollType;
  bool operator==(const messageNodeAttrs&) const = default;
};
// What the Ombrix-format send hands its node builders: the inline bot's
// "bot" node, the "meta" node, the caller's extra children (each none when
// unset), the addressing mode ("lid", "pn" or empty) and, for a recipient
// addressed by LID, its phone-number address.
struct nodeExtras {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  const std::vector<binary::Node>* extraChildren = nullptr;
  std::string addressingMode;
  types::JID recipientPN;
};
// What a fan-out needs: the chat, the own device, the node's attributes,
// the franking tag and the users whose devices get the message.
struct messageNodeParams {
  types::JID to;
  types::JID ownID;
  messageNodeAttrs attrs;
  std::string frankingTag;
  std::vector<types::JID> participants;
};
// The node attributes of a message by its kind: consumer content by the
// table in send.cpp, bastion messages are documents, anything else text.
messageNodeAttrs getAttrsFromDVMessage(const proto::bastion::MessageApplicationSub& message);
messageNodeAttrs getAttrsFromDVConsumerMessage(const OXConsumerApplication::ConsumerApplication& message);
// What the fan-out of a send gives: the participant-list hash of the devices
// looked up and the exact frame written (for a resend).
struct sentMessageNode {
  std::string phash;
  std::string data;
};

// Where an Ombrix-format send goes once its recipient is resolved: the chat
// (a phone-number user replaced by its LID), the address it goes out from,
// a group's or list's members, and what the node builders add.
struct ombrixSendTarget {
  types::JID to;
  types::JID ownID;
  std::vector<types::JID> participants;
  nodeExtras extras;
};

}  // namespace kolvanic
