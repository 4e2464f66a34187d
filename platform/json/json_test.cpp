/*
 * Tests the JSON layer through its public calls: Marshal and Writer for output, Unmarshal into
 * records, Document for a parsed tree and ParseEvents for callbacks. A record takes part by giving
 * a static JsonFields that pairs names with members, and Rec serves as the common target for most
 * reading tests. Trace turns events into a line of tokens, and TraceNode feeds a parsed tree into
 * the same handler, so the two readers can be compared as plain strings. The tests share no state:
 * each builds its own records, and table cases start from a fresh one so that no earlier value can
 * hide a failure.
 */
#include "platform/json/json.h"

#include "platform/base/strings.h"
#include "platform/json/events.h"
#include "platform/json/quoted.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
using namespace platform::json;

namespace {

struct Inner {
  std::string name;
  static auto JsonFields() { return std::tuple{Field("name", &Inner::name)}; }
};

// Covers the field shapes the tests need: text, integers of two widths, a list, an optional list,
// a map, a nested record and raw JSON. The member defaults matter, because the first write test
// expects an untouched record, apart from zeta, to leave out every kOmitEmpty field.
struct Rec {
  std::string zeta;
  int64_t alpha = 0;
  bool flag = false;
  std::string note;
  // Written even when empty, as [], because it is neither optional nor marked kOmitEmpty.
  std::vector<std::string> always;
  // Has two distinct empty states: unset is written as null, while set to an empty list is written
  // as [].
  std::optional<std::vector<std::string>> maybe;
  std::map<std::string, int> counts;
  std::optional<Inner> inner;
  double ratio = 0;
  int32_t small = 0;
  // Holds JSON text that goes into the output as a value, not as a quoted string.
  Raw raw;
  // The order here is the order of the output. It is deliberately not alphabetical (zeta comes
  // before alpha), so a writer that sorted its fields would fail the tests.
  static auto JsonFields() {
    return std::tuple{Field("zeta", &Rec::zeta),
                      Field("alpha", &Rec::alpha),
                      Field("flag", &Rec::flag, kOmitEmpty),
                      Field("note", &Rec::note, kOmitEmpty),
                      Field("always", &Rec::always),
                      Field("maybe", &Rec::maybe),
                      Field("counts", &Rec::counts, kOmitEmpty),
                      Field("inner", &Rec::inner, kOmitEmpty),
                      Field("ratio", &Rec::ratio, kOmitEmpty),
                      Field("small", &Rec::small, kOmitEmpty),
                      Field("raw", &Rec::raw, kOmitEmpty)};
  }
};

TEST(JsonWrite, FieldOrderOmissionAndNullVersusEmptyList) {
  Rec r;
  r.zeta = "z";
  // alpha is written as 0 although it is zero, since only fields marked kOmitEmpty are dropped
  // when empty.
  EXPECT_EQ(*Marshal(r), R"({"zeta":"z","alpha":0,"always":[],"maybe":null})");
  r.flag = true;
  r.note = "n";
  r.maybe = std::vector<std::string>{};
  // The map is ordered by byte value, so B (0x42) comes out before a (0x61) and b, whatever the
  // order of insertion.
  r.counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  r.inner = Inner{"i"};
  r.ratio = 0.5;
  r.raw = Raw{R"({"x":[1,2]})"};
  EXPECT_EQ(*Marshal(r),
            R"({"zeta":"z","alpha":0,"flag":true,"note":"n","always":[],"maybe":[],)"
            R"("counts":{"B":1,"a":3,"b":2},"inner":{"name":"i"},"ratio":0.5,"raw":{"x":[1,2]}})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x91\x8D", "\"caf\xC3\xA9 \xF0\x9F\x91\x8D\""},
      {"bad\xff\xfe end", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD end\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},  // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*Marshal(c.in), c.out) << c.in;
  }
  // A record's field names are written by the same rules.
  struct OddNames {
    // One member listed under two names, so the same value is expected twice in the output, once
    // after the name that needs escaping and once after the plain one.
    int64_t v = 1;
    static auto JsonFields() {
      return std::tuple{Field("<k\"\xE2\x80\xA8\xff>", &OddNames::v), Field("plain", &OddNames::v)};
    }
  };
  EXPECT_EQ(*Marshal(OddNames{}), "{\"\\u003ck\\\"\\u2028\xEF\xBF\xBD\\u003e\":1,\"plain\":1}");
}

