// The records of the encrypted-device registration through the service's
// ICDC endpoints: the account's device-identity list and the registration's
// answer, and the hash of an identity list that the registration carries.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/identity.h"
#include "platform/json/json.h"

namespace parlox {

// The browser identity the encrypted device presents.
inline constexpr const char* kBrowserUserAgent = platform::http::identity::kUserAgent;

// The account's current device identities.
struct ICDCFetchResponse {
  std::vector<std::string> DeviceIdentities;  // unpadded URL-safe base64 of 32-byte keys
  int64_t ICDCSeq = 0;
  int64_t Status = 0;  // not looked at

  // The identity keys in order; the first undecodable entry fails.
  platform::Result<std::vector<std::string>> DeviceIdentityBytes() const;

  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("device_identities", &ICDCFetchResponse::DeviceIdentities),
                      Field("icdc_seq", &ICDCFetchResponse::ICDCSeq), Field("status", &ICDCFetchResponse::Status)};
  }
};

// The registration's answer; Status 200 means registered.
struct ICDCRegisterResponse {
  bool ICDCSuccess = false;  // not looked at
  std::string Product;
  int64_t Status = 0;
  std::string Type;
  int64_t OXDeviceID = 0;  // the device number the service assigned

  static auto JsonFields() {
    using platform::json::Field;
    using T = ICDCRegisterResponse;
    return std::tuple{Field("icdc_success", &T::ICDCSuccess), Field("product", &T::Product),
                      Field("status", &T::Status), Field("type", &T::Type), Field("ox_device_id", &T::OXDeviceID)};
  }
};

// The first 10 bytes of SHA-256 over the 32-byte keys sorted in byte order
// and joined; the same for any order of the same keys.
std::string calculateIdentitiesHash(const std::vector<std::string>& identities);

}  // namespace parlox
