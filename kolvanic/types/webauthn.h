// The WebAuthn request options a passkey pairing hands to the user: the
// challenge and credential IDs as raw bytes (their JSON form is unpadded
// base64url), the extensions as their JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kolvanic::types {

struct AllowedCredential {
  std::string ID;  // raw bytes
  std::string Type;
  std::vector<std::string> Transports;
  bool operator==(const AllowedCredential&) const = default;
};

struct WebAuthnPublicKey {
  std::string Challenge;  // raw bytes
  int64_t Timeout = 0;
  std::string RelyingPartID;
  std::vector<AllowedCredential> AllowCredentials;
  std::string UserVerification;
  std::string Extensions;  // JSON text; empty when absent
  bool operator==(const WebAuthnPublicKey&) const = default;
};

}  // namespace kolvanic::types