// Plain text is scanned eight bytes at a time: every byte that needs escaping
// is found wherever it sits in a word, and the bytes at the edges of the plain
// range are left as they are.
TEST(JsonWrite, EscapedByteFoundAtEveryPosition) {
  // Here out is the escaped form without the surrounding quotes; they are added once around the
  // whole expected text.
  struct Case {
    std::string in, out;
  } bytes[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},      {"<", R"(\u003c)"},     {">", R"(\u003e)"},
      {"&", R"(\u0026)"},     {"\x1f", R"(\u001f)"}, {std::string(1, '\0'), R"(\u0000)"},
      {"\n", R"(\n)"},       {" ", " "},               {"\x7f", "\x7f"},        {"~", "~"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\x80", "\xEF\xBF\xBD"}, {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& b : bytes) {
    // Anywhere in the first or second block of sixteen bytes, or in the tail,
    // of texts of many lengths (the tail is checked within the last sixteen).
    for (size_t at = 0; at <= 40; ++at) {
      // The last choice, 40 - at, keeps the filler at 40 characters in total, so the tested byte
      // slides through a text of nearly constant length.
      for (size_t after : {size_t{0}, size_t{1}, size_t{5}, size_t{15}, 40 - at}) {
        const std::string in = std::string(at, 'a') + b.in + std::string(after, 'z');
        const std::string want = "\"" + std::string(at, 'a') + b.out + std::string(after, 'z') + "\"";
        EXPECT_EQ(*Marshal(in), want) << "byte " << b.out << " at " << at << " and " << after << " after it";
        // AppendQuoted adds to what the string already holds, so the comparison needs an empty one
        // each time.
        std::string quoted;
        AppendQuoted(quoted, in);
        EXPECT_EQ(quoted, want) << "byte " << b.out << " at " << at << " and " << after << " after it";
        // Ties the computed length to the text actually expected, so the counting and the writing
        // cannot drift apart unnoticed.
        EXPECT_EQ(QuotedLength(in), want.size()) << "byte " << b.out << " at " << at << " and " << after << " after it";
      }
    }
  }
}

// Keys, texts, numbers and literals of every length up to past the longest
// that is copied without a library call, each after a separator and not,
// while the output grows from empty.
TEST(JsonWrite, PiecesOfEveryLengthAreWrittenWhole) {
  // The expected text grows by hand next to the real output and is compared once at the end, so a
  // single wrong separator or cut piece anywhere shows up.
  std::string out, want = "[";
  Writer w(out);
  w.BeginArray();
  for (size_t n = 0; n <= 40; ++n) {
    std::string text;
    // Letters only, so nothing needs escaping and the text reads the same in the input and in the
    // expected output.
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + i % 26);
    w.BeginObject();
    // Alternates keys prepared by EncodedKey with a key given as plain text; both must come out in
    // the same form. The first key follows an opening brace, the later ones follow a comma.
    w.WrittenKey(EncodedKey(text));
    w.String(text);
    w.WrittenKey(EncodedKey(text + "."));
    w.Bool(n % 2 == 0);
    w.Key(text);
    w.Bool(n % 2 != 0);
    w.EndObject();
    // For n = 1 this adds ,{"A":"A","A.":false,"A":true} and for n = 0 the leading comma is left
    // out.
    want += std::string(n == 0 ? "" : ",") + "{\"" + text + "\":\"" + text + "\",\"" + text + ".\":" +
            (n % 2 == 0 ? "true" : "false") + ",\"" + text + "\":" + (n % 2 != 0 ? "true" : "false") + "}";
  }
  w.EndArray();
  want += "]";
  EXPECT_EQ(out, want);

  std::vector<int64_t> ints{0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  std::vector<uint64_t> uints{0, std::numeric_limits<uint64_t>::max()};
  // Each turn adds one digit: 2, 23, 234 and so on. It stops at 18 digits because any 18-digit
  // number fits in int64_t, whose maximum has 19, so neither v nor its negative overflows. The
  // extremes are put in the lists separately.
  for (int64_t v = 0, digits = 1; digits <= 18; ++digits) {
    v = v * 10 + digits % 9 + 1;
    ints.push_back(v);
    ints.push_back(-v);
    uints.push_back(static_cast<uint64_t>(v));
  }
  // Builds the reference with std::to_string, which owes nothing to the JSON writer being tested.
  auto joined = [](const auto& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) s += (i == 0 ? "" : ",") + std::to_string(list[i]);
    return s + "]";
  };
  EXPECT_EQ(*Marshal(ints), joined(ints));
  EXPECT_EQ(*Marshal(uints), joined(uints));
}

