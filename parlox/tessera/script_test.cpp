/*
 * Exercises the script language end to end: text is parsed into nodes, the nodes are printed,
 * encoded to JSON, decoded again or renamed, and the outcome is compared with exact values. Most
 * tests parse through MustParse and then reach into the tree with Call and Lit. The error tests
 * call ParseAny directly, because they need the failure itself, its text and its position. Several
 * expectations pin exact bytes of output or error text, so a change of wording or spacing in the
 * parser or printer shows up here.
 */
#include "parlox/tessera/script.h"

#include <gtest/gtest.h>

#include <sstream>

#include "parlox/tessera/names.h"
#include "testkit/testdata.h"

namespace parlox::tessera {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT can return only from a void function. The message
// after << is evaluated only on failure, so error() is not touched on a good result.
TesseraScriptNode MustParse(std::string_view text) {
  TesseraScriptNode node;
  auto next = node.ParseAny(text, 0);
  EXPECT_TRUE(next.has_value()) << text << ": " << next.error().Text();
  return node;
}

// Returns a reference into the node, so the node must outlive it. std::get throws when the content
// is another kind, which fails the test.
const TesseraScriptFuncall& Call(const TesseraScriptNode& n) { return std::get<TesseraScriptFuncall>(n.Content); }
const TesseraValue& Lit(const TesseraScriptNode& n) { return std::get<TesseraScriptLiteral>(n.Content).Value; }

std::string Printed(const TesseraScriptNode& n, std::string_view indent = "") {
  std::ostringstream out;
  EXPECT_TRUE(n.Print(out, indent).has_value());
  return out.str();
}

TEST(ScriptParse, NestedCallWithTypedLiterals) {
  auto node = MustParse(testkit::ReadTestData("script_nested.txt"));
  const auto& a = Call(node);
  EXPECT_EQ(a.Function, "a");
  ASSERT_EQ(a.Args.size(), 7u);
  const auto& b = Call(a.Args[0]);
  EXPECT_EQ(b.Function, "b");
  ASSERT_EQ(b.Args.size(), 2u);
  EXPECT_EQ(Lit(b.Args[0]), TesseraValue(int64_t{1}));
  EXPECT_EQ(Lit(b.Args[1]), TesseraValue("x"));
  EXPECT_EQ(Lit(a.Args[1]), TesseraValue(int64_t{-3}));
  EXPECT_EQ(Lit(a.Args[2]), TesseraValue(1.5));
  EXPECT_EQ(Lit(a.Args[3]), TesseraValue(true));
  EXPECT_EQ(Lit(a.Args[4]), TesseraValue(false));
  EXPECT_EQ(Lit(a.Args[5]), TesseraValue(nullptr));
  EXPECT_EQ(Lit(a.Args[6]), TesseraValue("line\nbreak A \"q\""));
}

// Tabs count as separators after "(" or a comma, but not directly after a function name or number;
// the error table has "(f\t1)" and "(f 1\t)" for that.
TEST(ScriptParse, SeparatorsAndPositions) {
  // Commas and spaces are interchangeable, doubled or not.
  for (std::string_view text : {"(f 1 2)", "(f,1,2)", "(f,, 1 ,,2 ,)", "(\tf 1,\t2)"}) {
    auto node = MustParse(text);
    ASSERT_EQ(Call(node).Args.size(), 2u) << text;
    EXPECT_EQ(Lit(Call(node).Args[1]), TesseraValue(int64_t{2})) << text;
  }
  auto empty = MustParse("(f)");
  EXPECT_TRUE(Call(empty).Args.empty());

  // The position after the node is returned; trailing text is not looked at.
  TesseraScriptNode node;
  // Two spaces, then "(f (g))" fills positions 2 to 8, so parsing stops at 9, the space before
  // "junk".
  auto next = node.ParseAny("  (f (g)) junk", 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 9u);

  // Keywords and numbers are accepted before a ")" but not at the very end.
  EXPECT_EQ(Lit(Call(MustParse("(f true)")).Args[0]), TesseraValue(true));
  // The temporary node lives until the whole comparison is done, so the reference handed out by
  // Call is still valid here.
  EXPECT_EQ(Lit(Call(MustParse("(f 7)")).Args[0]), TesseraValue(int64_t{7}));
}

TEST(ScriptParse, StringEscapes) {
  auto node = MustParse(R"((f "\n\u0041\"\r\\\t\u00e9"))");
  EXPECT_EQ(Lit(Call(node).Args[0]), TesseraValue("\nA\"r\\t\xC3\xA9"));
}

