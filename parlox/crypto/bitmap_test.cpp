/*
 * Checks the bitmap text from whole inputs down to single run codes and packed characters, then
 * the rule for dropping a computed text and the handling of very large bit numbers. Compress runs
 * the usual order of calls: update first, then compress.
 */
#include "parlox/crypto/bitmap.h"

#include <gtest/gtest.h>

namespace parlox::crypto {
namespace {

std::string Compress(const std::vector<int64_t>& raw) {
  Bitmap b = NewBitmap();
  b.Update(raw);
  return b.ToCompressedString().CompressedStr;
}

TEST(BitmapTest, Examples) {
  const std::pair<std::vector<int64_t>, const char*> cases[] = {
      {{1, 2, 4}, "lw"},
      {{3}, "e"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "h0"},
      {{4, 2, 1, 2, 4, 4}, "lw"},  // order and repeats change nothing
      {{}, ""},
      {{-3, -1}, ""},
      {{0}, "M"},  // "1" + "1", padded: 110000
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(Compress(raw), want);
}

TEST(BitmapTest, RunLengthAndPacking) {
  const std::pair<uint64_t, const char*> codes[] = {
      {1, "1"}, {2, "010"}, {3, "011"}, {4, "00100"}, {8, "0001000"}};
  for (const auto& [n, want] : codes) EXPECT_EQ(encodeRunLength(n), want) << n;
  EXPECT_EQ(encodeBase64("0101011"), "lw");
  // Six ones make 63, the last alphabet entry "_", and six zeros make entry 0.
  EXPECT_EQ(encodeBase64("111111000000"), "_0");  // a multiple of six: no padding
  EXPECT_EQ(encodeBase64(""), "");
}

TEST(BitmapTest, CachedTextDroppedOnlyByNewBits) {
  Bitmap b;
  b.Update({1, 2, 4});
  b.ToCompressedString();
  ASSERT_EQ(b.CompressedStr, "lw");
  // Bit 2 is already set, so the insertion adds nothing and the text stays.
  b.Update({2});
  EXPECT_EQ(b.CompressedStr, "lw");
  // Bit 3 is new and joins the runs 1-2 and 4 into one, so the old text no longer fits.
  b.Update({3});
  EXPECT_EQ(b.CompressedStr, "");
  EXPECT_EQ(b.ToCompressedString().CompressedStr, Compress({1, 2, 3, 4}));
}

TEST(BitmapTest, HugeBitNumbers) {
  Bitmap b;
  b.Update({0, INT64_MAX - 1});
  EXPECT_EQ(b.Len(), INT64_MAX);
  // "1", run 1, a zero run of 2^63 - 3, run 1.
  std::string text = "1" + encodeRunLength(1) + encodeRunLength(static_cast<uint64_t>(INT64_MAX) - 2) + "1";
  EXPECT_EQ(b.ToCompressedString().CompressedStr, encodeBase64(text));
}

}  // namespace
}  // namespace parlox::crypto
