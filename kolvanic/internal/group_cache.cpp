/*
 * Keeps one shared, immutable entry per group in a map, with each method holding the one mutex for
 * its whole run. Get fills the map on a miss, Put and Forget change it directly, and
 * ApplyMembership copies an entry, edits the copy and swaps it in.
 */
#include "kolvanic/internal/group_cache.h"

#include <algorithm>

namespace kolvanic::internal {

platform::Result<GroupMetaPtr> GroupCache::Get(const types::JID& group, const Fetch& fetch) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(group); it != entries_.end()) return it->second;
  auto fetched = fetch();
  if (!fetched) return platform::Fail(fetched.error());
  // Keyed by the answer's address: if asking for 1 is answered as 2, a later Get of 1 misses and
  // fetches again.
  auto& entry = entries_[fetched->first];
  entry = std::move(fetched->second);
  return entry;
}

GroupMetaPtr GroupCache::Find(const types::JID& group) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(group);
  return it == entries_.end() ? nullptr : it->second;
}

void GroupCache::Put(const types::JID& group, GroupMetaPtr entry) {
  std::lock_guard lock(mu_);
  entries_[group] = std::move(entry);
}

void GroupCache::Forget(const types::JID& group) {
  std::lock_guard lock(mu_);
  entries_.erase(group);
}

void GroupCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void GroupCache::ApplyMembership(const types::JID& group, const std::vector<types::JID>& join,
                                 const std::vector<types::JID>& leave) {
  if (join.empty() && leave.empty()) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(group);
  if (it == entries_.end()) return;
  // A new entry: a send that holds the old one keeps reading it unchanged.
  auto entry = std::make_shared<groupMetaCache>(*it->second);
  auto& members = entry->Members;
  // Joins run before leaves, so an address in both lists ends up out.
  for (const auto& jid : join) {
    if (std::find(members.begin(), members.end(), jid) == members.end()) members.push_back(jid);
  }
  for (const auto& jid : leave) {
    // Order is not kept: the last member fills the gap, so {a, b, c} without a becomes {c, b}.
    auto found = std::find(members.begin(), members.end(), jid);
    if (found == members.end()) continue;
    *found = members.back();
    members.pop_back();
  }
  it->second = std::move(entry);
}

}  // namespace kolvanic::internal
