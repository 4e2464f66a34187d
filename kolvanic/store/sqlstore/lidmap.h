// The map between phone-number and LID users (kolvanic_lid_map), with two
// in-memory maps in front of it filled on demand. One per container; every
// device of the container uses it as its LIDStore.
//
// Keys and values are user parts only. An empty value in pnToLIDCache
// remembers that the user has no pair.
//
// Locks: the connection lock is always taken before lidCacheLock, never the
// other way round, so a task inside a key-store transaction (which holds the
// connection) can look users up while another task stores a pair.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kolvanic/store/sqlstore/shared_db.h"
#include "kolvanic/store/store.h"

namespace kolvanic::store::sqlstore {

class CachedLIDMap final : public LIDStore {
 public:
  explicit CachedLIDMap(std::shared_ptr<SharedDB> db) : db_(std::move(db)) {}

  Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) override;
  Result<JID> GetPNForLID(const Context& ctx, const JID& lid) override;
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx, const std::vector<JID>& pns) override;
  // The in-memory maps change only once the pair is committed.
  Status PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) override;
  Status PutManyLIDMappings(const Context& ctx, const std::vector<LIDMapping>& mappings) override;

 private:
  using Map = std::unordered_map<std::string, std::string>;
  Result<JID> getLIDMapping(const Context& ctx, const JID& source, std::string_view targetServer,
                            std::string_view query, Map& forward, Map& reverse);
  // The table work of storing one pair (no cache change).
  Status unlockedPutLIDMapping(const Context& ctx, platform::sql::Database& db, const JID& lid, const JID& pn);
  // The cache change of one stored pair; lidCacheLock held for writing.
  void applyMapping(const std::string& lidUser, const std::string& pnUser);

  std::shared_ptr<SharedDB> db_;
  std::shared_mutex lidCacheLock_;
  Map pnToLIDCache_;  // guarded by lidCacheLock_
  Map lidToPNCache_;  // guarded by lidCacheLock_
};

}  // namespace kolvanic::store::sqlstore
