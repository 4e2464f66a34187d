// The key-value table: settings by key, and the chats' pinned lists kept in it.
#include <algorithm>

#include "core/store.h"
#include "core/store_cache.h"
#include "core/store_internal.h"

namespace core {

using namespace storeimpl;

// A missing key reads as empty text, the same as a key stored with an empty value. The query runs
// only when the cache cannot offer the whole table.
std::string Store::Get(const std::string& key) {
  auto lock = db_->Lock();
  if (const auto* kv = cache_->KeyValues()) {
    auto it = kv->find(key);
    return it != kv->end() ? it->second : std::string();
  }
  return QueryText(*db_, "SELECT value FROM kv WHERE key = ?", key).value_or("");
}

bool Store::AnyKeyOfKind(std::string_view kind) {
  auto lock = db_->Lock();
  return cache_->AnyKeyOfKind(kind);
}

void Store::Set(const std::string& key, const std::string& value) {
  auto lock = db_->Lock();
  const bool ok = Wrote(*db_, "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, value);
  // The cache is told whether the write worked, under the same lock, so that it can stay in step
  // with the table.
  cache_->KeyValueSet(key, value, ok);
}

void Store::Delete(const std::string& key) {
  auto lock = db_->Lock();
  cache_->KeyValueDeleted(key, Wrote(*db_, "DELETE FROM kv WHERE key = ?", key));
}

void Store::ForgetThreadSettings(const std::string& threadID) {
  // Holds the lock over all three deletes. Delete takes it again, so this relies on a lock that
  // the same thread may take twice.
  auto lock = db_->Lock();
  Delete("colors:" + threadID);
  Delete("emoji:" + threadID);
  Delete("unread:" + threadID);
}

// ---- pins ----

std::vector<pinnedEntry> Store::pinnedEntries(const std::string& threadID) {
  std::string value = Get("pinned:" + threadID);
  std::vector<pinnedEntry> out;
  // Text that cannot be read gives an empty list, not a partly filled one.
  if (value.empty() || !platform::json::Unmarshal(value, out)) return {};
  return out;
}

std::vector<std::string> Store::PinnedMessageIDs(const std::string& threadID) {
  // Saves the lookup when no chat has pins.
  if (!AnyKeyOfKind("pinned:")) return {};
  return PinnedIDs(Get("pinned:" + threadID));
}

void Store::savePinned(const std::string& threadID, const std::vector<pinnedEntry>& entries) {
  // An empty list removes the key instead of storing "[]", so AnyKeyOfKind does not find chats
  // whose pins are all gone.
  if (entries.empty()) {
    Delete("pinned:" + threadID);
    return;
  }
  if (auto encoded = Encode(entries)) Set("pinned:" + threadID, *encoded);
}

void Store::SetPinned(const std::string& threadID, const std::string& messageID, bool pinned, int64_t ts) {
  auto lock = db_->Lock();
  auto entries = pinnedEntries(threadID);
  // Removing the old entry first means that pinning again gives the message a new time, not a
  // second entry.
  std::erase_if(entries, [&](const pinnedEntry& e) { return e.id == messageID; });
  if (pinned) entries.push_back({messageID, ts == 0 ? nowMillis() : ts});
  std::stable_sort(entries.begin(), entries.end(), [](const pinnedEntry& a, const pinnedEntry& b) { return a.ts > b.ts; });
  savePinned(threadID, entries);
}

std::vector<std::string> Store::ClearPinned(const std::string& threadID) {
  auto lock = db_->Lock();
  // Read before the delete, which would leave nothing to return.
  auto ids = PinnedMessageIDs(threadID);
  Delete("pinned:" + threadID);
  return ids;
}

}  // namespace core
