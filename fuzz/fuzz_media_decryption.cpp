// Reads the input as a downloaded encrypted media file of each media type
// under one media key: its MAC checked as a download checks it (the last 10
// bytes), then decrypted and unpadded whatever the MAC said. The input is
// also encrypted as a file and must decrypt back to itself with a valid MAC.
// Seeds: fuzz/seeds/fuzz_media_decryption (the files of the media tests,
// plain and encrypted under the key below).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kolvanic/media.h"
#include "platform/crypto/crypto.h"

namespace {

// The media key of the seeds.
const std::string kMediaKey(32, '\x07');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {kolvanic::MediaImage, kolvanic::MediaVideo, kolvanic::MediaDocument,
                                kolvanic::MediaHistory, kolvanic::MediaAppState}) {
    auto keys = kolvanic::getMediaKeys(kMediaKey, type);
    if (!keys) std::abort();
    if (input.size() > kolvanic::kMediaMACSize) {
      const std::string_view ciphertext = input.substr(0, input.size() - kolvanic::kMediaMACSize);
      const std::string_view mac = input.substr(ciphertext.size());
      (void)platform::crypto::Equal(kolvanic::mediaFileMAC(keys->MACKey, keys->IV, ciphertext), mac);
      std::string body(ciphertext);
      if (kolvanic::decryptMediaFileInPlace(*keys, body) && body.size() > ciphertext.size()) std::abort();
    }
    auto stored = kolvanic::encryptMediaFile(*keys, input);
    if (!stored || stored->size() <= kolvanic::kMediaMACSize) std::abort();
    std::string body = stored->substr(0, stored->size() - kolvanic::kMediaMACSize);
    if (kolvanic::mediaFileMAC(keys->MACKey, keys->IV, body) != stored->substr(body.size())) std::abort();
    if (!kolvanic::decryptMediaFileInPlace(*keys, body) || body != input) std::abort();
  }
  return 0;
}