TEST(JsonWrite, NumbersAndUnsupportedValues) {
  // The switch to exponent form lies between these two: 1e20 is still written out in full digits,
  // 1e21 is not.
  EXPECT_EQ(*Marshal(1e21), "1e+21");
  EXPECT_EQ(*Marshal(1e20), "100000000000000000000");
  EXPECT_EQ(*Marshal(1.5e-7), "1.5e-7");
  EXPECT_EQ(*Marshal(0.1), "0.1");
  // This is -(2^53 + 1), which a double cannot hold exactly, so the digits survive only if the
  // integer is never passed through one.
  EXPECT_EQ(*Marshal(int64_t{-9007199254740993}), "-9007199254740993");
  // JSON has no form for NaN, so Marshal reports failure instead of writing something a reader
  // would reject.
  EXPECT_FALSE(Marshal(std::numeric_limits<double>::quiet_NaN()));
}

TEST(JsonRead, KeyMatchingDuplicatesAndNull) {
  Rec r;
  r.note = "kept";
  // ZETA matches the field zeta without regard to case, and the exact spelling after it sets the
  // final value. The unknown key is skipped together with its nested value.
  ASSERT_TRUE(Unmarshal(R"({"ZETA":"upper","zeta":"exact","note":null,"unknown":{"deep":[1]},"alpha":1,"alpha":2})", r));
  EXPECT_EQ(r.zeta, "exact");
  EXPECT_EQ(r.note, "kept");  // null leaves the field alone
  EXPECT_EQ(r.alpha, 2);      // the last of repeated keys wins

  Rec s;
  ASSERT_TRUE(Unmarshal(R"({"Zeta":"folded","raw":{"a": [1, "<"]}})", s));
  EXPECT_EQ(s.zeta, "folded");
  EXPECT_EQ(s.raw.text, R"({"a":[1,"\u003c"]})");
}

TEST(JsonRead, TypeRules) {
  // The limits are tested one step apart: 9223372036854775807 is the largest int64_t and the next
  // number is refused, while for the 32-bit field 2147483648 is one too many and -2147483648 just
  // fits. An integer literal is accepted for a double, but a literal with a fraction or exponent
  // is not accepted for an integer, even when its value is whole.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"alpha":9223372036854775807})", true},
      {R"({"alpha":9223372036854775808})", false},  // out of range
      {R"({"alpha":1.0})", false},                   // not an integer literal
      {R"({"alpha":1e3})", false},
      {R"({"alpha":"5"})", false},                   // quoted number
      {R"({"small":2147483648})", false},
      {R"({"small":-2147483648})", true},
      {R"({"flag":1})", false},
      {R"({"always":"x"})", false},
      {R"({"always":["a",1]})", false},
      {R"({"counts":{"a":"b"}})", false},
      {R"({"ratio":3})", true},
      {R"(null)", true},
      {R"("string")", false},
      {R"({"zeta":"x"} trailing)", false},
      {R"({"zeta":)", false},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(static_cast<bool>(Unmarshal(c.text, r)), c.ok) << c.text;
  }
}

