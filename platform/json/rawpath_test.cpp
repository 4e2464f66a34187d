#include "platform/json/rawpath.h"

#include <gtest/gtest.h>

namespace platform::json::rawpath {
namespace {

TEST(RawPathTest, Get) {
  const std::string_view doc = R"( [ {"expectedPreloaders": [ {"a":1}, 2 ], "k":"v", "k":"w"}, "x\"y", [[7]] ] )";
  struct Case {
    const char* path;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"0.expectedPreloaders", R"([ {"a":1}, 2 ])"},
      {"0.expectedPreloaders.0.a", "1"},
      {"0.expectedPreloaders.1", "2"},
      {"0.k", R"("v")"},
      {"1", R"("x\"y")"},
      {"2.0.0", "7"},
      {"", R"([ {"expectedPreloaders": [ {"a":1}, 2 ], "k":"v", "k":"w"}, "x\"y", [[7]] ])"},
      {"0.ExpectedPreloaders", std::nullopt},
      {"3", std::nullopt},
      {"x", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"0.expectedPreloaders.0.a.b", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Get(doc, c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(RawPathTest, ValidateAndMalformedInput) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":[1,2.5e-3,-0,true,false,null,"\u00e9\ud83d\ude00"]})", true},
      {" 12 ", true},
      {"{}", true},
      {"[ ]", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1,}", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"\"tab\there\"", false},
      {"\"bad \\x escape\"", false},
      {"\"unterminated", false},
      {"[1] [2]", false},
      {"tru", false},
      {"{1:2}", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(Validate(text).has_value(), ok) << text;

  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Validate(deep));
  std::string too_deep(kMaxDepth + 1, '[');
  too_deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Validate(too_deep));
  EXPECT_TRUE(Validate("[[1]]", 2));
  EXPECT_FALSE(Validate("[[[1]]]", 2));
  EXPECT_FALSE(Validate("[{\"a\":[1]}]", 2));
  // Deep nesting costs no stack: a far deeper text is refused, not overflowed.
  EXPECT_FALSE(Validate(std::string(1'000'000, '[')));

  EXPECT_FALSE(Get("[1,", "0"));
  EXPECT_FALSE(Get(R"({"a":})", "a"));
}

TEST(RawPathTest, ElementsMembersAndStrings) {
  auto elems = Elements(R"([ "a" , {"b":[1]} ,3])");
  ASSERT_TRUE(elems);
  EXPECT_EQ(*elems, (std::vector<std::string_view>{R"("a")", R"({"b":[1]})", "3"}));
  EXPECT_TRUE(Elements("[]")->empty());
  EXPECT_FALSE(Elements(R"({"a":1})"));
  EXPECT_FALSE(Elements("[1,2"));
  EXPECT_FALSE(Elements("[1] x"));

  auto members = Members(R"({"k\u0041":1, "b" : "s"})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].first, "kA");
  EXPECT_EQ((*members)[1].second, R"("s")");
  EXPECT_FALSE(Members("[1]"));

  EXPECT_EQ(*DecodeString(R"( "a\n\"\u00e9\ud83d\ude00" )"), "a\n\"\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*DecodeString(R"("\ud800")"), "\xEF\xBF\xBD");
  EXPECT_FALSE(DecodeString("12"));
  EXPECT_FALSE(DecodeString(R"("a" "b")"));

  EXPECT_EQ(Leading("  [1]"), '[');
  EXPECT_EQ(Leading("  "), '\0');
}

}  // namespace
}  // namespace platform::json::rawpath