TEST(ScriptParse, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "eof at toplevel"},
      {")", "end of funcall"},
      {"(f ", "eof at toplevel"},
      {"(", "eof during func name"},
      {"(f", "eof during func name"},
      {"()", "bad char ')' instead of func name"},
      {"(,)", "bad char ')' instead of func name"},
      {"(f\t1)", R"(unexpected char '\t' in func name "f")"},
      {"(f-g 1)", R"(unexpected char '-' in func name "f")"},
      {"(\"f\")", R"(unexpected char '"' in func name "")"},
      {"(f 1e5)", "unexpected char 'e' in numeric literal"},
      {"(f 1\t)", "unexpected char '\\t' in numeric literal"},
      {"(f -)", R"(parsing "-": invalid syntax)"},
      {"(f 1..2)", R"(parsing "1..2": invalid syntax)"},
      {"(f 99999999999999999999)", R"(parsing "99999999999999999999": value out of range)"},
      {"1", "unknown char '1'"},
      {"true", "unknown char 't'"},
      {"(f x)", "unknown char 'x'"},
      {"(f \xC3\xA9)", "unknown char '\xC3\x83'"},
      {"(f \"abc)", "unterminated string literal"},
      {"(f \"a\\", "backslash at eof"},
      {"(f \"\\u004", "got eof during unicode escape sequence"},
      {"(f \"\\u0041", "got eof during unicode escape sequence"},
      {"(f \"\\u00zz\")", R"(parsing unicode escape "\\u00zz": invalid syntax)"},
      {"(f \"\\ud800\")", R"(parsing unicode escape "\\ud800": invalid syntax)"},
  };
  for (const auto& c : cases) {
    TesseraScriptNode node;
    auto next = node.ParseAny(c.text, 0);
    ASSERT_FALSE(next.has_value()) << c.text;
    EXPECT_EQ(next.error().Text(), c.error) << c.text;
    // The concrete error type must be recoverable too, since callers read the position from it.
    EXPECT_NE(platform::As<ScriptParseError>(next.error()), nullptr) << c.text;
  }
}

TEST(ScriptParse, ErrorsCarryPositionAndMarkerIdentity) {
  TesseraScriptNode node;
  auto next = node.ParseAny("(f 1 x)", 0);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(platform::As<ScriptParseError>(next.error())->Position, 5u);

  // A lone ")" is reported through a marker error, so it can be recognised by identity rather than
  // by text. Its position is that of the ")" itself, after the two skipped spaces.
  auto end = node.ParseAny("  )", 0);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(platform::Is(end.error(), ErrEndOfFuncall));
  EXPECT_EQ(platform::As<ScriptParseError>(end.error())->Position, 2u);
}

// The text never closes its calls, so getting the depth error instead of an eof error shows that
// the limit stops the descent before the text runs out.
TEST(ScriptParse, DeepNestingIsRefused) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "(f ";
  TesseraScriptNode node;
  auto next = node.ParseAny(text, 0);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().Text(), "script nested too deeply");

  // Nesting up to the limit still parses.
  std::string ok;
  for (int i = 0; i < kMaxScriptDepth; ++i) ok += "(f ";
  ok += std::string(kMaxScriptDepth, ')');
  EXPECT_TRUE(node.ParseAny(ok, 0).has_value());
}

TEST(ScriptPrint, IndentedForm) {
  auto node = MustParse(R"((a (b) 1 "x<y"))");
  EXPECT_EQ(Printed(node, "  "), "  (a\n    (b)\n    1\n    \"x\\u003cy\")");
}

