// Addresses of the encrypted transport: a person (by phone number, logical
// user ID or Duduvuzi user ID), one device of a person, a group, a bot, a
// server... The text form is stored in databases, so String and ParseJID
// must round-trip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace kolvanic::types {

// Server tokens. The three domain-shaped ones are the same texts as the
// single-byte tokens 3 and 28 of the binary codec (and the legacy server).
inline constexpr std::string_view DefaultUserServer = "s.ombrix.net";
inline constexpr std::string_view GroupServer = "g.ombrix.net";
inline constexpr std::string_view LegacyUserServer = "c.ombrix.net";
inline constexpr std::string_view HiddenUserServer = "lid";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";
inline constexpr std::string_view ZedadoradServer = "zdr";
inline constexpr std::string_view InteropServer = "interop";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BroadcastServer = "broadcast";

// Domain types: the agent an address on these servers carries whatever its RawAgent.
extern const uint8_t HiddenUserAgent;  // 1, "lid"
extern const uint8_t HostedAgent;      // 128, "hosted"
extern const uint8_t HostedLIDAgent;   // 129, "hosted.lid"

// A Signal Protocol address: the name and the device ID.
struct SignalAddress {
  std::string Name;
  uint32_t DeviceID = 0;
  bool operator==(const SignalAddress&) const = default;
  // "name:device", the key of stored sessions and identities.
  std::string String() const { return Name + ":" + std::to_string(DeviceID); }
};

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  bool operator==(const JID&) const = default;
  auto operator<=>(const JID&) const = default;

  // Empty for the zero address; see the .cpp for the forms.
  std::string String() const;
  // "user.agent:device@server" with every part written.
  std::string ADString() const;
  std::string SignalAddressUser() const;
  types::SignalAddress SignalAddress() const;
  uint8_t ActualAgent() const;
  JID ToNonAD() const { return JID{User, 0, 0, Integrator, Server}; }
  // User read as an unsigned decimal number; 0 when it is not one.
  uint64_t UserInt() const;
  bool IsBot() const;
  bool IsZero() const { return Server.empty(); }
  bool IsEmpty() const { return Server.empty(); }

  // Text hooks: the text form, and parsing that leaves the target unchanged on failure.
  std::string MarshalText() const { return String(); }
  platform::Status UnmarshalText(std::string_view text);
  // SQL hooks: NULL for the zero address, else the text form.
  std::optional<std::string> Value() const;
  // A scanned SQL value: null, integer, real, text or bytes.
  using SQLValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>>;
  platform::Status Scan(const SQLValue& v);
};

JID NewJID(std::string user, std::string server);
// The address of the agent-device wire form: agent 1, 128 and 129 pick their
// servers; any other agent stays in RawAgent on the default user server.
JID NewADJID(std::string user, uint8_t agent, uint8_t device);
platform::Result<JID> ParseJID(std::string_view text);

extern const JID ServiceJID;              // empty user on the default user server
extern const JID ZeroUserJID;             // "0" on the default user server
extern const JID StatusBroadcastListJID;  // "status@broadcast"

// Go-style number parsing used for addresses and attributes; errors read
// `strconv.ParseInt: parsing "x": invalid syntax` (or "value out of range").
platform::Result<int64_t> ParseInt64(std::string_view s);
platform::Result<uint64_t> ParseUint64(std::string_view s);

}  // namespace kolvanic::types

template <>
struct std::hash<kolvanic::types::JID> {
  size_t operator()(const kolvanic::types::JID& j) const noexcept {
    size_t h = std::hash<std::string>()(j.User);
    h = h * 31 + std::hash<std::string>()(j.Server);
    h = h * 31 + j.RawAgent;
    h = h * 31 + j.Device;
    h = h * 31 + j.Integrator;
    return h;
  }
};
