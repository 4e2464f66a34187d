/*
 * Checks unpadding against a table of inputs, versions and results, and padding by repeated random
 * draws and a round trip. The sentinels' texts are compared too, so rewording them breaks a test.
 */
#include <gtest/gtest.h>

#include <set>

#include "kolvanic/internals.h"

namespace kolvanic {
namespace {

using namespace std::string_literals;

TEST(Padding, UnpadByVersion) {
  struct Case {
    std::string name;
    std::string in;
    int64_t version;
    std::string out;  // when no error
    // Null when success is expected; otherwise the sentinel the error must match, and out is not
    // looked at.
    const platform::Error* err;
  };
  // The s suffix keeps a trailing NUL, which a plain literal would lose on conversion to
  // std::string.
  const std::vector<Case> cases = {
      {"three bytes of three", "abc\x03\x03\x03", 2, "abc", nullptr},
      {"last three not all three", "abc\x02\x03", 2, "", &ErrInvalidPadding},
      {"last byte zero is empty padding", "abc\0"s, 2, "abc\0"s, nullptr},
      {"one byte of one", "\x01", 2, "", nullptr},
      {"last byte larger than input", "a\x05", 2, "", &ErrInvalidPadding},
      {"empty", "", 2, "", &ErrPlaintextEmpty},
      {"version 0 (attribute absent) is unpadded", "xy\x02\x02", 0, "xy", nullptr},
      {"version 3 unchanged", "abc\x03\x03\x03", 3, "abc\x03\x03\x03", nullptr},
      {"version 3 bad padding unchanged", "abc\x02\x03", 3, "abc\x02\x03", nullptr},
      {"version 3 empty unchanged", "", 3, "", nullptr},
      {"full fifteen", std::string(15, '\x0f'), 2, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = unpadMessage(c.in, c.version);
    if (c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(platform::Is(got.error(), *c.err)) << got.error().Text();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.out);
    }
  }
  EXPECT_EQ(ErrPlaintextEmpty.Text(), "plaintext is empty");
  EXPECT_EQ(ErrInvalidPadding.Text(), "plaintext doesn't have expected padding");
}

TEST(Padding, PadGivesOneToFifteenBytesOfTheCount) {
  std::set<size_t> seen;
  // Length 15 comes from two of the sixteen masked values, 0 and 15, the others from one each.
  // Missing a given length in all 2000 draws has odds of at most (15/16)^2000, far below one in a
  // billion.
  for (int i = 0; i < 2000; ++i) {
    const std::string pad = padMessage("");
    ASSERT_GE(pad.size(), 1u);
    ASSERT_LE(pad.size(), 15u);
    for (char c : pad) ASSERT_EQ(uint8_t(c), pad.size());
    seen.insert(pad.size());
  }
  // Every length turns up over this many draws (each has odds of at least 1/16).
  EXPECT_EQ(seen.size(), 15u);

  // The text in front must survive, and version 2 is used because version 3 would return the
  // padding unstripped.
  const std::string padded = padMessage("hello");
  EXPECT_EQ(padded.substr(0, 5), "hello");
  EXPECT_TRUE(isValidPadding(padded));
  auto back = unpadMessage(padded, 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "hello");
}

}  // namespace
}  // namespace kolvanic
