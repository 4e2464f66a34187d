#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Text, StripAccentsThenLower) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"Crème Brûlée", "creme brulee"},
           {"CAFÉ", "cafe"},
           {"Cafe\u0301", "cafe"},                  // decomposed input
           {"ø ł ß Ø", "ø ł ß ø"},                  // no decomposition: kept
           {"\uFB01n", "\uFB01n"},                  // ligature is not split
           {"\u1E9E\u0130\u03A3", "ß" "i" "\u03C3"},  // simple mappings only
           {"\uD55C\uAE00", "\uD55C\uAE00"},        // Hangul stays composed
           {"", ""},
       }) {
    auto stripped = StripAccents(c.in);
    ASSERT_TRUE(stripped) << c.in;
    EXPECT_EQ(SimpleLower(*stripped), c.want) << c.in;
  }
}

TEST(Text, SimpleFold) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"Pizza", "pIZZA", true},
           {"ΣΑΣ", "σας", true},  // ΣΑΣ, σας: final sigma folds too
           {"Straße", "STRAẞE", true},                 // ß and ẞ fold alike
           {"Straße", "STRASSE", false},                    // no expansion to "ss"
           {"İ", "i", false},                               // İ has no simple folding
           {"µ", "Μ", true},                           // micro sign, capital mu
           {"ſ", "S", true},                                // long s
           {"Ä", "ä", false},                         // no normalisation
       }) {
    EXPECT_EQ(SimpleFold(c.a) == SimpleFold(c.b), c.same) << c.a << " / " << c.b;
  }
  EXPECT_EQ(SimpleFold("ΣΑΣ"), "σασ");
  EXPECT_EQ(SimpleFold("A\xFF" "B"), "a\uFFFDb");
}

TEST(Text, NormalFormsAndInvalidInput) {
  EXPECT_EQ(NFD("\u00E9").value(), "e\u0301");
  EXPECT_EQ(NFC("e\u0301").value(), "\u00E9");
  EXPECT_EQ(RemoveNonspacingMarks("a\u0301\u0903b").value(), "a\u0903b");  // Mc stays
  EXPECT_FALSE(StripAccents("bad \xFF byte"));
  EXPECT_EQ(SimpleLower("A\xFF" "B"), "a\uFFFDb");
}

}  // namespace
}  // namespace platform::text
