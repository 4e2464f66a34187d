// Reads the input as a response body and the Content-Encoding it came with:
// the first line names the encodings (a list applied in order, as the header
// gives it), the rest is the body, decoded within a limit. Seeds:
// fuzz/seeds/fuzz_content_decoding (the bodies of the HTTP tests, compressed
// as the test server sends them).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = 16 << 20;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view encoding = input.substr(0, newline);
  std::string body(input.substr(newline + 1));
  auto decoded = platform::http::detail::DecodeContent(encoding, body, kLimit);
  if (decoded && *decoded && body.size() > kLimit) std::abort();
  return 0;
}
