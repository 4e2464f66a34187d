// The pure steps of linking this device to an account: the QR client type,
// the checks and signatures of a pair success, and the parsers of the
// link-code and passkey notifications with the passkey confirmation code.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kolvanic/binary/node.h"
#include "kolvanic/proto/oxAdv/OXAdv.pb.h"
#include "kolvanic/proto/oxCompanionReg/OXCompanionReg.pb.h"
#include "kolvanic/types/webauthn.h"
#include "kolvanic/util/keys/keys.h"
#include "platform/base/error.h"

namespace kolvanic {

// The one-character client type of the QR codes: by the device properties'
// platform type, else by the login payload's user-agent platform, else "0".
std::string pairClientType(int32_t platformType, int32_t userAgentPlatform);

// Whether the account signed `identity`'s details and this device's identity
// key. Keys other than 32 bytes and signatures other than 64 fail unchecked.
bool verifyAccountSignature(const OXAdv::ADVSignedDeviceIdentity& identity, const util::keys::KeyPair& identityKey,
                            bool isHosted);
// This device's 64-byte signature of the details, its identity key and the account's key.
std::string generateDeviceSignature(const OXAdv::ADVSignedDeviceIdentity& identity,
                                    const util::keys::KeyPair& identityKey);

// Why a pair success is refused: what the server is told and the error.
struct PairFailure {
  int Code = 0;
  std::string Text;
  platform::Error Err;
};
// A pair success's identity once its HMAC and account signature held.
struct VerifiedPairIdentity {
  OXAdv::ADVSignedDeviceIdentity Signed;
  uint32_t KeyIndex = 0;
};
// Parses the "device-identity" container and checks it: the HMAC under the
// pairing secret (with the hosted prefix for hosted accounts), then the
// account's signature.
std::expected<VerifiedPairIdentity, PairFailure> verifyPairDeviceIdentity(std::string_view container,
                                                                          std::string_view advSecret,
                                                                          const util::keys::KeyPair& identityKey);

// The fields of a "link_code_companion_reg" child, read in order: the
// reference must equal `pairingRef`, the wrapped key must have 80 bytes or more.
struct CodePairFields {
  std::string ref;
  std::string wrappedPrimaryEphemeralPub;
  std::string primaryIdentityPub;
};
platform::Result<CodePairFields> parseCodePairFields(const binary::Node& reg, std::string_view pairingRef);

platform::Result<types::WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node);
platform::Result<OXCompanionReg::PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(
    const binary::Node& node);
// "XXXX-XXXX": the first 5 bytes of SHA-256(companion nonce, primary key),
// each XOR the primary's nonce byte, in base 32 without look-alike characters.
std::string passkeyConfirmationCode(std::string_view companionNonce, std::string_view primaryPublicKey,
                                    std::string_view primaryNonce);

}  // namespace kolvanic
