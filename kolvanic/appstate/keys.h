// App-state collections and the five working keys expanded from one shared
// app-state sync key.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kolvanic::appstate {

// The name of an app-state collection.
using OXPatchName = std::string;

inline constexpr std::string_view OXPatchCriticalBlock = "critical_block";
inline constexpr std::string_view OXPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr std::string_view OXPatchRegularHigh = "regular_high";
inline constexpr std::string_view OXPatchRegular = "regular";
inline constexpr std::string_view OXPatchRegularLow = "regular_low";
// Every collection, in the order in which a sync of all of them fetches them.
inline constexpr std::array<std::string_view, 5> AllPatchNames{
    OXPatchCriticalBlock, OXPatchCriticalUnblockLow, OXPatchRegularHigh, OXPatchRegular, OXPatchRegularLow};

// Five 32-byte keys, the consecutive pieces of one 160-byte expansion.
struct ExpandedAppStateKeys {
  std::string Index;            // index MAC
  std::string ValueEncryption;  // AES-CBC key of mutation values
  std::string ValueMAC;         // content MAC
  std::string SnapshotMAC;      // snapshot MAC
  std::string PatchMAC;         // patch MAC
  bool operator==(const ExpandedAppStateKeys&) const = default;
};

// HKDF-SHA256 of the shared key bytes, no salt, info "Ombrix Mutation Keys".
ExpandedAppStateKeys expandAppStateKeys(std::string_view keyData);

}  // namespace kolvanic::appstate
