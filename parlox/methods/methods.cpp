#include "parlox/methods/methods.h"

#include <re2/re2.h>

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace parlox::methods {

EpochIDGenerator::EpochIDGenerator(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

int64_t EpochIDGenerator::Next() {
  std::lock_guard lk(mu_);
  const int64_t ms = clock_->NowMillis();
  if (ms > last_ms_) {
    last_ms_ = ms;
    counter_ = 0;
  } else if (++counter_ > 1023) {
    // The counter has ten bits; borrow the next millisecond rather than overflow into it.
    ++last_ms_;
    counter_ = 0;
  }
  return (last_ms_ << 22) | (counter_ << 12) | 42;
}

int64_t GenerateEpochID() {
  static auto& generator = *new EpochIDGenerator(platform::Clock::Real());
  return generator.Next();
}

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string RandomGroup() {
  std::string out;
  while (out.size() < 6) {
    auto buf = platform::crypto::RandomBytes(16);
    // A failing system random source is not a condition the callers can handle.
    if (!buf) throw std::runtime_error(buf.error().Text());
    for (char ch : *buf) {
      auto b = static_cast<unsigned char>(ch);
      // 248 = 4 * 62: rejecting larger bytes keeps the draw uniform.
      if (b >= 248 || out.size() == 6) continue;
      char c = kAlphabet[b % kAlphabet.size()];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace

std::string GenerateWebsessionID(bool full_form) {
  if (full_form) return RandomGroup() + ":" + RandomGroup() + ":" + RandomGroup();
  return ":" + RandomGroup() + ":" + RandomGroup();
}

std::string PreprocessJSObject(std::string_view text) {
  static const re2::RE2 pattern{std::string(kObjectKeyPattern)};
  std::string out(text);
  re2::RE2::GlobalReplace(&out, pattern, R"(\1 "\2":)");
  return out;
}

}  // namespace parlox::methods
