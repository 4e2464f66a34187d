// Groups: the members a send needs, what a group notification gives, and
// the parsers of group nodes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/store/store.h"
#include "kolvanic/events/events.h"
#include "kolvanic/internal/group_cache.h"
#include "kolvanic/types/group.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/error.h"

namespace kolvanic {

// What a group notification gives: the event and the addresses it taught.
struct GroupNotification {
  events::Event Event;
  std::vector<store::LIDMapping> LIDPairs;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};

// A group's cache entry and the addresses its participant list teaches.
struct GroupMembers {
  GroupMetaPtr Entry;
  std::vector<store::LIDMapping> LIDPairs;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};
GroupMembers groupMembers(const types::GroupInfo& info);

// A "group" node; errors of the node's own attributes come as an ErrorList
// beside what was read, unknown or unreadable children are logged to `log`.
std::pair<types::GroupInfo, std::optional<platform::Error>> parseGroupNode(const binary::Node& node,
                                                                           const util::log::Logger& log);
// A group change notification: the event and the LID pairs of the members it
// lists; an "invite" child's code is appended to `inviteLinkBase`.
platform::Result<std::pair<events::GroupInfo, std::vector<store::LIDMapping>>> parseGroupChange(
    const binary::Node& node, std::string_view inviteLinkBase);
// One "participant" child of a group node, read with `ag` (its attribute reader).
types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& child);
// The members listed by an add, remove, promote or demote child, and the LID pairs they carry.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
// The group a link change names: by "jid", else by "id" on the group server.
platform::Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& node);

}  // namespace kolvanic
