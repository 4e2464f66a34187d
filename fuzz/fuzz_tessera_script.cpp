// Parses arbitrary text as a server-driven UI script; a parsed script is
// printed, renamed, written in its one-line JSON form and decoded again.
// Seeds: parlox/tessera/testdata/script_*.txt.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "parlox/tessera/names.h"
#include "parlox/tessera/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parlox::tessera::TesseraTreeScript script;
  if (!script.AST.ParseAny(text, 0)) return 0;
  std::ostringstream out;
  platform::IgnoreError(script.Print(out, "  "), "only crashes matter here");
  if (auto u = parlox::tessera::TableUnminifier()) script.Unminify(*u);
  if (auto json = script.MarshalJSON()) {
    platform::IgnoreError(parlox::tessera::TesseraTreeScript::UnmarshalJSON(*json), "only crashes matter here");
  }
  return 0;
}
