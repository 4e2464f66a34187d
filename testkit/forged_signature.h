// Signatures that anyone can make, without a private key, for a Curve25519
// public key of small order (the all-zero key among them): the kind of forged
// certificate a verifier must refuse. For tests of signature checks only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The u-coordinates (32 bytes, little-endian) of Curve25519 points whose
// order divides 8, canonical and not.
const std::vector<std::string>& SmallOrderCurveKeys();

// A 64-byte XEdDSA signature of `message` that verifies under the small-order
// key `u` with a verifier that does not refuse such keys.
std::string ForgeSmallOrderSignature(std::string_view u, std::string_view message);

}  // namespace testkit
