/*
 * Turns addresses into their text form and back, and derives from them the Signal name, the bot
 * test and the SQL value. ParseJID splits the text and hands agent and device numbers to
 * ParseInt64. UnmarshalText and Scan go through ParseJID, and Value through String, so the stored
 * form has one writer and one reader. Parse failures come back as Result or Status values.
 */
#include "kolvanic/types/jid.h"

#include <charconv>
#include <limits>

#include "platform/base/strings.h"

namespace kolvanic::types {

const uint8_t HiddenUserAgent = 1;
const uint8_t HostedAgent = 128;
const uint8_t HostedLIDAgent = 129;

const JID ServiceJID{"", 0, 0, 0, std::string(DefaultUserServer)};
const JID ZeroUserJID{"0", 0, 0, 0, std::string(DefaultUserServer)};
const JID StatusBroadcastListJID{"status", 0, 0, 0, std::string(BroadcastServer)};

namespace {

platform::Error numError(std::string_view fn, std::string_view s, std::string_view why) {
  return platform::Error("strconv." + std::string(fn) + ": parsing " + platform::Quote(s) + ": " + std::string(why));
}

// An empty text is not a number: this is what turns "", "+" and "-" into syntax errors.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Agent or device number: signed decimal, kept to its low bits by the caller.
platform::Result<int64_t> parseDevice(std::string_view s) {
  auto n = ParseInt64(s);
  if (!n) return platform::Fail(platform::Wrapf(n.error(), "failed to parse device from JID: %w"));
  return *n;
}

}  // namespace

platform::Result<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return platform::Fail(numError("ParseUint", s, "invalid syntax"));
  if (!allDigits(s)) return platform::Fail(numError("ParseUint", s, "invalid syntax"));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return platform::Fail(numError("ParseUint", s, "value out of range"));
  if (ec != std::errc() || p != s.data() + s.size()) return platform::Fail(numError("ParseUint", s, "invalid syntax"));
  return v;
}

platform::Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return platform::Fail(numError("ParseInt", s, "invalid syntax"));
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // The negative side reaches one further, 2^63 against 2^63 - 1, so the minimum int64_t parses.
  // On overflow from_chars leaves mag at 0, so ec has to be tested as well as mag.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || mag > limit) return platform::Fail(numError("ParseInt", s, "value out of range"));
  if (ec != std::errc() || p != digits.data() + digits.size()) return platform::Fail(numError("ParseInt", s, "invalid syntax"));
  // Negated while still unsigned, where wrapping is defined: for 2^63, 0 - mag is 2^63 again and
  // the cast gives the minimum value.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

JID NewJID(std::string user, std::string server) { return JID{std::move(user), 0, 0, 0, std::move(server)}; }

JID NewADJID(std::string user, uint8_t agent, uint8_t device) {
  JID j;
  j.User = std::move(user);
  j.Device = device;
  // These three agents are expressed by the server alone and RawAgent stays 0, so user 5, agent 1,
  // device 3 equals the address parsed from "5:3@lid".
  if (agent == HiddenUserAgent) {
    j.Server = HiddenUserServer;
  } else if (agent == HostedAgent) {
    j.Server = HostedServer;
  } else if (agent == HostedLIDAgent) {
    j.Server = HostedLIDServer;
  } else {
    j.Server = DefaultUserServer;
    j.RawAgent = agent;
  }
  return j;
}

platform::Result<JID> ParseJID(std::string_view text) {
  auto parts = platform::Split(text, "@");
  // Without an "@" the whole text is the server, the form String writes for an empty user; an
  // empty text thus gives the zero address.
  if (parts.size() == 1) return NewJID("", parts[0]);
  JID j;
  j.User = parts[0];
  j.Server = parts[1];
  // Dots and colons are counted in the user part alone, so a dotted server name does no harm. The
  // dot is tried first because the agent form may hold a colon too: "123.1:2" splits into user
  // 123, agent 1, device 2.
  if (j.User.find('.') != std::string::npos) {
    auto dots = platform::Split(j.User, ".");
    if (dots.size() != 2) return platform::Fail("unexpected number of dots in JID");
    auto colons = platform::Split(dots[1], ":");
    if (colons.size() > 2) return platform::Fail("unexpected number of colons in JID");
    j.User = dots[0];
    auto agent = parseDevice(colons[0]);
    if (!agent) return platform::Fail(agent.error());
    // Keeps the low 8 bits, so agent 300 becomes 44; the 16-bit device below turns 65541 into 5
    // and -1 into 65535.
    j.RawAgent = static_cast<uint8_t>(*agent);
    if (colons.size() == 2) {
      auto device = parseDevice(colons[1]);
      if (!device) return platform::Fail(device.error());
      j.Device = static_cast<uint16_t>(*device);
    }
  } else if (j.User.find(':') != std::string::npos) {
    auto colons = platform::Split(j.User, ":");
    if (colons.size() != 2) return platform::Fail("unexpected number of colons in JID");
    j.User = colons[0];
    auto device = parseDevice(colons[1]);
    if (!device) return platform::Fail(device.error());
    j.Device = static_cast<uint16_t>(*device);
  }
  return j;
}

std::string JID::String() const {
  if (Server.empty()) return "";
  if (RawAgent > 0) {
    return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
  }
  if (Device > 0) return User + ":" + std::to_string(Device) + "@" + Server;
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::ADString() const {
  return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
}

uint8_t JID::ActualAgent() const {
  // The server outranks RawAgent on these four: a RawAgent of 5 on the default user server still
  // yields 0.
  if (Server == DefaultUserServer) return 0;
  if (Server == HiddenUserServer) return HiddenUserAgent;
  if (Server == HostedServer) return HostedAgent;
  if (Server == HostedLIDServer) return HostedLIDAgent;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  const uint8_t agent = ActualAgent();
  // The suffix stands in for the server, which the name leaves out: user 7 is "7_1" on "lid" and
  // "7_128" on "hosted", so their session keys differ.
  if (agent != 0) return User + "_" + std::to_string(agent);
  return User;
}

types::SignalAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

uint64_t JID::UserInt() const {
  auto v = ParseUint64(User);
  return v ? *v : 0;
}

bool JID::IsBot() const {
  if (Server == BotServer) return true;
  if (Server != DefaultUserServer || Device != 0) return false;
  auto digitsAfter = [&](std::string_view prefix, size_t n) {
    std::string_view u = User;
    return u.size() == prefix.size() + n && u.starts_with(prefix) && allDigits(u.substr(prefix.size()));
  };
  return digitsAfter("1313555", 4) || digitsAfter("131655500", 2);
}

platform::Status JID::UnmarshalText(std::string_view text) {
  auto j = ParseJID(text);
  if (!j) return platform::Fail(j.error());
  *this = std::move(*j);
  return platform::Ok();
}

std::optional<std::string> JID::Value() const {
  // Only the server decides: a user without a server is stored as NULL as well.
  if (IsZero()) return std::nullopt;
  return String();
}

platform::Status JID::Scan(const SQLValue& v) {
  // A null leaves the target as it was instead of clearing it, so a reused JID keeps its earlier
  // address.
  if (std::holds_alternative<std::monostate>(v)) return platform::Ok();
  if (auto* s = std::get_if<std::string>(&v)) return UnmarshalText(*s);
  if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
    return UnmarshalText(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
  const char* kind = std::holds_alternative<int64_t>(v) ? "int64" : "float64";
  return platform::Fail(std::string("unsupported type ") + kind + " for scanning JID");
}

}  // namespace kolvanic::types
