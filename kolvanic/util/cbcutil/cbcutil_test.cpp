#include "kolvanic/util/cbcutil/cbcutil.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace kolvanic::util::cbcutil {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// NIST SP 800-38A F.2.1, CBC-AES128.
const std::string kKey = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIV = Hex("000102030405060708090a0b0c0d0e0f");
const std::string kPlain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const std::string kCipher = Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

TEST(CBC, KnownAnswerAndLengths) {
  auto out = Encrypt(kKey, kIV, kPlain);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 48u);  // two blocks and a whole block of padding
  EXPECT_EQ(out->substr(0, 32), kCipher);
  EXPECT_GE(out->capacity(), 58u);  // room for a MAC behind the cipher text
  EXPECT_EQ(*Decrypt(kKey, kIV, *out), kPlain);

  EXPECT_EQ(Encrypt(kKey, kIV, std::string(16, 'a'))->size(), 32u);
  EXPECT_EQ(Encrypt(kKey, kIV, "")->size(), 16u);

  auto withIV = Encrypt(kKey, std::nullopt, std::string(16, 'a'));
  ASSERT_TRUE(withIV);
  ASSERT_EQ(withIV->size(), 48u);
  EXPECT_EQ(*Decrypt(kKey, withIV->substr(0, 16), withIV->substr(16)), std::string(16, 'a'));
}

TEST(CBC, DecryptErrors) {
  for (size_t n : {0u, 17u}) {
    auto r = Decrypt(kKey, kIV, std::string(n, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ciphertext isn't a multiple of block size: " + std::to_string(n) + " / 16");
  }
  // The first known-answer block decrypts to a last byte of 0x2a: more padding than bytes.
  auto over = Decrypt(kKey, kIV, kCipher.substr(0, 16));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "padding is greater then the length: 42 / 16");

  // A last byte of 0x00 keeps all 16 bytes.
  std::string zeroEnd(15, 'z');
  zeroEnd.push_back('\0');
  auto c = platform::crypto::CbcEncrypt(kKey, kIV, zeroEnd);
  EXPECT_EQ(*Decrypt(kKey, kIV, c->substr(0, 16)), zeroEnd);

  EXPECT_TRUE(platform::Is(Decrypt("short", kIV, kCipher).error(), platform::crypto::ErrInvalidKeySize));
  EXPECT_TRUE(platform::Is(Encrypt("short", kIV, "x").error(), platform::crypto::ErrInvalidKeySize));
}

}  // namespace
}  // namespace kolvanic::util::cbcutil