TEST(JsonRead, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Rec r;
  auto st = Unmarshal("{\"raw\":" + deep + "}", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: exceeded max depth");
  // With the enclosing object this makes 501 open containers, well under the limit of 1000.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Unmarshal("{\"raw\":" + ok + ",\"zeta\":\"[[[\"}", r));
}

// The limit is exact, and a document at the limit is read, written back and
// freed on a thread with a small stack (a quarter of the usual 8 MiB), so the
// depth of a text never becomes the depth of the call stack.
TEST(JsonRead, NestingUpToTheLimitFitsASmallStack) {
  // Carries the inputs to the thread and the results back. The main thread reads it only after the
  // join, so no locking is needed.
  struct Run {
    std::string lastOk, firstRefused;
    std::string dumped;
    bool ok = false;
    std::string refused;
  } run;
  // 1000 nested arrays are the deepest text accepted; one more must be refused.
  for (auto [depth, text] : {std::pair{1000, &run.lastOk}, {1001, &run.firstRefused}})
    *text = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 << 20), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer that pthread_create takes, so
  // everything it needs arrives through arg. It only records results; the checks follow on the
  // main thread.
  auto body = [](void* arg) -> void* {
    auto& r = *static_cast<Run*>(arg);
    // The document's scope ends with this block, so freeing the deeply nested tree also happens on
    // the small stack.
    if (auto doc = Document::Parse(r.lastOk)) {
      r.ok = true;
      r.dumped = Dump(doc->Root());
    }
    auto refused = Document::Parse(r.firstRefused);
    if (!refused) r.refused = refused.error().Text();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  // The thread writes into run, a local of this test, so it must have finished before run is read
  // or goes out of scope.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.dumped, run.lastOk);
  EXPECT_EQ(run.refused, "json: exceeded max depth");
}

TEST(JsonRead, InvalidUTF8BecomesReplacementCharacter) {
  Rec r;
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, \xffb would be read as one escape.
  ASSERT_TRUE(Unmarshal("{\"zeta\":\"a\xff" "b\"}", r));
  EXPECT_EQ(r.zeta, "a\xEF\xBF\xBD" "b");
}

// Kept, invalid strings stay apart: each reads as its own bytes, none of them valid UTF-8.
TEST(JsonRead, InvalidUnicodeKept) {
  const struct {
    const char* text;
    std::string replaced, kept;
  } cases[] = {
      {"{\"zeta\":\"a\xff" "b\"}", "a\xEF\xBF\xBD" "b", "a\xff" "b"},
      {"{\"zeta\":\"a\xfe" "b\"}", "a\xEF\xBF\xBD" "b", "a\xfe" "b"},
      {R"({"zeta":"\ud800"})", "\xEF\xBF\xBD", "\xED\xA0\x80"},
      {R"({"zeta":"\udfff!"})", "\xEF\xBF\xBD!", "\xED\xBF\xBF!"},
      {R"({"zeta":"\ud83c\udf75 é"})", "\xF0\x9F\x8D\xB5 é", "\xF0\x9F\x8D\xB5 é"},
  };
  for (const auto& c : cases) {
    Rec replaced, kept;
    ASSERT_TRUE(Unmarshal(c.text, replaced)) << c.text;
    ASSERT_TRUE(Unmarshal(c.text, kept, InvalidUnicode::keep)) << c.text;
    EXPECT_EQ(replaced.zeta, c.replaced) << c.text;
    EXPECT_EQ(kept.zeta, c.kept) << c.text;
    // The two readings are equal exactly when the input held nothing invalid, so their equality
    // also tells whether the kept text should pass as UTF-8.
    EXPECT_EQ(platform::ValidUTF8(kept.zeta), c.kept == c.replaced) << c.text;
  }
}

// Each scalar reads as its own value, and as zero or false through the
// getter of another kind.
TEST(JsonRead, ScalarGettersByKind) {
  // The two integer kinds share their 64 bits: -5 read as unsigned is 2^64 - 5, and the largest
  // uint64_t read as signed is -1. A float is not cut down to an integer, so 2.5 gives 0 through
  // both integer getters, but every integer can be read as a double.
  struct Case {
    const char* text;
    Kind kind;
    bool boolean;
    int64_t integer;
    uint64_t unsignedInteger;
    double number;
  } cases[] = {
      {"true", Kind::kBool, true, 0, 0, 0},
      {"false", Kind::kBool, false, 0, 0, 0},
      {"-5", Kind::kInteger, false, -5, static_cast<uint64_t>(-5), -5},
      {"9223372036854775807", Kind::kInteger, false, INT64_MAX, INT64_MAX, 9223372036854775807.0},
      {"18446744073709551615", Kind::kUnsigned, false, -1, UINT64_MAX, 18446744073709551615.0},
      {"2.5", Kind::kFloat, false, 0, 0, 2.5},
      {"\"x\"", Kind::kString, false, 0, 0, 0},
      {"null", Kind::kNull, false, 0, 0, 0},
      {"[1]", Kind::kArray, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    const Node* n = doc->Root();
    EXPECT_EQ(KindOf(n), c.kind) << c.text;
    EXPECT_EQ(GetBool(n), c.boolean) << c.text;
    EXPECT_EQ(GetInt(n), c.integer) << c.text;
    EXPECT_EQ(GetUint(n), c.unsignedInteger) << c.text;
    EXPECT_EQ(GetDouble(n), c.number) << c.text;
  }
}

// A document parsed from a text it was given keeps that text (invalid UTF-8 replaced).
TEST(JsonRead, ParsedTextIsKept) {
  std::string text = R"({"zeta":"a"})";
  auto doc = Document::ParseOwned(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Text(), text);
  auto replaced = Document::ParseOwned("{\"zeta\":\"a\xff\"}");
  ASSERT_TRUE(replaced.has_value());
  // The kept text is the repaired one: the single byte \xff has been replaced by three.
  EXPECT_EQ(replaced->Text(), "{\"zeta\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(GetString(ObjectAt(replaced->Root(), 0).second), "a\xEF\xBF\xBD");
  EXPECT_FALSE(Document::ParseOwned("{").has_value());
}

TEST(JsonRoundTrip, RecordSurvives) {
  Rec r;
  r.zeta = "<&>";
  r.alpha = -42;
  r.always = {"x", "y"};
  r.counts = {{"k", 7}};
  r.inner = Inner{"deep"};
  auto text = Marshal(r);
  ASSERT_TRUE(text);
  Rec back;
  ASSERT_TRUE(Unmarshal(*text, back));
  // Compares the written texts, as Rec has no equality operator. The unset maybe is written as
  // null, and reading null leaves it unset, so it survives the trip as well.
  EXPECT_EQ(*Marshal(back), *text);
}

TEST(JsonRead, RepeatedKeysAreReadInOrder) {
  struct Envelope {
    int64_t id = 0;
    std::string method;
    static auto JsonFields() { return std::tuple{Field("id", &Envelope::id), Field("method", &Envelope::method)}; }
  };
  // A key in another case counts as a repeat of the same field, so ID after id overrides it. In
  // the last case the null leaves the default 0, and 3 can only come from the second key.
  struct Case {
    const char* text;
    int64_t id;
  } cases[] = {
      {R"({"id":5,"id":null,"method":"userAgent"})", 5},  // a later null leaves the earlier value
      {R"({"id":5,"ID":7})", 7},
      {R"({"id":null,"id":3})", 3},
  };
  for (const auto& c : cases) {
    Envelope e;
    ASSERT_TRUE(Unmarshal(c.text, e)) << c.text;
    EXPECT_EQ(e.id, c.id) << c.text;
  }
}

TEST(JsonRead, RawValueKeepsItsLiterals) {
  // A raw value read later into an integer field still refuses a non-integer literal.
  struct Params {
    int64_t limit = 0;
    static auto JsonFields() { return std::tuple{Field("limit", &Params::limit)}; }
  };
  // Each literal has a whole value but is not an integer literal. Were the raw text normalised to
  // 1, 2 or 0 on the way, the later strict read would wrongly succeed.
  for (const char* literal : {"1e0", "1.0", "2E0", "-0.0"}) {
    Rec r;
    ASSERT_TRUE(Unmarshal(std::string(R"({"raw":{ "limit" : )") + literal + "}}", r)) << literal;
    EXPECT_EQ(r.raw.text, std::string(R"({"limit":)") + literal + "}");
    Params p;
    EXPECT_FALSE(Unmarshal(r.raw.text, p)) << literal;
  }
  Rec r;
  ASSERT_TRUE(Unmarshal(R"({"raw":["a\u00e9\n", 10, 1.50, "\u2028 <&>"]})", r));
  // Escapes stay as they were written and 1.50 keeps its last zero; only the blanks between tokens
  // go and the bare markup characters are escaped.
  EXPECT_EQ(r.raw.text, R"(["a\u00e9\n",10,1.50,"\u2028 \u003c\u0026\u003e"])");
}

TEST(JsonRead, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"zeta":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"zeta":"a\udc00b"})", "a\xEF\xBF\xBD" "b"},
      {R"({"zeta":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"zeta":"\ud83d\udc4d"})", "\xF0\x9F\x91\x8D"},  // a pair is one character
      {R"({"zeta":"\ud800\ud83d\udc4d"})", "\xEF\xBF\xBD\xF0\x9F\x91\x8D"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(Unmarshal(c.text, r)) << c.text;
    EXPECT_EQ(r.zeta, c.want) << c.text;
  }
}

TEST(JsonRead, ErrorsSayWhereNeverWhatTheInputHolds) {
  const std::string secret = "sessionsecret0123456789";
  // Each text breaks a different rule right next to the marker value, where a message quoting its
  // surroundings would repeat part of it.
  const std::string texts[] = {
      R"({"cookies":[{"name":"xs","value":")" + secret,          // cut short
      R"({"value":")" + secret + "\x01\"}",                       // control character
      R"({"value":")" + secret + R"(\q"})",                       // bad escape
      R"({"value":)" + secret + "}",                              // bare word
      R"({"value":")" + secret + R"(" )" + secret + "}",          // missing comma
      R"({"value":1e99999)" + secret + "}",
  };
  for (const auto& text : texts) {
    Rec r;
    auto st = Unmarshal(text, r);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Text().starts_with("json: ")) << st.error().Text();
    // Searches for just the first letters of the value, so a message quoting a shortened piece of
    // it fails too.
    EXPECT_EQ(st.error().Text().find("sess"), std::string::npos) << st.error().Text();
  }
  Rec r;
  auto st = Unmarshal(R"({"zeta":"x",})", r);
  ASSERT_FALSE(st);
  // Offsets count from zero: the comma in this text is byte 11 and the closing brace after it is
  // byte 12.
  EXPECT_EQ(st.error().Text(), "json: unexpected character at offset 12, expected string key");
}

