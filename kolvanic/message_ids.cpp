// IDs of outgoing messages, and the participant-list hash by which the
// service checks that a send went to the devices it knows for the chat.
#include <algorithm>
#include <stdexcept>

#include "kolvanic/message_sender.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

using types::JID;

namespace {

// Throws instead of returning an error, so both ID generators below pass the exception on to their
// callers and never yield an ID with weak or missing randomness.
std::string randomBytes(size_t n) {
  auto bytes = platform::crypto::RandomBytes(n);
  if (!bytes) throw std::runtime_error("secure random source failed: " + bytes.error().Text());
  return std::move(*bytes);
}

}  // namespace

// Puts the milliseconds above 22 random bits: at 1 ms with random bits 5 the ID is 4194304 + 5 =
// 4194309. IDs of different milliseconds sort by time, those within one millisecond by chance.
int64_t GenerateDuduvuziMessageID(types::Time now) {
  const std::string r = randomBytes(4);
  uint32_t random = 0;
  // The cast to uint8_t stops a negative char from sign-extending over the bytes already
  // collected.
  for (char c : r) random = (random << 8) | static_cast<uint8_t>(c);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The service's form: the shift overflows the signed range from 2039 on.
  return static_cast<int64_t>((static_cast<uint64_t>(ms) << 22) | (random & 0x3FFFFF));
}

std::string internal::MessageSender::GenerateMessageID() {
  const auto settings = settings_();
  const types::Time now = settings.Clock ? settings.Clock->Now() : std::chrono::system_clock::now();
  if (settings.Zedadorad) return std::to_string(GenerateDuduvuziMessageID(now));
  std::string data;
  const uint64_t secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Appends the seconds as eight bytes, highest first.
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((secs >> shift) & 0xFF);
  if (device_) {
    if (auto own = device_->ID(); own && !own->Server.empty()) {
      data += own->User + "@" + std::string(types::LegacyUserServer);
    }
  }
  data += randomBytes(16);
  // Only 9 of the 32 hash bytes are used, so the ID has 4 + 18 = 22 characters.
  const std::string hash = platform::crypto::Sha256(data);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "3EB0";
  for (size_t i = 0; i < 9; ++i) {
    const auto b = static_cast<uint8_t>(hash[i]);
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

std::string participantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  // Sorting makes the hash independent of the order of the devices. Duplicates are kept and do
  // change it.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  // Six bytes encode to exactly eight base64 characters, without padding.
  std::string b64 = platform::crypto::Base64Encode(platform::crypto::Sha256(joined).substr(0, 6));
  return "2:" + b64.substr(0, 8);
}

}  // namespace kolvanic