// The encoded form is one JSON string holding a tab, a space and the script on a single line.
TEST(ScriptJSON, OneLineTextForm) {
  auto script = ParseScriptText(testkit::ReadTestData("script_oneline.txt"));
  ASSERT_TRUE(script.has_value());
  auto json = script->MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"x("\t (ts.action.X 1 \"a\")")x");
}

TEST(ScriptJSON, RoundTrip) {
  for (const char* name : {"script_nested.txt", "script_commas.txt", "script_oneline.txt"}) {
    auto script = ParseScriptText(testkit::ReadTestData(name));
    ASSERT_TRUE(script.has_value()) << name;
    auto json = script->MarshalJSON();
    ASSERT_TRUE(json.has_value()) << name;
    auto back = TesseraTreeScript::UnmarshalJSON(*json);
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Text();
    // Compares the parsed scripts rather than the texts, so differences in separators between the
    // file and the encoded form do not matter.
    EXPECT_EQ(*back, *script) << name << " " << *json;
  }
  // An integral float comes back as an integer, a tab inside a text as "t".
  auto s = ParseScriptText("(f 2.0 \"a\tb\")");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(Lit(Call(s->AST).Args[0]), TesseraValue(2.0));
  auto back = TesseraTreeScript::UnmarshalJSON(*s->MarshalJSON());
  ASSERT_TRUE(back.has_value());
  const auto& args = Call(back->AST).Args;
  EXPECT_EQ(Lit(args[0]), TesseraValue(int64_t{2}));
  EXPECT_EQ(Lit(args[1]), TesseraValue("atb"));
}

TEST(ScriptJSON, DecodingFailures) {
  auto notText = TesseraTreeScript::UnmarshalJSON("5");
  ASSERT_FALSE(notText.has_value());
  EXPECT_TRUE(notText.error().Text().starts_with("script: ")) << notText.error().Text();
  // The JSON layer turns \t into a real tab before the script parser sees it, so the parser fails
  // on "()" and its message gains the "script: " prefix.
  auto bad = TesseraTreeScript::UnmarshalJSON(R"x("\t()")x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "script: bad char ')' instead of func name");
}

TEST(ScriptUnminify, FunctionsAndVariableReferences) {
  auto u = TableUnminifier();
  ASSERT_TRUE(u.has_value());
  // A variable mapped to an empty name keeps its short name, so "v2" must still be printed as
  // "v2". The function zzz has no entry in the table and stays as it is, too.
  u->Variables = {{"v1", "user_name"}, {"v2", ""}};
  auto node = MustParse(R"((jix "v1" "v2" (zzz 1) (h0c)))");
  node.Unminify(*u);
  EXPECT_EQ(Printed(node),
            "(ts.action.io.CurrentTimeMillisV2\n  \"user_name\"\n  \"v2\"\n  (zzz\n    1)\n  (msg.action.OpenCamera))");
}

TEST(ScriptLiteral, FlattenAndFromJavaScript) {
  TesseraValue plain = TesseraValue::Map{{"a", TesseraValue::List{true, 1.5, "x"}}, {"b", false}};
  auto lit = TesseraLiteralFromJavaScript(plain);
  EXPECT_EQ(Flatten(lit, false), plain);
  TesseraValue ints = TesseraValue::Map{{"a", TesseraValue::List{int64_t{1}, 1.5, "x"}}, {"b", int64_t{0}}};
  // With true as second argument Flatten turns booleans into integers, true to 1 and false to 0,
  // also inside lists; 1.5 and "x" are unchanged.
  EXPECT_EQ(Flatten(lit, true), ints);

  std::ostringstream out;
  ASSERT_TRUE(TesseraLiteralFromJavaScript(TesseraIllegalValue{}).Print(out, "").has_value());
  EXPECT_EQ(out.str(), "{}");
}

}  // namespace
}  // namespace parlox::tessera