TEST(JsonRead, SyntaxRules) {
  const char* bad[] = {"", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul",
                       "\"a", "[1 2]", "{\"a\" 1}", "{1:2}", "'a'", "[1]]", "\"\\u12\""};
  for (const char* text : bad) {
    Rec r;
    EXPECT_FALSE(Unmarshal(text, r)) << text;
  }
  // Numbers beyond a type's range are accepted where nothing is lost or the result is merely tiny:
  // 18446744073709551616 is 2^64, kept as digits in a raw field, and 1e-400 is below the smallest
  // double.
  const char* good[] = {" null ", "{}", "{\"raw\":[]}", "{\"ratio\":-0.5e-3}", "{\"ratio\":1E+2}",
                        "{\"alpha\":-9223372036854775808}", "{\"raw\":18446744073709551616}", "{\"ratio\":1e-400}"};
  for (const char* text : good) {
    Rec r;
    EXPECT_TRUE(Unmarshal(text, r)) << text;
  }
}

// Writes each event as a short token, to compare with a walk of the document.
class Trace : public EventHandler {
 public:
  // Tokens gather in the order of the calls, each ended by a space. Nothing clears it, so every
  // text needs a new Trace.
  std::string out;
  void Null() override { out += "n "; }
  void Bool(bool v) override { out += v ? "t " : "f "; }
  void Int(int64_t v) override { out += "i" + std::to_string(v) + " "; }
  // The letter differs from Int's on purpose, so a number given to the wrong one of the two
  // callbacks changes the trace.
  void Uint(uint64_t v) override { out += "u" + std::to_string(v) + " "; }
  void Double(double v) override { out += "d" + std::to_string(v) + " "; }
  // The argument is a mutable reference and is moved from here, so the caller must not count on
  // its contents afterwards.
  void String(std::string& v) override { out += "s" + std::move(v) + " "; }
  void BeginObject() override { out += "{ "; }
  void Key(std::string& k) override { out += "k" + std::move(k) + " "; }
  void EndObject() override { out += "} "; }
  void BeginArray() override { out += "[ "; }
  void EndArray() override { out += "] "; }
};

