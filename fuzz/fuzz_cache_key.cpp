// Reads arbitrary bytes as a URL for the image cache's key: the hand reading
// of the usual URL must give what GLib's parser gives, for the host test and
// for the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/images/cache_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> words = {"dvcdn", "zdcdn"};
  std::string url(reinterpret_cast<const char*>(data), size);
  bool cdn = app::images::isCdnURLParsed(url, words);
  if (app::images::isCdnURL(url, words) != cdn) std::abort();
  std::string want = url;
  size_t hash = url.find('#');
  size_t query = url.find('?');
  if (cdn && query != std::string::npos && query < hash) {
    want = url.substr(0, query);
    if (hash != std::string::npos) want += url.substr(hash);
  }
  std::string scratch;
  if (app::images::cacheKeyOf(url, words, scratch) != want) std::abort();
  return 0;
}
