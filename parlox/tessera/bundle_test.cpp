/*
 * Takes bundles through decoding, renaming, printing and writing back, and compares the results
 * with fixed texts or stored files. Decoding already renames, so the tests look at decoded bundles
 * directly and call Unminify by hand only for one built in code. The JSON tests want output that
 * stays the same when decoded again, and the failure cases pin error texts. The last test checks
 * the built-in name table by its counts and some sample entries.
 */
#include "parlox/tessera/bundle.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/testdata.h"

namespace parlox::tessera {
namespace {

// A failed decode is recorded but does not stop the test: the caller gets an empty bundle and its
// own checks go on. ASSERT_TRUE cannot be used here because it returns without a value.
TesseraBundle MustDecode(const std::string& json) {
  auto b = TesseraBundle::UnmarshalJSON(json);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  return b ? std::move(*b) : TesseraBundle{};
}

std::string Printed(const TesseraBundle& b, std::string_view indent = "") {
  std::ostringstream out;
  auto st = b.Print(out, indent);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return out.str();
}

TEST(Bundle, DecodesAndUnminifies) {
  auto b = MustDecode(testkit::ReadTestData("bundle_minified.json"));
  const auto& p = b.Layout.Payload;
  EXPECT_TRUE(b.Layout.PreparsePayload);
  ASSERT_TRUE(p.Variables);
  std::vector<std::string> ids;
  for (const auto& v : *p.Variables) ids.push_back(v.ID);
  // Variables with a key take it as their ID; an empty key leaves the ID.
  EXPECT_EQ(ids, (std::vector<std::string>{"user_name", "v2", "clock"}));
  // The variant compares which type it holds as well as the value, so an integer 3 would not equal
  // this 3.0.
  EXPECT_EQ(p.Variables->at(1).Info.Initial, TesseraValue(3.0));
  EXPECT_EQ(p.Attribution.SourceMapID, "M1");
  ASSERT_TRUE(p.Tree);
  EXPECT_EQ(std::get<TesseraTreeComponent>(p.Tree->Content).ComponentID, "ts.components.Flexbox");

  // The embedded bundle was unminified on its own first (its own variable
  // "w1" became "inner"), then took over the parent's list.
  ASSERT_TRUE(p.Embedded && p.Embedded->size() == 1);
  const auto& inner = p.Embedded->at(0).Contents;
  // Both sides are shared pointers, so this holds only if the embedded bundle points at the very
  // same list; an equal copy would fail.
  EXPECT_EQ(inner.Layout.Payload.Variables, p.Variables);
  const auto& webview = std::get<TesseraTreeComponent>(inner.Layout.Payload.Tree->Content);
  EXPECT_EQ(webview.ComponentID, "webview");
  auto cb = webview.Attributes.at("callback").MarshalJSON();
  // The raw text is JSON: a tab escape, one space left from the indent of the first printed line,
  // then the call with its argument joined onto the same line.
  EXPECT_EQ(*cb, R"j("\t (msg.action.OpenCamera \"inner\")")j");

  std::string outline = Printed(b);
  EXPECT_EQ(outline, testkit::ReadTestData("bundle_minified.outline"));
  // Both bundles print the same Datum section.
  auto datums = [](const std::string& text, std::string_view indent) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(indent)) continue;
      std::string_view rest = std::string_view(line).substr(indent.size());
      if (rest.starts_with("<Datum") || rest.starts_with("</Datum") || rest.starts_with("    ")) out += line.substr(indent.size()) + "\n";
    }
    return out;
  };
  std::string top = datums(outline.substr(0, outline.find("  <Script")), "");
  std::ostringstream innerOut;
  ASSERT_TRUE(inner.Print(innerOut, "").has_value());
  std::string embedded = datums(innerOut.str().substr(0, innerOut.str().find("  <Tree>")), "");
  // Two empty texts would be equal too, so this keeps the comparison below from passing on
  // nothing.
  EXPECT_FALSE(top.empty());
  EXPECT_EQ(top, embedded);
}

