// The members of the groups a client sends to, as the server last listed
// them. Entries are never changed once cached: a membership change swaps in
// a new one, so a send that got the old entry keeps a consistent list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/types/jid.h"
#include "platform/base/error.h"

namespace kolvanic {

// The members of a group as a send needs them.
struct groupMetaCache {
  std::string AddressingMode;
  bool CommunityAnnouncementGroup = false;
  std::vector<types::JID> Members;
};
using GroupMetaPtr = std::shared_ptr<const groupMetaCache>;

namespace internal {

class GroupCache {
 public:
  // Asks the server for a group's members: the group's address as the
  // answer names it, and its entry.
  using Fetch = std::function<platform::Result<std::pair<types::JID, GroupMetaPtr>>()>;

  // The cached entry of `group`; else the one `fetch` gives, cached under the
  // address it names. The lock is held across the fetch, so concurrent
  // callers wait for it. A failed fetch caches nothing.
  platform::Result<GroupMetaPtr> Get(const types::JID& group, const Fetch& fetch);
  // The cached entry of `group`, or null.
  GroupMetaPtr Find(const types::JID& group);
  void Put(const types::JID& group, GroupMetaPtr entry);
  void Forget(const types::JID& group);
  void Clear();
  // Adds `join` to and drops `leave` from a cached group's members (a new
  // entry in place of the old); a group not cached stays so.
  void ApplyMembership(const types::JID& group, const std::vector<types::JID>& join,
                       const std::vector<types::JID>& leave);

 private:
  std::mutex mu_;
  std::map<types::JID, GroupMetaPtr> entries_;  // guarded by mu_
};

}  // namespace internal
}  // namespace kolvanic
