// What the transport knows about a group: its name, description and
// settings, and its members with their admin rank, phone number and LID.
// Filled from the service's group nodes (a group-info answer or a
// group-create notification); change notifications carry the parts that changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kolvanic/types/jid.h"

namespace kolvanic::types {

struct GroupName {
  std::string Name;
  std::chrono::system_clock::time_point NameSetAt{};
  types::JID NameSetBy;
  types::JID NameSetByPN;
  bool operator==(const GroupName&) const = default;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  std::chrono::system_clock::time_point TopicSetAt{};
  types::JID TopicSetBy;
  types::JID TopicSetByPN;
  bool TopicDeleted = false;
  bool operator==(const GroupTopic&) const = default;
};

struct GroupLocked {
  bool IsLocked = false;
  bool operator==(const GroupLocked&) const = default;
};

struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
  bool operator==(const GroupAnnounce&) const = default;
};

struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds
  bool operator==(const GroupEphemeral&) const = default;
};

struct GroupIncognito {
  bool IsIncognito = false;
};

struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};

struct GroupLinkedParent {
  types::JID LinkedParentJID;
};

struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
  bool operator==(const GroupIsDefaultSub&) const = default;
};

struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
  bool operator==(const GroupMembershipApprovalMode&) const = default;
};

struct GroupParticipantAddRequest {
  std::string Code;
  std::chrono::system_clock::time_point Expiration{};
  bool operator==(const GroupParticipantAddRequest&) const = default;
};

struct GroupParticipant {
  types::JID JID;  // the member's address as listed
  types::JID PhoneNumber;
  types::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int64_t Error = 0;  // 0: none
  std::optional<GroupParticipantAddRequest> AddRequest;
  bool operator==(const GroupParticipant&) const = default;
};

struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  types::JID JID;
  types::JID OwnerJID;
  types::JID OwnerPN;
  std::string AddressingMode;
  std::chrono::system_clock::time_point GroupCreated{};
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  int64_t ParticipantCount = 0;
  std::string MemberAddMode;
  bool Suspended = false;
};

// A group a link or unlink change names.
struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  types::JID JID;
};

struct GroupLinkChange {
  std::string Type;
  std::string UnlinkReason;
  GroupLinkTarget Group;
};

struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

}  // namespace kolvanic::types
