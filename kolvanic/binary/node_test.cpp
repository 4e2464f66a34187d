/*
 * These tests pin the exact text, lookup results and errors that binary nodes produce. The text
 * tests build nodes by hand and compare String() with a literal, covering attribute order,
 * escaping, the cut-off for long binary content and the hiding of secrets. The remaining tests
 * walk a small tree by tag, read typed attributes through a getter that gathers errors, and take a
 * node through JSON and back. The tests share no state, so each can run alone and in any order.
 */
#include "kolvanic/binary/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/base64.h"

namespace kolvanic::binary {
namespace {

using ::testing::HasSubstr;
using types::JID;

TEST(NodeText, Forms) {
  // The zeros and the server name are all this address needs: it prints as "42@zdr", both as an
  // attribute and as content.
  const JID from{"42", 0, 0, 0, "zdr"};
  struct Case {
    std::string name;
    Node node;
    std::string want;
  };
  // Attributes are ordered by their finished text, not by key alone: a-b="2" comes before a="1"
  // because '-' (0x2D) sorts below the '=' (0x3D) that follows the shorter key. An empty child
  // list prints like no content, while empty bytes still give an opening and a closing tag. One
  // unprintable byte turns the whole content into hex, so "a\tb" becomes 61 09 62. A line feed in
  // text content is instead written as a backslash and an n.
  const std::vector<Case> cases = {
      {"bare", Node{"iq", {}, {}}, "<iq/>"},
      {"sorted attributes",
       Node{"notification", {{"type", std::string("dv:call")}, {"id", std::string("1")}, {"from", from}}, {}},
       "<notification from=\"42@zdr\" id=\"1\" type=\"dv:call\"/>"},
      {"sorted by the whole pair", Node{"x", {{"a", std::string("1")}, {"a-b", std::string("2")}}, {}},
       "<x a-b=\"2\" a=\"1\"/>"},
      {"numbers and booleans", Node{"x", {{"n", int64_t(-3)}, {"u", uint64_t(4)}, {"b", false}}, {}},
       "<x b=\"false\" n=\"-3\" u=\"4\"/>"},
      {"empty child list", Node{"iq", {}, std::vector<Node>{}}, "<iq/>"},
      {"empty bytes", Node{"iq", {}, Bytes{}}, "<iq></iq>"},
      {"children inline", Node{"a", {}, std::vector<Node>{Node{"b", {}, {}}, Node{"c", {}, std::string("t")}}},
       "<a><b/><c>t</c></a>"},
      {"printable bytes", Node{"b", {}, Bytes{"plain words and blanks"}}, "<b>plain words and blanks</b>"},
      {"unicode bytes", Node{"b", {}, Bytes{"grüße €"}}, "<b>grüße €</b>"},
      {"tab is not printable", Node{"b", {}, Bytes{"a\tb"}}, "<b>610962</b>"},
      {"line feed is not printable", Node{"b", {}, Bytes{"a\n"}}, "<b>610a</b>"},
      {"text line feed", Node{"t", {}, std::string("one\ntwo")}, "<t>one\\ntwo</t>"},
      {"address content", Node{"t", {}, from}, "<t>42@zdr</t>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.String(), c.want) << c.name;
}

// Pins both sides of the limit: 128 unprintable bytes are still written out as 256 hex digits,
// while 129 give way to a comment with the count.
TEST(NodeText, LongBinaryIsCut) {
  const std::string b128(128, '\x01'), b129(129, '\x01');
  std::string hex;
  for (int i = 0; i < 128; ++i) hex += "01";
  EXPECT_EQ((Node{"enc", {}, Bytes{b128}}).String(), "<enc>" + hex + "</enc>");
  EXPECT_EQ((Node{"enc", {}, Bytes{b129}}).String(), "<enc><!-- 129 bytes --></enc>");
}

// A peer's attribute value or text must not forge attributes or nodes in the log line.
TEST(NodeText, PeerValuesCannotForgeMarkup) {
  // The type value closes its own quote and tries to add a second type attribute; the id holds a
  // line feed and markup characters; the text tries to end the node and open another.
  Node n{"notification",
         {{"type", std::string("x\" type=\"dv:call")}, {"id", std::string("a\nb<c>&")}},
         std::string("</notification><notification type=\"dv:call\">")};
  const std::string text = n.String();
  // Quotes and line feeds are escaped inside attributes, where they could end the value or the log
  // line. In text content the quotes stay as they are, since only the angle brackets could start a
  // tag there.
  EXPECT_EQ(text,
            "<notification id=\"a&#10;b&lt;c&gt;&amp;\" type=\"x&quot; type=&quot;dv:call\">"
            "&lt;/notification&gt;&lt;notification type=\"dv:call\"&gt;</notification>");
  EXPECT_EQ(text.find("type=\"dv:call\"/>"), std::string::npos);
  // The search starts at 1 to step over the node's own opening tag at position 0; any later match
  // would be a forged node.
  EXPECT_EQ(text.find("<notification", 1), std::string::npos);
  // Bytes that are printable enough to be shown raw go through the same escaping as text.
  EXPECT_EQ((Node{"b", {}, Bytes{"<x>"}}).String(), "<b>&lt;x&gt;</b>");
}

// Nodes carrying secrets: the log text holds none of the secret's bytes, in
// any of the forms a text could show them (raw, hex, base64), but its length.
TEST(NodeText, SecretsPrintAsByteCounts) {
  const std::string secret = "Sekret-Token-Printable-0123456789";  // printable: shown raw unless redacted
  // Holds control bytes and bytes that are not valid UTF-8, so without redaction it would appear
  // as the hex 0102feff10203040.
  const std::string binary("\x01\x02\xfe\xff\x10\x20\x30\x40", 8);
  const auto B = [](const std::string& b) { return Bytes{b}; };
  // Builds a node from plain string attributes, converting each to an attribute value, so that the
  // rows below stay short. Leaving out the content gives a node with none.
  const auto A = [](std::string tag, std::map<std::string, std::string> attrs, NodeContent c = {}) {
    Node n{std::move(tag), {}, std::move(c)};
    for (auto& [k, v] : attrs) n.Attrs[k] = v;
    return n;
  };
  const auto L = [](std::vector<Node> children) { return NodeContent{std::move(children)}; };
  // The secret is the one payload searched for in the row's text, also where the node carries a
  // second one. It must be exactly what the node holds, because its size gives the expected byte
  // count.
  struct Row {
    std::string name;
    Node node;
    std::string secret;
  };
  const std::vector<Row> rows = {
      {"tctoken in a message", A("message", {{"id", "1"}}, L({A("tctoken", {}, B(secret))})), secret},
      {"cstoken", A("message", {}, L({A("cstoken", {}, B(binary))})), binary},
      {"token inside tokens",
       A("notification", {{"type", "privacy_token"}},
         L({A("tokens", {}, L({A("token", {{"type", "trusted_contact"}}, B(secret))}))})),
       secret},
      {"companion nonce", A("iq", {{"xmlns", "md"}}, L({A("companion_nonce", {}, B(secret))})), secret},
      {"link-code pairing material",
       A("notification", {{"type", "link_code_companion_reg"}},
         L({A("link_code_companion_reg", {}, L({A("link_code_pairing_wrapped_primary_ephemeral_pub", {}, B(secret)),
                                                A("primary_identity_pub", {}, B(binary))}))})),
       secret},
      {"QR pairing reference",
       A("iq", {{"type", "set"}}, L({A("pair-device", {}, L({A("ref", {}, B(secret)), A("ref", {}, B(binary))}))})),
       secret},
      {"passkey primary identity",
       A("notification", {{"type", "crsc_continuation"}}, L({A("primary_ephemeral_identity", {}, B(secret))})),
       secret},
      {"passkey options", A("notification", {}, L({A("passkey_request_options", {}, B(secret))})), secret},
      {"pre-key upload",
       A("iq", {{"xmlns", "encrypt"}, {"type", "set"}},
         L({A("identity", {}, B(secret)), A("list", {}, L({A("key", {}, L({A("value", {}, B(binary))}))}))})),
       secret},
      {"pre-key upload key", A("iq", {{"xmlns", "encrypt"}}, L({A("skey", {}, L({A("value", {}, B(binary))}))})),
       binary},
      {"retry receipt keys",
       A("receipt", {{"type", "retry"}}, L({A("keys", {}, L({A("identity", {}, B(secret))}))})), secret},
      {"media connection auth", A("iq", {{"type", "result"}}, L({A("media_conn", {{"auth", secret}})})), secret},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = row.node.String();
    std::string hex;
    // Lower-case hex, high half first, so 0xfe gives "fe". The unsigned char matters: a negative
    // char would shift to a negative index.
    for (unsigned char c : row.secret) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    EXPECT_EQ(text.find(row.secret), std::string::npos) << text;
    EXPECT_EQ(text.find(hex), std::string::npos) << text;
    EXPECT_EQ(text.find(platform::crypto::Base64Encode(row.secret)), std::string::npos) << text;
    // The secret of this row sits in an attribute, which shows a fixed word instead of a length.
    // The choice hangs on the row's name, so renaming the row means changing this line too. The
    // other rows expect 33 bytes for the printable secret and 8 for the binary one.
    const bool attr = row.name == "media connection auth";
    EXPECT_THAT(text, HasSubstr(attr ? "auth=\"redacted\"" : "<!-- " + std::to_string(row.secret.size()) + " bytes -->"));
  }
  // Outside their places the same tags print as before, and a call notification renders unchanged.
  EXPECT_EQ(A("token", {}, B(secret)).String(), "<token>" + secret + "</token>");
  // The same path as in the retry row, but without type="retry", so the attribute of the receipt
  // decides as well as the tags.
  EXPECT_EQ(A("receipt", {}, L({A("keys", {}, L({A("identity", {}, B("ab"))}))})).String(),
            "<receipt><keys><identity>ab</identity></keys></receipt>");
  const Node call = A("notification", {{"type", "dv:call"}, {"id", "9"}},
                      L({A("call", {{"call_id", "c1"}}, L({A("offer", {}, B("x y"))}))}));
  EXPECT_EQ(call.String(), "<notification id=\"9\" type=\"dv:call\"><call call_id=\"c1\"><offer>x y</offer></call></notification>");
}

TEST(NodeChildren, Lookups) {
  Node b{"b", {}, std::string("leaf")};
  // Only this first "a" has children; the second one, added to the root below, differs by an
  // attribute, so the comparisons show which of the two a lookup took.
  Node a{"a", {}, std::vector<Node>{Node{"z", {}, {}}, b}};
  Node root{"root", {}, std::vector<Node>{a, Node{"a", {{"second", std::string("1")}}, {}}}};
  EXPECT_EQ(root.GetChildren().size(), 2u);
  EXPECT_EQ(root.GetChildrenByTag("a").size(), 2u);
  EXPECT_TRUE(b.GetChildren().empty());

  // Each tag descends one level and takes the first child that matches.
  auto [found, ok] = root.GetOptionalChildByTag("a", "b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, b);
  // A path that breaks off gives false and the last node reached, here the first "a". If the very
  // first step fails, that node is the root itself.
  auto [stopped, ok2] = root.GetOptionalChildByTag("a", "missing");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(stopped, a);
  auto [self, ok3] = root.GetOptionalChildByTag("nope");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(self.Tag, "root");
  // This form gives no flag, so a caller can tell a miss only by looking at the node it gets.
  EXPECT_EQ(root.GetChildByTag("a", "missing"), a);
}

TEST(AttrUtility, TypedReadsCollectErrors) {
  const JID j{"1", 0, 0, 0, "zdr"};
  Node n{"x",
         {{"s", std::string("txt")}, {"j", j}, {"i", std::string("-5")}, {"u", std::string("18446744073709551615")},
          {"yes", std::string("yes")}, {"T", std::string("T")}, {"zero", std::string("0")},
          {"ms", std::string("1500")}},
         {}};
  // One getter gathers the errors of all its reads, so the OK() check further down covers every
  // read before it, including the optional ones that found nothing.
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("s"), "txt");
  EXPECT_EQ(ag.JID("j"), j);
  EXPECT_EQ(ag.Int("i"), -5);
  EXPECT_EQ(ag.Uint64("u"), UINT64_MAX);
  EXPECT_TRUE(ag.Bool("T"));
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalJID("missing").has_value());
  EXPECT_EQ(ag.OptionalJID("j"), j);
  // A time of "0" counts as present and valid and gives the zero Time, the same base from which
  // the milliseconds below are counted.
  auto [t0, ok0] = ag.GetUnixTime("zero", true);
  EXPECT_TRUE(ok0);
  EXPECT_EQ(t0, types::Time{});
  EXPECT_EQ(ag.UnixMilli("ms"), types::Time{} + std::chrono::milliseconds(1500));
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error().has_value());

  // "T" was accepted as a bool above, but "yes" is not. The read gives false for both the value
  // and the flag, and the getter keeps the error.
  auto [b, okb] = ag.GetBool("yes", true);
  EXPECT_FALSE(b);
  EXPECT_FALSE(okb);
  ASSERT_EQ(ag.Errors().size(), 1u);
  EXPECT_EQ(ag.Errors()[0].Text(),
            "failed to parse bool in attribute 'yes': strconv.ParseBool: parsing \"yes\": invalid syntax");

  auto [i, oki] = ag.GetInt64("absent", false);
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(oki);
  EXPECT_EQ(ag.Errors().size(), 1u);  // optional and missing is no error

  // A fresh getter is needed because the first one still holds its bool error.
  auto ag2 = n.AttrGetter();
  ag2.String("j");
  ag2.JID("missing");
  ag2.Int("j");  // an address where a number is expected: the string error
  ag2.Uint64("i");
  auto err = ag2.Error();
  ASSERT_TRUE(err.has_value());
  // The errors appear in the order of the reads, joined by single blanks inside one pair of
  // brackets. The "-5" that was read as a signed number above fails here as an unsigned one.
  EXPECT_EQ(err->Text(),
            "[expected attribute 'j' to be string, but was types.JID didn't find required JID attribute 'missing' "
            "expected attribute 'j' to be string, but was types.JID failed to parse uint in attribute 'i': "
            "strconv.ParseUint: parsing \"-5\": invalid syntax]");
}

TEST(NodeJSON, Forms) {
  Node n{"iq", {{"to", JID{"", 0, 0, 0, std::string(types::GroupServer)}}, {"n", int64_t(3)}},
         std::vector<Node>{Node{"b", {}, Bytes{"hi"}}}};
  // Keys come out sorted, an address is written as a string, bytes as base64 ("hi" is "aGk="), and
  // a node without attributes gets null, not an empty object.
  EXPECT_EQ(MarshalJSON(n),
            "{\"Tag\":\"iq\",\"Attrs\":{\"n\":3,\"to\":\"g.ombrix.net\"},\"Content\":[{\"Tag\":\"b\",\"Attrs\":null,"
            "\"Content\":\"aGk=\"}]}");

  Node back;
  ASSERT_TRUE(UnmarshalJSON(back, MarshalJSON(n)));
  // Equality also compares the kinds of the values, so the group address must come back as an
  // address and 3 as a signed integer.
  EXPECT_EQ(back, n);

  Node m;
  ASSERT_TRUE(UnmarshalJSON(m, R"({"Tag":"x","Attrs":{"a":"1@zdr","g":"5@g.ombrix.net","f":2.7},"Content":"aGk="})"));
  EXPECT_EQ(m.Attrs.at("a"), AttrValue(std::string("1@zdr")));
  EXPECT_EQ(m.Attrs.at("g"), AttrValue(JID{"5", 0, 0, 0, "g.ombrix.net"}));
  EXPECT_EQ(m.Attrs.at("f"), AttrValue(int64_t(2)));
  EXPECT_EQ(std::get<Bytes>(m.Content).data, "hi");

  auto bad = UnmarshalJSON(m, R"({"Tag":"x","Content":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "node content must be an array of nodes or a base64 string");
  EXPECT_FALSE(UnmarshalJSON(m, "{"));

  // A tag and a value that are not UTF-8 are written with U+FFFD in place.
  Node odd{"t\xfc", {{"k", std::string("v\xff")}}, {}};
  EXPECT_EQ(MarshalJSON(odd), "{\"Tag\":\"t\xEF\xBF\xBD\",\"Attrs\":{\"k\":\"v\xEF\xBF\xBD\"},\"Content\":null}");
}

}  // namespace
}  // namespace kolvanic::binary
