/*
 * Resolves app-state key IDs to expanded keys and finds the IDs the key store lacks.
 * getAppStateKey goes through the cache, while GetMissingKeyIDs asks the store directly, so the
 * two can differ for a key that was cached and later lost from the store.
 */
#include "kolvanic/appstate/processor.h"

#include <set>

#include "kolvanic/appstate/errors.h"
#include "platform/crypto/base64.h"

namespace kolvanic::appstate {

namespace {

// The cache's name of a key ID: unpadded standard Base64.
std::string keyCacheName(std::string_view keyID) {
  // Four bytes 00 00 00 01 encode as "AAAAAQ==" and are cached as "AAAAAQ".
  std::string text = platform::crypto::Base64Encode(keyID);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

Processor::Processor(std::shared_ptr<store::Device> store, const util::log::LoggerPtr& log)
    : Store(std::move(store)), Log((log ? log : util::log::Noop())->Sub("AppState")) {}

platform::Result<ExpandedAppStateKeys> Processor::getAppStateKey(const platform::Context& ctx,
                                                                 std::string_view keyID) {
  const std::string name = keyCacheName(keyID);
  std::lock_guard lock(keyCacheLock);
  if (auto it = keyCache.find(name); it != keyCache.end()) return it->second;
  auto key = Store->AppStateKeys()->GetAppStateSyncKey(ctx, keyID);
  if (!key) return platform::Fail(key.error());
  // Failures return before the cache is written, so a key that arrives later is found by the next
  // lookup.
  if (!*key) return platform::Fail(ErrAppStateKeyNotFound);
  ExpandedAppStateKeys keys = expandAppStateKeys((*key)->Data);
  keyCache.emplace(name, keys);
  return keys;
}

std::vector<std::string> Processor::GetMissingKeyIDs(const platform::Context& ctx, const PatchList& list) {
  std::vector<std::string> ids;
  // Passes over messages whose key ID field is unset; an empty ID would otherwise be looked up.
  auto add = [&ids](const OXWebProtobufsServerSync::KeyId& id, bool present) {
    if (present) ids.push_back(id.id());
  };
  if (list.Snapshot) {
    add(list.Snapshot->keyid(), list.Snapshot->has_keyid());
    for (const auto& record : list.Snapshot->records()) add(record.keyid(), record.has_keyid());
  }
  for (const auto& patch : list.Patches) add(patch.keyid(), patch.has_keyid());

  std::vector<std::string> missing;
  std::set<std::string> checked;
  auto keys = Store->AppStateKeys();
  for (const auto& id : ids) {
    // Only the first sight of an ID reaches the store, which also fixes the order of the result.
    if (!checked.insert(keyCacheName(id)).second) continue;
    auto key = keys->GetAppStateSyncKey(ctx, id);
    if (!key) {
      // A failed read does not prove the key is absent, so the ID is logged and left out of the
      // result.
      Log->Warnf("Error fetching key {} while checking if it's missing: {}", UpperHex(id), key.error().Text());
    } else if (!*key) {
      missing.push_back(id);
    }
  }
  return missing;
}

}  // namespace kolvanic::appstate
