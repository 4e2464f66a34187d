/*
 * Computes the HMACs that cover app-state mutations, patches and snapshots, and keeps a
 * collection's LT-hash in step with its mutations. valueMACOf cuts the value MAC out of a mutation
 * and feeds both generatePatchMAC and updateHash. updateHash changes Hash but not Version, while
 * generateSnapshotMAC reads both, so the caller must set Version before asking for the MAC of the
 * new state.
 */
#include "kolvanic/appstate/hash.h"

#include "kolvanic/appstate/errors.h"
#include "kolvanic/appstate/lthash/lthash.h"
#include "platform/crypto/crypto.h"

namespace kolvanic::appstate {

std::string concatAndHMAC(HashFunc hash, std::string_view key, std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string data;
  data.reserve(size);
  for (auto p : parts) data += p;
  return hash == HashFunc::SHA512 ? platform::crypto::HmacSha512(key, data) : platform::crypto::HmacSha256(key, data);
}

std::string uint64ToBytes(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(n & 0xFF);
  return out;
}

std::string generateContentMAC(SyncdOperation operation, std::string_view data, std::string_view keyID,
                               std::string_view key) {
  const char op = static_cast<char>(static_cast<int>(operation) + 1);
  // The length includes the operation byte that precedes the key ID in the input.
  const std::string keyLength = uint64ToBytes(keyID.size() + 1);
  std::string mac = concatAndHMAC(HashFunc::SHA512, key, {std::string_view(&op, 1), keyID, data, keyLength});
  mac.resize(kMACSize);
  return mac;
}

platform::Result<std::string_view> valueMACOf(const SyncdMutation& mutation, int position) {
  const std::string& blob = mutation.record().value().blob();
  if (blob.size() < kMACSize) {
    return platform::Fail("value blob of mutation #" + std::to_string(position + 1) + " is " +
                          std::to_string(blob.size()) + " bytes long, too short for a value MAC");
  }
  // The view points into the mutation's own blob, so it is valid only while the mutation lives
  // unchanged.
  return std::string_view(blob).substr(blob.size() - kMACSize);
}

platform::Result<std::string> generatePatchMAC(const SyncdPatch& patch, std::string_view name, std::string_view key,
                                               uint64_t version) {
  std::string data = patch.snapshotmac();
  data.reserve(data.size() + patch.mutations_size() * kMACSize + 8 + name.size());
  for (int i = 0; i < patch.mutations_size(); ++i) {
    auto valueMAC = valueMACOf(patch.mutations(i), i);
    // One short blob fails the whole patch, since a MAC over the remaining values would cover
    // different data.
    if (!valueMAC) return platform::Fail(valueMAC.error());
    data += *valueMAC;
  }
  data += uint64ToBytes(version);
  data += name;
  return platform::crypto::HmacSha256(key, data);
}

std::string HashState::generateSnapshotMAC(std::string_view name, std::string_view key) const {
  return concatAndHMAC(HashFunc::SHA256, key, {Hash, uint64ToBytes(Version), name});
}

platform::Result<std::vector<platform::Error>> HashState::updateHash(const SyncdMutations& mutations,
                                                                     const PrevSetValueMAC& getPrevSetValueMAC) {
  if (Hash.size() != kHashSize) {
    return platform::Fail("state hash is " + std::to_string(Hash.size()) + " bytes long, not " +
                          std::to_string(kHashSize));
  }
  // The loop only collects values. Hash is changed once, after the last step that can return an
  // error, so a failure midway leaves it whole.
  std::vector<std::string> added, removed;
  std::vector<platform::Error> warnings;
  for (int i = 0; i < mutations.size(); ++i) {
    const SyncdMutation& mutation = mutations.Get(i);
    if (mutation.operation() == SyncdMutation::SET) {
      auto valueMAC = valueMACOf(mutation, i);
      if (!valueMAC) return platform::Fail(valueMAC.error());
      added.emplace_back(*valueMAC);
    }
    const std::string& indexMAC = mutation.record().index().blob();
    auto prev = getPrevSetValueMAC(indexMAC, i);
    if (!prev) {
      return platform::Fail(platform::Wrapf(prev.error(), "failed to get value MAC of previous SET operation: %w"));
    }
    // A SET over an existing index lands in both lists, which replaces the old value. A REMOVE
    // only subtracts.
    if (*prev) {
      removed.push_back(std::move(**prev));
    } else if (mutation.operation() == SyncdMutation::REMOVE) {
      // An unknown previous value is no failure: the REMOVE contributes nothing and the remaining
      // mutations still count.
      warnings.push_back(platform::Wrapf(ErrPrevSetValueMissing, "%w for " + UpperHex(indexMAC)));
    }
  }
  lthash::PatchIntegrity.SubtractThenAddInPlace(Hash, removed, added);
  return warnings;
}

}  // namespace kolvanic::appstate
