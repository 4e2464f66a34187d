// The groups as a client knows them: the group-info query, the cached
// members a group send encrypts for, and the "w:gp2" notifications that
// create a group or change one. The directory takes the device's store (for
// the addresses a member list teaches), the group cache, the info-query
// function and the invite-link base of the moment, not the client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kolvanic/binary/node.h"
#include "kolvanic/events/events.h"
#include "kolvanic/groups.h"
#include "kolvanic/internal/group_cache.h"
#include "kolvanic/request.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/group.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class GroupDirectory {
 public:
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;
  // The text a group's invite code is appended to, as the client's options give it now.
  using InviteLinkBaseFunc = std::function<std::string()>;

  GroupDirectory(std::shared_ptr<store::Device> device, GroupCache& cache, QueryFunc query,
                 InviteLinkBaseFunc inviteLinkBase, util::log::LoggerPtr log)
      : device_(std::move(device)),
        cache_(cache),
        query_(std::move(query)),
        inviteLinkBase_(std::move(inviteLinkBase)),
        log_(std::move(log)) {}

  // The group's cached members, asked for when not cached.
  platform::Result<GroupMetaPtr> CachedMembers(const platform::Context& ctx, const types::JID& group);
  // Asks for the group's information, caches its members and stores their
  // LID pairs and redacted phones.
  platform::Result<types::GroupInfo> GetGroupInfo(const platform::Context& ctx, const types::JID& group);
  // Drops the cached members of `group` (a send's answer named another list).
  void Forget(const types::JID& group) { cache_.Forget(group); }

  // A "w:gp2" notification: JoinedGroup for a lone "create" child, else
  // GroupInfo; joins and leaves update the cached members.
  platform::Result<GroupNotification> ParseNotification(const binary::Node& node);
  // Parses a "w:gp2" notification and stores the LID pairs and redacted
  // phones it teaches; gives its event, or none when it does not parse (logged).
  std::optional<events::Event> HandleNotification(const platform::Context& ctx, const binary::Node& node);

 private:
  // An info query of namespace "w:g2" with one content node.
  platform::Result<binary::Node> sendGroupIQ(const platform::Context& ctx, std::string_view type,
                                             const types::JID& to, binary::Node content);
  // The group's information and its cache entry, the LID pairs and redacted phones stored.
  platform::Result<std::pair<types::GroupInfo, GroupMetaPtr>> fetchGroupInfo(const platform::Context& ctx,
                                                                             const types::JID& group);
  platform::Result<GroupNotification> parseGroupCreate(const binary::Node& node, const binary::Node& create);

  const std::shared_ptr<store::Device> device_;
  GroupCache& cache_;
  const QueryFunc query_;
  const InviteLinkBaseFunc inviteLinkBase_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