// Makes the calls on t that ParseEvents is expected to make for the same text, with members in
// index order and repeated keys included. It calls itself for each level of nesting, so it suits
// shallow documents only.
void TraceNode(const Node* n, Trace& t) {
  switch (KindOf(n)) {
    case Kind::kNull: t.Null(); break;
    case Kind::kBool: t.Bool(GetBool(n)); break;
    case Kind::kInteger: t.Int(GetInt(n)); break;
    case Kind::kUnsigned: t.Uint(GetUint(n)); break;
    case Kind::kFloat: t.Double(GetDouble(n)); break;
    case Kind::kString: {
      // A separate copy is needed because Trace::String moves from what it is given.
      std::string s = GetString(n);
      t.String(s);
      break;
    }
    case Kind::kArray:
      t.BeginArray();
      for (size_t i = 0; i < ArraySize(n); ++i) TraceNode(ArrayAt(n, i), t);
      t.EndArray();
      break;
    case Kind::kObject:
      t.BeginObject();
      for (size_t i = 0; i < ObjectSize(n); ++i) {
        std::string k(ObjectAt(n, i).first);
        t.Key(k);
        TraceNode(ObjectAt(n, i).second, t);
      }
      t.EndObject();
      break;
  }
}

TEST(JsonEvents, SameValuesAndErrorsAsTheDocument) {
  const char* texts[] = {
      // accepted
      " null ", "true", "false", "0", "-0", "-7", "9223372036854775807", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "1.5", "-0.5e-3", "1E+2", "1e-400", "\"\"",
      "\"a\\u0000\\n\\\"\\\\\\/\\ud83d\\ude00\\ud800x\xff\"", "[]", "{}", " [ 1 , [ ] , { } , \"x\" ] ",
      "{\"a\":{\"b\":[null,{\"c\":true}]},\"a\":2,\"\":[[[]]]}", "[[1,2],[3,[4,{\"k\":[5]}]]]",
      // refused
      "", " ", "{", "[", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul", "\"a", "[1 2]",
      "{\"a\" 1}", "{1:2}", "'a'", "[1]]", "{}}", "[1}", "{\"a\":1]", "\"\\u12\"", "\"\\q\"", "\"\x01\"",
      "1e99999", "[1] 2", "{\"a\":}", "[,1]"};
  for (const char* text : texts) {
    Trace events;
    auto st = ParseEvents(text, events);
    auto doc = Document::Parse(text);
    // Both readers must first agree on whether the text is acceptable, and for a refused text also
    // on the exact message. Events delivered before a refusal are not compared.
    ASSERT_EQ(bool(st), doc.has_value()) << text;
    if (!doc) {
      EXPECT_EQ(st.error().Text(), doc.error().Text()) << text;
      continue;
    }
    Trace walk;
    TraceNode(doc->Root(), walk);
    EXPECT_EQ(events.out, walk.out) << text;
  }
}

