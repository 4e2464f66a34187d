/*
 * Tests the set hash at two levels: the word arithmetic on short hand-written strings, and the add
 * and subtract behaviour of PatchIntegrity on full 128-byte hashes. The expected expansion comes
 * from a direct HKDF call rather than from the code under test.
 */
#include "kolvanic/appstate/lthash/lthash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/crypto.h"

namespace kolvanic::appstate::lthash {
namespace {

// Takes ints because byte values above 127 in a braced list of char would be a narrowing error
// where char is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The hash of an empty set, as long as PatchIntegrity's ExpandSize.
std::string Zero() { return std::string(128, '\0'); }

// Repeats the info text and length as literals, so a change to either in PatchIntegrity makes the
// tests fail.
std::string Expand(const std::string& value) {
  return *platform::crypto::HkdfSha256(value, "", "Ombrix Patch Integrity", 128);
}

TEST(LTHash, WordArithmeticWraps) {
  struct Case {
    const char* name;
    std::string base, input;
    bool subtract;
    std::string want;
  } cases[] = {
      {"0xFFFF + 1 wraps to 0 without carrying into the next word", Bytes({0xFF, 0xFF, 0x00, 0x00}),
       Bytes({0x01, 0x00, 0x00, 0x00}), false, Bytes({0x00, 0x00, 0x00, 0x00})},
      {"0 - 1 wraps to 0xFFFF without borrowing from the next word", Bytes({0x00, 0x00, 0x05, 0x00}),
       Bytes({0x01, 0x00, 0x00, 0x00}), true, Bytes({0xFF, 0xFF, 0x05, 0x00})},
      {"words are little-endian: the low byte carries into the high byte", Bytes({0xFF, 0x00}), Bytes({0x01, 0x00}),
       false, Bytes({0x00, 0x01})},
      {"the high byte borrows from nothing below it", Bytes({0x00, 0x01}), Bytes({0x01, 0x00}), true,
       Bytes({0xFF, 0x00})},
      {"0x8000 + 0x8000 wraps to 0", Bytes({0x00, 0x80}), Bytes({0x00, 0x80}), false, Bytes({0x00, 0x00})},
  };
  for (const auto& c : cases) {
    std::string base = c.base;
    // Called directly because SubtractThenAddInPlace would reject these two- and four-byte
    // strings.
    LTHash::performPointwiseWithOverflow(base, c.input, c.subtract);
    EXPECT_EQ(base, c.want) << c.name;
  }
}

TEST(LTHash, SetProperties) {
  const std::vector<std::string> a{"value one"}, b{"value two"}, c{"value three"};
  const std::vector<std::string> abc{"value one", "value two", "value three"};
  const std::vector<std::string> cab{"value three", "value one", "value two"};
  const std::vector<std::string> none;

  // Adding one value to the zero hash gives its expansion.
  std::string h = Zero();
  PatchIntegrity.SubtractThenAddInPlace(h, none, a);
  EXPECT_EQ(h, Expand("value one"));

  // Subtracting it again gives zeros.
  PatchIntegrity.SubtractThenAddInPlace(h, a, none);
  EXPECT_EQ(h, Zero());

  // Order of the values does not matter, within one call or across calls.
  std::string h1 = Zero(), h2 = Zero(), h3 = Zero();
  // h1 and h2 add the same three values in different orders within one call; h3 adds them in
  // reverse over three calls.
  PatchIntegrity.SubtractThenAddInPlace(h1, none, abc);
  PatchIntegrity.SubtractThenAddInPlace(h2, none, cab);
  PatchIntegrity.SubtractThenAddInPlace(h3, none, c);
  PatchIntegrity.SubtractThenAddInPlace(h3, none, b);
  PatchIntegrity.SubtractThenAddInPlace(h3, none, a);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(h1, h3);
  // Guards the equalities above, which would also hold if adding did nothing.
  EXPECT_NE(h1, Zero());

  // Subtracting and adding the same value in one call leaves the hash as it was.
  std::string h4 = h1;
  // The value is subtracted first and then added back, so even words that wrap below zero return
  // to their old value.
  PatchIntegrity.SubtractThenAddInPlace(h4, b, b);
  EXPECT_EQ(h4, h1);

  // Subtracting every value that was added gives zeros again.
  PatchIntegrity.SubtractThenAddInPlace(h1, cab, none);
  EXPECT_EQ(h1, Zero());
}

TEST(LTHash, HashOfTheWrongLengthIsABug) {
  // Half the required length; the call must throw instead of hashing the first 64 bytes.
  std::string shortHash(64, '\0');
  const std::vector<std::string> a{"x"};
  EXPECT_THROW(PatchIntegrity.SubtractThenAddInPlace(shortHash, {}, a), std::logic_error);
}

}  // namespace
}  // namespace kolvanic::appstate::lthash
