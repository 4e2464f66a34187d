// Decodes arbitrary text as a server-driven UI bundle and, when it decodes,
// writes it back out and prints its outline. Seeds: parlox/tessera/testdata/*.json.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "parlox/tessera/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bundle = parlox::tessera::TesseraBundle::UnmarshalJSON(text);
  if (!bundle) {
    // The same text as a lone tree node.
    if (auto node = parlox::tessera::TesseraTreeNode::UnmarshalJSON(text)) {
      platform::IgnoreError(node->MarshalJSON(), "only crashes matter here");
      std::ostringstream out;
      platform::IgnoreError(node->Print(out, ""), "only crashes matter here");
    }
    return 0;
  }
  platform::IgnoreError(bundle->MarshalJSON(), "only crashes matter here");
  std::ostringstream out;
  platform::IgnoreError(bundle->Print(out, ""), "only crashes matter here");
  return 0;
}