// A document keeps what it read: its keys, strings and containers stay
// readable after the text it was parsed from is overwritten and freed and
// after the document itself is moved, also when its containers fill many
// storage blocks (a large array of objects, one large array of numbers).
TEST(JsonRead, ADocumentOwnsWhatItRead) {
  std::string manyObjects = "[";
  for (int i = 0; i < 3000; ++i) {
    // For i = 7 this adds an object with the id "7", a plain key with a longer string, and a key
    // containing an escape whose array holds 7 and a nested object with an empty key.
    manyObjects += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) +
                   R"(","a long key without escapes":"a string longer than sixteen bytes","k\u00e9y":[)" +
                   std::to_string(i) + R"(,{"":null}]})";
  }
  manyObjects += "]";
  std::string manyNumbers = "[";
  for (int i = 0; i < 40000; ++i) manyNumbers += (i ? "," : "") + std::to_string(i);
  manyNumbers += "]";
  const std::string texts[] = {
      R"("just a string longer than the short-string buffer")",
      R"({"plain":"v","esc\"aped":"w","\u00e9":"\u00e9\n","":{"nested":["x",{"y":"z"}]}})",
      R"({"a":1,"a":2,"A":"three"})",
      manyObjects,
      manyNumbers,
  };
  for (bool owned : {false, true}) {
    for (const auto& text : texts) {
      // The reference comes from the event reader and the untouched text, so it shares no storage
      // with the document under test.
      Trace expected;
      ASSERT_TRUE(ParseEvents(text, expected)) << text.substr(0, 80);
      std::vector<Document> kept;
      {
        auto source = std::make_unique<std::string>(text);
        auto doc = owned ? Document::ParseOwned(*source) : Document::Parse(*source);
        ASSERT_TRUE(doc.has_value()) << text.substr(0, 80);
        // Freed memory can still hold its old bytes, so the text is overwritten first; a view left
        // pointing into it would then read # characters.
        std::fill(source->begin(), source->end(), '#');
        source.reset();
        kept.push_back(std::move(*doc));
      }
      kept.emplace(kept.begin(), Document());  // moves the parsed document once more
      Trace walk;
      // Inserting an empty document at the front has shifted the parsed one to index 1.
      TraceNode(kept[1].Root(), walk);
      EXPECT_EQ(walk.out, expected.out) << (owned ? "owned: " : "") << text.substr(0, 80);
      EXPECT_EQ(Dump(kept[1].Root()), Dump(Document::Parse(text)->Root())) << text.substr(0, 80);
    }
  }
}

TEST(JsonEvents, AnyDepthIsReadWithoutRecursion) {
  // This is 200 times the depth that Document accepts; ParseEvents must take it without using call
  // stack for each level.
  constexpr size_t kDeep = 200000;
  std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
  std::string objects;
  for (size_t i = 0; i < kDeep; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kDeep, '}');
  for (const std::string* text : {&arrays, &objects}) {
    Trace t;
    ASSERT_TRUE(ParseEvents(*text, t));
    // No string in either text contains a bracket or brace, so counting the opening tokens gives
    // the exact number of containers entered.
    EXPECT_EQ(std::count(t.out.begin(), t.out.end(), text == &arrays ? '[' : '{'), static_cast<long>(kDeep));
  }
  Trace t;
  // One closing bracket is missing, so the reader must keep an exact depth to notice at the end of
  // the input.
  EXPECT_FALSE(ParseEvents(std::string(kDeep, '[') + std::string(kDeep - 1, ']'), t));
}

}  // namespace
