// Decodes the input as a received frame (flag byte, maybe compressed) and as
// a bare node; a decoded node is printed and encoded again, and the encoding
// must decode (unless a node is tagged "0"). Seeds: fuzz/seeds/fuzz_binary_nodes
// and kolvanic/binary/testdata/*.bin.
#include <cstdint>
#include <string_view>

#include "fuzz/node_input.h"
#include "kolvanic/binary/codec.h"

namespace {

// The encoder writes a node tagged "0" as an empty list, which by design
// decodes as no node: such trees are not expected to come back.
bool hasZeroTag(const kolvanic::binary::Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& child : n.GetChildren()) {
    if (hasZeroTag(child)) return true;
  }
  return false;
}

void check(std::string_view body) {
  auto n = kolvanic::binary::Unmarshal(body);
  if (!n) return;
  (void)n->String();
  (void)kolvanic::binary::MarshalJSON(*n);
  auto wire = kolvanic::binary::Marshal(*n);
  if (!wire || hasZeroTag(*n)) return;
  auto again = kolvanic::binary::Unpack(*wire);
  if (!again || !kolvanic::binary::Unmarshal(*again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return CheckNodeInput(data, size, check); }
