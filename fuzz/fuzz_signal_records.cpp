// Reads the input as a stored session and sender-key record (the JSON form)
// and as the Signal library's serialised records. A JSON text that converts
// must come back from one more trip unchanged, and the library must take or
// refuse the converted bytes without harm. Seeds: fuzz/seeds/fuzz_signal_records
// (records of real sessions and sender keys).
#include <cstdint>
#include <string>
#include <string_view>

#include "kolvanic/signal/records.h"
#include "kolvanic/signal/store.h"

namespace {

template <class ToLib, class ToJSON>
void RoundTrip(std::string_view json, ToLib toLib, ToJSON toJSON) {
  auto lib = toLib(json);
  if (!lib) return;
  auto once = toJSON(*lib);
  if (!once) __builtin_trap();
  auto lib2 = toLib(*once);
  if (!lib2) __builtin_trap();
  auto twice = toJSON(*lib2);
  if (!twice || *twice != *once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kolvanic::signal;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip(in, SessionLibraryFromJSON, SessionJSONFromLibrary);
  RoundTrip(in, SenderKeyLibraryFromJSON, SenderKeyJSONFromLibrary);
  if (auto s = DecodeSession(in)) (void)EncodeSession(*s);
  if (auto k = DecodeSenderKey(in)) (void)EncodeSenderKey(*k);
  (void)SessionJSONFromLibrary(in);
  (void)SenderKeyJSONFromLibrary(in);
  return 0;
}
