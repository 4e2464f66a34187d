/*
 * Checks the encoder against fixed input and output pairs for three alphabets, then checks that an
 * alphabet of the wrong length is refused.
 */
#include "platform/text/base32.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform::text {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
// Leaves out 0, I, O and U: 9 digits and 23 letters make 32, with 1 at index 0 and Z at index 31.
constexpr std::string_view kNoLookAlike = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";

TEST(Base32, KnownVectors) {
  struct Case {
    std::string_view alphabet;
    std::string_view in;
    std::optional<char> pad;
    std::string_view want;
  };
  // The RFC 4648 test vectors for both of its alphabets, with and without padding.
  const Case cases[] = {
      {kStd, "", '=', ""},
      {kStd, "f", '=', "MY======"},
      {kStd, "fo", '=', "MZXQ===="},
      {kStd, "foo", '=', "MZXW6==="},
      {kStd, "foob", '=', "MZXW6YQ="},
      {kStd, "fooba", '=', "MZXW6YTB"},
      {kStd, "foobar", '=', "MZXW6YTBOI======"},
      {kStd, "foobar", std::nullopt, "MZXW6YTBOI"},
      {kHex, "f", '=', "CO======"},
      {kHex, "foobar", '=', "CPNMUOJ1E8======"},
      {kHex, "fooba", std::nullopt, "CPNMUOJ1"},
      // Every bit pattern reaches the alphabet's ends.
      {kNoLookAlike, std::string_view("\x00\x00\x00\x00\x00", 5), '=', "11111111"},
      {kNoLookAlike, "\xff\xff\xff\xff\xff", '=', "ZZZZZZZZ"},
      {kNoLookAlike, "\x08\x86\x42\x98\xe8", '=', "23456789"},
  };
  // The last case packs the indexes 1 to 8 into 5 bytes (00001 00010 00011 and so on), so a wrong
  // bit order would spoil "23456789". The all-zero input is given with its length, since a view of
  // the bare literal would be empty.
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.in, c.alphabet, c.pad), c.want) << c.alphabet << " " << c.in;
  }
}

TEST(Base32, AlphabetMustHave32Characters) {
  EXPECT_THROW(Base32Encode("x", "ABC", '='), std::invalid_argument);
  // One character too many is refused just as too few are.
  EXPECT_THROW(Base32Encode("x", std::string(33, 'A'), '='), std::invalid_argument);
}

}  // namespace
}  // namespace platform::text
