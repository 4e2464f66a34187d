// The MACs of app-state sync and the running integrity hash of a collection.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/proto/oxServerSync/OXWebProtobufsServerSync.pb.h"
#include "platform/base/error.h"

namespace kolvanic::appstate {

using OXWebProtobufsServerSync::SyncdMutation;
using OXWebProtobufsServerSync::SyncdPatch;
using SyncdOperation = OXWebProtobufsServerSync::SyncdMutation_SyncdOperation;
using SyncdMutations = google::protobuf::RepeatedPtrField<SyncdMutation>;

inline constexpr size_t kMACSize = 32;
inline constexpr size_t kHashSize = 128;

enum class HashFunc { SHA256, SHA512 };

// HMAC over the concatenated parts, untruncated (32 or 64 bytes).
std::string concatAndHMAC(HashFunc hash, std::string_view key, std::initializer_list<std::string_view> parts);
// The 8 big-endian bytes of n.
std::string uint64ToBytes(uint64_t n);

// HMAC-SHA512 over operation + 1, key ID, data (vector and cipher text) and
// the length of the key ID + 1; the first 32 bytes.
std::string generateContentMAC(SyncdOperation operation, std::string_view data, std::string_view keyID,
                               std::string_view key);
// HMAC-SHA256 over the patch's snapshot MAC, each mutation's value MAC, the
// version and the collection name. Fails when a value blob has no room for a
// value MAC.
platform::Result<std::string> generatePatchMAC(const SyncdPatch& patch, std::string_view name, std::string_view key,
                                               uint64_t version);
// The value MAC of a value blob (its last 32 bytes), or an error naming the
// mutation (position + 1) when the blob is shorter.
platform::Result<std::string_view> valueMACOf(const SyncdMutation& mutation, int position);

// The integrity state of one collection: its version and 128-byte LT-hash.
// The zero state stands for a collection that was never synced.
struct HashState {
  uint64_t Version = 0;
  std::string Hash = std::string(kHashSize, '\0');

  // The value MAC of the SET that last wrote `indexMAC` before position i of
  // the mutations being hashed; nothing when there is none.
  using PrevSetValueMAC =
      std::function<platform::Result<std::optional<std::string>>(std::string_view indexMAC, int position)>;

  // HMAC-SHA256 over the hash, the big-endian version and the collection name.
  std::string generateSnapshotMAC(std::string_view name, std::string_view key) const;
  // Subtracts the previous value of every mutation's index and adds the
  // value of every SET. Gives the warnings about REMOVEs without a previous
  // value. On failure the hash is untouched. Version is left to the caller.
  platform::Result<std::vector<platform::Error>> updateHash(const SyncdMutations& mutations,
                                                            const PrevSetValueMAC& getPrevSetValueMAC);
};

}  // namespace kolvanic::appstate
