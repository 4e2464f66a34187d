/*
 * Exercises key-pair creation, signed pre-keys and the curve signature check against the real
 * random source, one published X25519 vector and the forged signatures of the testkit. Keys pass
 * from NewKeyPair through CreateSignedPreKey or CurveSign into CurveVerify, so a fault in signing
 * or in checking shows up as a mismatch between the two.
 */
#include "kolvanic/util/keys/keys.h"

#include <gtest/gtest.h>

#include "testkit/forged_signature.h"

namespace kolvanic::util::keys {
namespace {

TEST(KeyPair, ClampedAndReproducible) {
  for (int i = 0; i < 16; ++i) {
    auto kp = NewKeyPair();
    ASSERT_EQ(kp->Priv.size(), 32u);
    ASSERT_EQ(kp->Pub.size(), 32u);
    // Clamping clears the low three bits of the first byte; in the last byte it clears the top bit
    // and sets the one below, hence 0x40 under the mask 0xC0.
    EXPECT_EQ(uint8_t(kp->Priv[0]) & 7, 0);
    EXPECT_EQ(uint8_t(kp->Priv[31]) & 0xC0, 0x40);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp->Priv)->Pub, kp->Pub);
  }
  // RFC 7748 section 6.1: Alice's key pair.
  const std::string priv = "\x77\x07\x6d\x0a\x73\x18\xa5\x7d\x3c\x16\xc1\x72\x51\xb2\x66\x45\xdf\x4c\x2f\x87\xeb\xc0"
                           "\x99\x2a\xb1\x77\xfb\xa5\x1d\xb9\x2c\x2a";
  const std::string pub = "\x85\x20\xf0\x09\x89\x30\xa7\x54\x74\x8b\x7d\xdc\xb4\x3e\xf7\x5a\x0d\xbf\x3a\x0d\x26\x38"
                          "\x1a\xf4\xeb\xa4\xa9\x8e\xaa\x9b\x4e\x6a";
  // This private key is not in clamped form: 0x77 has its low three bits set and 0x2a has bit 6
  // clear. The expected public key therefore comes out only if the X25519 step clamps the scalar
  // itself.
  EXPECT_EQ(NewKeyPairFromPrivateKey(priv)->Pub, pub);
}

TEST(SignedPreKey, VerifiesAndRefusesChanges) {
  auto identity = NewKeyPair();
  auto pre = identity->CreateSignedPreKey(1);
  EXPECT_EQ(pre->KeyID, 1u);
  ASSERT_TRUE(pre->Signature.has_value());
  ASSERT_EQ(pre->Signature->size(), 64u);

  // The signed bytes are the type byte 0x05 and the 32-byte public key, 33 in all; the key ID is
  // not covered by the signature.
  const std::string message = std::string(1, '\x05') + pre->KeyPair.Pub;
  EXPECT_TRUE(CurveVerify(identity->Pub, message, *pre->Signature));

  std::string flipped = *pre->Signature;
  flipped[10] ^= 0x01;
  EXPECT_FALSE(CurveVerify(identity->Pub, message, flipped));
  std::string otherMessage = message;
  // Index 0 is the type byte, so index 5 changes byte 4 of the pre-key's public key.
  otherMessage[5] ^= 0x80;
  EXPECT_FALSE(CurveVerify(identity->Pub, otherMessage, *pre->Signature));
  EXPECT_FALSE(CurveVerify(NewKeyPair()->Pub, message, *pre->Signature));
  EXPECT_FALSE(CurveVerify(identity->Pub, message, pre->Signature->substr(0, 63)));

  auto oneTime = NewPreKey(7);
  EXPECT_FALSE(oneTime->Signature.has_value());
  // Sign returns the signature without storing it, so the one-time pre-key stays unsigned.
  EXPECT_TRUE(CurveVerify(identity->Pub, std::string(1, '\x05') + oneTime->KeyPair.Pub, identity->Sign(*oneTime)));
}

// Signatures that anyone can make for a small-order key are refused, in every
// encoding of such a key; ordinary keys are not mistaken for small-order ones.
TEST(CurveVerify, RefusesSmallOrderKeys) {
  const std::string message = "details of a certificate";
  const auto& keys = testkit::SmallOrderCurveKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(IsSmallOrderKey(keys[i])) << "key " << i;
    EXPECT_FALSE(CurveVerify(keys[i], message, testkit::ForgeSmallOrderSignature(keys[i], message))) << "key " << i;
  }
  for (int i = 0; i < 8; ++i) {
    auto kp = NewKeyPair();
    EXPECT_FALSE(IsSmallOrderKey(kp->Pub));
    EXPECT_TRUE(CurveVerify(kp->Pub, message, CurveSign(kp->Priv, message)));
  }
  // An empty string is not a 32-byte key, so it is not classed as small-order.
  EXPECT_FALSE(IsSmallOrderKey(""));
}

}  // namespace
}  // namespace kolvanic::util::keys
