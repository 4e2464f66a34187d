/*
 * Stretches one app-state key to 160 bytes with HKDF-SHA256 and cuts them, in fixed order, into
 * five 32-byte keys.
 */
#include "kolvanic/appstate/keys.h"

#include "kolvanic/util/hkdfutil/hkdfutil.h"

namespace kolvanic::appstate {

ExpandedAppStateKeys expandAppStateKeys(std::string_view keyData) {
  const std::string k = util::hkdfutil::SHA256(keyData, std::nullopt, "Ombrix Mutation Keys", 160);
  return {k.substr(0, 32), k.substr(32, 32), k.substr(64, 32), k.substr(96, 32), k.substr(128, 32)};
}

}  // namespace kolvanic::appstate
