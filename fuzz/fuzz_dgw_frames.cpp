// Cuts frames off the input as a byte stream and decodes them, and decodes the
// whole input as one transport message.
#include <cstdint>
#include <cstring>
#include <string>

#include "parlox/dgw/frames.h"

namespace {

// The input takes two paths, a reader that yields frames until one fails and then the whole buffer
// again, and both end in the same length check.
class MemoryReader : public parlox::dgw::ByteReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  platform::Status ReadFull(char* dst, size_t n) override {
    // Subtracting cannot wrap, as pos_ never passes size_, while pos_ + n could. With 10 bytes,
    // pos_ 8 and n 4, 2 < 4 fails and the last two bytes are dropped.
    if (size_ - pos_ < n) {
      pos_ = size_;
      return platform::Fail("unexpected EOF");
    }
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return platform::Ok();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void decodeAndReencode(const parlox::dgw::Bytes& message) {
  platform::IgnoreError(parlox::dgw::decodeFrames(message, [](parlox::dgw::AnyFrame any) {
    const parlox::dgw::Frame& f = parlox::dgw::AsFrame(any);
    std::string buf;
    f.MarshalAppend(buf);
    // buf started empty, so its size is exactly what MarshalAppend wrote, which Length() must
    // match.
    if (buf.size() != f.Length()) __builtin_trap();
    (void)f.String();
  }), "only crashes matter here");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader reader(data, size);
  for (;;) {
    auto frame = parlox::dgw::readFrame(reader);
    if (!frame) break;
    decodeAndReencode(parlox::dgw::Bytes(std::move(*frame)));
  }
  decodeAndReencode(parlox::dgw::Bytes(std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}
