// A read-only byte slice that shares ownership of its buffer, so decoded frames
// can point into a received message without copying it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace parlox::dgw {

class Bytes {
 public:
  Bytes() = default;
  // Takes the bytes over into a new shared buffer.
  Bytes(std::string s)  // NOLINT(google-explicit-constructor): bytes are built from text freely
      : buf_(std::make_shared<const std::string>(std::move(s))), len_(buf_->size()) {}
  Bytes(const char* s) : Bytes(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Bytes(std::shared_ptr<const std::string> buf, size_t off, size_t len)
      : buf_(std::move(buf)), off_(off), len_(len) {}

  std::string_view view() const { return buf_ ? std::string_view(*buf_).substr(off_, len_) : std::string_view(); }
  const char* data() const { return view().data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  unsigned char operator[](size_t i) const { return static_cast<unsigned char>((*buf_)[off_ + i]); }

  // The bytes from `off` on, `len` of them at most; shares the buffer.
  Bytes sub(size_t off, size_t len = std::string::npos) const {
    if (off > len_) off = len_;
    if (len > len_ - off) len = len_ - off;
    return Bytes(buf_, off_ + off, len);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace parlox::dgw
