// Groups: the members a send needs, what a group notification gives, and
// the parsers of group nodes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/store/store.h"
#include "kolvanic/events/events.h"
#include "kolvanic/types/group.h"
#include "kolvanic/types/jid.h"
#include "platform/base/error.h"

namespace kolvanic {

// The members of a group as a send needs them. An entry is never changed
// once cached: a change swaps in a new one, so a send keeps the list it got.
struct groupMetaCache {
  std::string AddressingMode;
  bool CommunityAnnouncementGroup = false;
  std::vector<types::JID> Members;
};
using GroupMetaPtr = std::shared_ptr<const groupMetaCache>;
// What a group notification gives: the event and the addresses it taught.
struct GroupNotification {
  events::Event Event;
  std::vector<store::LIDMapping> LIDPairs;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};

// One "participant" child of a group node, read with `ag` (its attribute reader).
types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& child);
// The members listed by an add, remove, promote or demote child, and the LID pairs they carry.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
// The group a link change names: by "jid", else by "id" on the group server.
platform::Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& node);

}  // namespace kolvanic
