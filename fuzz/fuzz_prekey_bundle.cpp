// Decodes the input as a binary node and reads it as one device's part of a
// pre-key fetch answer and as a pre-key node. Seeds: fuzz/seeds/fuzz_prekey_bundle
// ("user" nodes with their keys inside "keys", directly, and with an error).
#include <cstdint>
#include <string_view>

#include "kolvanic/binary/codec.h"
#include "kolvanic/signal/prekeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolvanic;
  auto node = binary::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!node) return 0;
  (void)signal::nodeToPreKeyBundle(node->AttrGetter().GetJID("jid", false).first.Device, *node);
  for (const auto& child : node->GetChildren()) {
    const bool keyTag = child.Tag == "key" || child.Tag == "skey";
    if (auto key = signal::nodeToPreKey(child); key && keyTag && signal::preKeyToNode(*key).Tag != child.Tag) {
      __builtin_trap();
    }
  }
  return 0;
}
