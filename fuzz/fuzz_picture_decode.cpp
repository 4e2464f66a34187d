// Reads the input as downloaded or stored picture bytes decoded into a
// texture, under a small limit of decoded pixels: a picture is within it.
// Seeds: the pictures of the picture tests (platform/mime/testdata/images).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <gtkmm/init.h>

#include "app/images/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Decoded textures are wrapped as gdkmm objects.
  static const bool wrappers = (Gtk::init_gtkmm_internals(), true);
  (void)wrappers;
  constexpr int64_t kMaxPixels = 4'000'000;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto texture = app::images::decodeImage(bytes, kMaxPixels)) {
    if (int64_t(texture->get_width()) * texture->get_height() > kMaxPixels) std::abort();
  }
  return 0;
}
