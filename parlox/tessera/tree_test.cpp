/*
 * Checks the component tree through its public calls: JSON is decoded into nodes, and these are
 * inspected, renamed with the built-in table, printed or encoded again. MustDecodeTree and Printed
 * cover the normal path, while failure tests call UnmarshalJSON directly to compare the error
 * text. The renaming tests depend on entries of that table, so a change there can alter their
 * results without any change in the tree code.
 */
#include "parlox/tessera/tree.h"

#include <gtest/gtest.h>

#include <sstream>

#include "parlox/tessera/names.h"

namespace parlox::tessera {
namespace {

TesseraTreeNode MustDecodeTree(std::string_view json) {
  auto node = TesseraTreeNode::UnmarshalJSON(json);
  EXPECT_TRUE(node.has_value()) << json << ": " << node.error().Text();
  // On failure the test is already marked as failed; an empty node is returned so that the result
  // is not read from an error.
  return node ? *node : TesseraTreeNode{};
}

Unminifier Table() {
  auto u = TableUnminifier();
  EXPECT_TRUE(u.has_value());
  return *u;
}

std::string Printed(const TesseraTreeNode& n) {
  std::ostringstream out;
  auto st = n.Print(out, "");
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return out.str();
}

TEST(TreeDecode, NodeKinds) {
  struct Case {
    std::string json;
    std::string kind;
  };
  // Neighbouring rows differ by one detail that changes the kind. [] is a list, but one number
  // among the objects makes the array a literal. A leading space turns "(f)" into a literal, and a
  // set's scripts must start with a tab, so ["k","(f)"] is a literal as well.
  const Case cases[] = {
      {R"j({"a":{}})j", "component"},
      {R"j([])j", "component-list"},
      {R"j([{"a":{}},{"b":{"c":1}}])j", "component-list"},
      {R"j([{"a":{}},1])j", "literal"},
      {R"j("(f)")j", "script"},
      {R"j("\t(f 1)")j", "script"},
      {R"j(" (f)")j", "literal"},
      {R"j(["k","\t(f)","j","\t(g 2)"])j", "script-set"},
      {R"j(["k",1])j", "literal"},
      {R"j(["k","(f)"])j", "literal"},
      {R"j(["k"])j", "literal"},
      {R"j(5)j", "literal"},
      {R"j(null)j", "literal"},
      {R"j({"a":{"b":{"c":{}}}})j", "component"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustDecodeTree(c.json).KindWord(), c.kind) << c.json;

  auto literal = MustDecodeTree("5");
  // A JSON number on its own is held as the float 5.0, even when it is written without a fraction.
  EXPECT_EQ(std::get<TesseraTreeLiteral>(literal.Content).Value, TesseraValue(5.0));
}

TEST(TreeDecode, ErrorTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Paths read from the outside in, and list items are counted from 0. Decoding stops at the first
  // failure: in the nested row both "b" and "e" are bad, but only "b" is named. The script errors
  // inside a set carry no key of the set.
  const Case cases[] = {
      {R"j({"a":{},"b":{}})j", R"j(not exactly one component in map, ids: ["a" "b"])j"},
      {R"j({})j", R"j(not exactly one component in map, ids: [])j"},
      {R"j({"c":5})j", R"j(component "c": json: cannot unmarshal number into value of type object)j"},
      {R"j({"c":{"a":"(f"}})j", R"j(component "c": attribute "a": script: eof during func name)j"},
      {R"j({"c":{"a":{"d":{"b":{}, "e":{}}}}})j",
       R"j(component "c": attribute "a": component "d": attribute "b": not exactly one component in map, ids: [])j"},
      {R"j([{"a":{}},{"b":{},"c":{}}])j", R"j(item 1: not exactly one component in map, ids: ["b" "c"])j"},
      {R"j(["k","\t()"])j", "script: bad char ')' instead of func name"},
      {R"j("(f 1")j", "script: unknown char '1'"},
  };
  for (const auto& c : cases) {
    auto node = TesseraTreeNode::UnmarshalJSON(c.json);
    ASSERT_FALSE(node.has_value()) << c.json;
    EXPECT_EQ(node.error().Text(), c.error) << c.json;
  }
}

TEST(TreeDecode, DeepNestingIsRefused) {
  // NodeFromJSON adds one to the depth for a list item and one for an attribute value, so a level
  // costs two. With 66 levels the inner 1 sits at depth 132, under the limit of 200; 200 levels
  // would put it at 400, so decoding stops on the way.
  auto nested = [](int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i) json += R"j([{"a":{"b":)j";
    json += "1";
    for (int i = 0; i < levels; ++i) json += "}}]";
    return json;
  };
  // Each level is a list, a component and an attribute: three nodes.
  EXPECT_TRUE(TesseraTreeNode::UnmarshalJSON(nested(kMaxTreeDepth / 3)).has_value());
  auto deep = TesseraTreeNode::UnmarshalJSON(nested(kMaxTreeDepth));
  ASSERT_FALSE(deep.has_value());
  // Only the end is compared, because the text starts with the path of items, components and
  // attributes down to the refused node.
  EXPECT_TRUE(deep.error().Text().ends_with("tree nested too deeply")) << deep.error().Text();
}

TEST(AttributeIndex, Rule) {
  struct Case {
    std::string id;
    int index;
    std::string tag;
  };
  // The index is the code point minus 32 and needs an ID of exactly one character from U+0020 to
  // U+00FF. "-" is 45, so it gives 13; the bytes C2 87 are the one character U+0087, 135, and give
  // 103. Other IDs give -1 and are tagged by name, even when they are empty or not valid UTF-8.
  const Case cases[] = {
      {" ", 0, "index=0"},
      {"-", 13, "index=13"},
      {"\x7f", 95, "index=95"},
      {"\xC2\x87", 103, "index=103"},
      {"\xC3\xBF", 223, "index=223"},
      {"\xC4\x80", -1, "name=\xC4\x80"},  // U+0100: above 255
      {"\x1f", -1, "name=\x1f"},
      {"ab", -1, "name=ab"},
      {"\xC2", -1, "name=\xC2"},  // not UTF-8
      {"", -1, "name="},
      {"children", -1, "name=children"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeIndex(c.id), c.index) << c.id;
    EXPECT_EQ(ToTag(c.id), c.tag) << c.id;
  }
}

TEST(TreeUnminify, ComponentsAndIndexedAttributes) {
  // U+3408 Flexbox with " " (children), "-" (13 on_click), U+0087 (103 on_bind)
  // and U+0100, a name; "#" (3) has no Flexbox property.
  auto node = MustDecodeTree(R"j({"\u3408":{
      " ":[{"\u3411":{"E":[]}}],
      "-":"\t(chm)",
      "\u0087":["(","\t(h0c)","#","\t(jix)"],
      "#":1,
      "\u0100":2,
      "children":"replaced"}})j");
  // Renames in place, so the parent pointers checked below refer to this very node, which must not
  // be copied or moved before then.
  node.Unminify(Table(), nullptr);
  const auto& flex = std::get<TesseraTreeComponent>(node.Content);
  EXPECT_EQ(flex.ComponentID, "ts.components.Flexbox");
  std::vector<std::string> ids;
  for (const auto& [id, n] : flex.Attributes) ids.push_back(id);
  // The map orders keys by bytes after renaming, so "#" comes first and the two-byte U+0100 last.
  // "#" keeps its ID because index 3 has no name for this component.
  EXPECT_EQ(ids, (std::vector<std::string>{"#", "children", "on_bind", "on_click", "\xC4\x80"}));
  // The indexed attribute wins over a node already under its name.
  const auto& children = std::get<TesseraTreeComponentList>(flex.Attributes.at("children").Content);
  ASSERT_EQ(children.Components.size(), 1u);
  EXPECT_EQ(children.Components[0].ComponentID, "ts.components.RichText");
  // The parent is the component that owns the attribute, not the list between them.
  EXPECT_EQ(children.Components[0].parent, &flex);
  // "E" is code point 69, index 37, which is "spans" for this component. It is looked up under the
  // item's own name, not under that of the outer component.
  EXPECT_TRUE(children.Components[0].Attributes.contains("spans"));
  // A script set takes the enclosing component's names: "(" is index 8, enabled.
  const auto& set = std::get<TesseraTreeScriptSet>(flex.Attributes.at("on_bind").Content);
  std::vector<std::string> keys;
  for (const auto& [id, s] : set.Scripts) keys.push_back(id);
  // The same rule applies to keys in the set: "#" has no name here either and stays.
  EXPECT_EQ(keys, (std::vector<std::string>{"#", "enabled"}));
  EXPECT_EQ(std::get<TesseraScriptFuncall>(set.Scripts.at("enabled").AST.Content).Function, "msg.action.OpenCamera");
}

// Only the keys depend on an enclosing component; the function name inside the script is replaced
// regardless.
TEST(TreeUnminify, ScriptSetWithoutEnclosingComponentKeepsKeys) {
  auto node = MustDecodeTree(R"j(["(","\t(jix)"])j");
  node.Unminify(Table(), nullptr);
  const auto& set = std::get<TesseraTreeScriptSet>(node.Content);
  ASSERT_TRUE(set.Scripts.contains("("));
  EXPECT_EQ(std::get<TesseraScriptFuncall>(set.Scripts.at("(").AST.Content).Function,
            "ts.action.io.CurrentTimeMillisV2");
}

TEST(TreePrint, Outline) {
  // Covers an indexed list, script and script set next to "zz", which has two characters and is
  // therefore already a name. In the item, "D" is 68 minus 32, index 36, printed as width.
  // Properties are printed in the order of their new names, so on_bind comes before on_click
  // although its short ID sorts after "-".
  auto node = MustDecodeTree(R"j({"\u3408":{" ":[{"\u3438":{"D":100}}],"-":"\t(chm 1)","\u0087":["(","\t(h0c)"],"zz":"x"}})j");
  node.Unminify(Table(), nullptr);
  EXPECT_EQ(Printed(node),
            "<Component name=ts.components.Flexbox>\n"
            "  <Property name=children type=component-list length=1>\n"
            "    <Component name=flex>\n"
            "      <Property name=width type=literal>\n"
            "        100\n"
            "      </Property name=width type=literal>\n"
            "    </Component name=flex>\n"
            "  </Property name=children type=component-list length=1>\n"
            "  <Property name=on_bind type=script-set>\n"
            "    <Script name=enabled>\n"
            "      (msg.action.OpenCamera)\n"
            "    </Script name=enabled>\n"
            "  </Property name=on_bind type=script-set>\n"
            "  <Property name=on_click type=script>\n"
            "    (ts.action.rp.coplay.list.ShowDetails\n"
            "      1)\n"
            "  </Property name=on_click type=script>\n"
            "  <Property name=zz type=literal>\n"
            "    \"x\"\n"
            "  </Property name=zz type=literal>\n"
            "</Component name=ts.components.Flexbox>\n");
}

TEST(TreeJSON, RoundTrip) {
  // The texts are compared byte for byte, so they have to be in the form the encoder writes:
  // attribute keys in sorted order, no spaces between tokens, and scripts starting with a tab and
  // a space.
  const std::string jsons[] = {
      R"j({"a":{"b":[{"c":{"d":"\t (f 1 \"x\")"}}],"e":["k","\t (g)"],"n":null,"o":{"p":{}},"q":[1,"s",true]}})j",
      R"j([])j",
      R"j(1.5)j",
  };
  for (const auto& json : jsons) {
    auto node = MustDecodeTree(json);
    auto out = node.MarshalJSON();
    ASSERT_TRUE(out.has_value()) << json;
    EXPECT_EQ(*out, json);
    // Equality of components looks at ID and attributes only, so parent pointers play no part.
    EXPECT_EQ(MustDecodeTree(*out), node);
  }
  // A default-made node has no content and no JSON form; encoding it must fail rather than give
  // null.
  auto empty = TesseraTreeNode{}.MarshalJSON();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "unexpected node type during marshal <nil>");
}

}  // namespace
}  // namespace parlox::tessera
