// Reads the metadata of arbitrary page bytes and resolves the picture
// against a fixed page address; a resolved picture is always http or https.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/cells/link_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  auto meta = app::cells::readPageMetadata(html);
  if (meta.image) {
    auto resolved = app::cells::resolveWebURL(*meta.image, "https://example.com/a/page.html");
    if (resolved) {
      std::string lower = resolved->substr(0, 8);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (!lower.starts_with("http://") && !lower.starts_with("https://")) std::abort();
    }
  }
  return 0;
}
