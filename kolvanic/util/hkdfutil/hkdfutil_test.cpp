#include "kolvanic/util/hkdfutil/hkdfutil.h"

#include <gtest/gtest.h>

namespace kolvanic::util::hkdfutil {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(HKDF, RFC5869Vectors) {
  // Test case 1.
  const std::string ikm(22, '\x0b');
  const std::string salt = Hex("000102030405060708090a0b0c");
  const std::string info = Hex("f0f1f2f3f4f5f6f7f8f9");
  const std::string okm = Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(SHA256(ikm, salt, info, 42), okm);
  // A longer output (media keys take 112 bytes) begins with the shorter one.
  auto longer = SHA256(ikm, salt, info, 112);
  ASSERT_EQ(longer.size(), 112u);
  EXPECT_EQ(longer.substr(0, 42), okm);
  // Test case 3: no salt, no info.
  EXPECT_EQ(SHA256(ikm, std::nullopt, "", 42),
            Hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

}  // namespace
}  // namespace kolvanic::util::hkdfutil