TEST(Bundle, JSONRoundTrip) {
  for (const char* name : {"bundle_minified.json", "bundle_empty.json"}) {
    auto b = MustDecode(testkit::ReadTestData(name));
    auto once = b.MarshalJSON();
    ASSERT_TRUE(once.has_value()) << name;
    // The second output is compared with the first, not with the input file, since decoding has
    // replaced the minified names by then.
    auto again = MustDecode(*once).MarshalJSON();
    ASSERT_TRUE(again.has_value()) << name;
    EXPECT_EQ(*again, *once) << name;
  }
  // Every key is written; absent lists, maps and records as null.
  auto empty = MustDecode(testkit::ReadTestData("bundle_empty.json")).MarshalJSON();
  // The tree is the exception: with no component it is written as [], not null.
  EXPECT_EQ(*empty,
            R"j({"layout":{"tessera_payload":{"ft":null,"referenced":null,"referenced_embedded_payload":null,)j"
            R"j("data":null,"embedded_payloads":null,"props":null,"templates":null,)j"
            R"j("error_attribution":{"logging_id":"","source_map_id":""},"tree":[],"action":null},)j"
            R"j("preparse_payload":false}})j");
}

TEST(Bundle, VariablesOfANonOwnerAreNotWrittenOrPrinted) {
  TesseraBundle b;
  b.Layout.Payload.Variables = std::make_shared<std::vector<TesseraVariable>>(
      std::vector<TesseraVariable>{{"v1", "str", {"name", "r", TesseraValue("x"), std::nullopt}}});
  auto json = b.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"j("data":null)j"), std::string::npos) << *json;
  EXPECT_EQ(Printed(b, "  "), "  <Bundle>\n  </Bundle>\n");

  // Renaming replaces the ID "v1" by the key "name" and makes this bundle the owner of its list,
  // so the same list is now written and printed.
  b.Unminify(*GetUnminifier(b));
  json = b.MarshalJSON();
  EXPECT_NE(json->find(R"j("data":[{"id":"name")j"), std::string::npos) << *json;
  EXPECT_EQ(Printed(b), "<Bundle>\n  <Datum id=\"name\">\n    \"x\"\n  </Datum id=\"name\">\n</Bundle>\n");
}

TEST(Bundle, DecodingFailures) {
  struct Case {
    std::string json;
    std::string error;
  };
  // An empty error text means only that decoding must fail, without pinning the message. In the
  // fourth case x starts neither a number, a string nor a keyword, and the error from the embedded
  // payload comes out with no extra prefix.
  const Case cases[] = {
      {R"j({"layout":{"tessera_payload":{"ft":{"a":"(f"}}}})j", "script: eof during func name"},
      {R"j({"layout":{"tessera_payload":{"ft":{"a":null}}}})j", "script: json: cannot unmarshal null into value of type string"},
      {R"j({"layout":{"tessera_payload":{"tree":{"a":{},"b":{}}}}})j",
       R"j(not exactly one component in map, ids: ["a" "b"])j"},
      {R"j({"layout":{"tessera_payload":{"embedded_payloads":[{"id":"e","payload":{"layout":{"tessera_payload":{"action":"(f x)"}}}}]}}})j",
       "script: unknown char 'x'"},
      {R"j({"layout":{"preparse_payload":"yes"}})j", "json: cannot unmarshal string into field preparse_payload of type bool"},
      {R"j({"layout":)j", ""},
  };
  for (const auto& c : cases) {
    auto b = TesseraBundle::UnmarshalJSON(c.json);
    ASSERT_FALSE(b.has_value()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(b.error().Text(), c.error) << c.json;
    }
  }
}

TEST(NameTable, HoldsTheListedNames) {
  auto u = TableUnminifier();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Components->size(), 25u);
  EXPECT_EQ(u->Components->at("\xE3\x90\x81"), "ts.components.AccessibilityExtension");  // U+3401
  EXPECT_EQ(u->Components->at("\xE5\xB8\x8D"), "webview");                              // U+5E0D
  size_t names = 0;
  for (const auto& [component, props] : *u->Properties) names += props.size();
  // One less than the components, because ts.components.TextSpan has no attribute names in the
  // table.
  EXPECT_EQ(u->Properties->size(), 24u);
  EXPECT_EQ(names, 116u);
  EXPECT_EQ(u->Functions->at("chm"), "ts.action.rp.coplay.list.ShowDetails");
  // Each call shares the decoded table.
  EXPECT_EQ(TableUnminifier()->Components, u->Components);
}

}  // namespace
}  // namespace parlox::tessera
