/*
 * Tests the decoder from program text to visible effects: the returned value, the variables, the
 * appended rows and the log records. Program parses and runs its text in its constructor against a
 * TestTable, whose lists hold the row types declared below. LogCapture swaps the process-wide
 * logger while it lives, so a test must create it before the Program whose records it reads. The
 * closing tests cover value text, parsing and dependency lists without going through Program.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parlox/keelson/keelson.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testkit/json_records.h"

namespace parlox::keelson {
namespace {

namespace log = platform::log;

// Replaces the process-wide logger for one test and reads back its records.
class LogCapture {
 public:
  // The old logger is saved in the initializer list, before the body replaces it. The default
  // level leaves out trace, so refused strings are redacted and skipped calls carry no raw
  // arguments.
  explicit LogCapture(log::Level level = log::Level::kDebug)
      : sink_(std::make_shared<log::MemorySink>()), saved_(log::Default()) {
    log::SetDefault(log::Logger(sink_, level));
  }
  // Puts the saved logger back, so captures that overlap must end in the reverse order of their
  // creation.
  ~LogCapture() { log::SetDefault(saved_); }

  // Parses the sink's lines afresh on each call, so the result is a snapshot and later records
  // need another call.
  std::vector<testkit::JSONObject> Records() const {
    std::vector<testkit::JSONObject> out;
    for (const auto& line : sink_->Lines()) out.push_back(testkit::JSONObject::Parse(line));
    return out;
  }
  // Compares the whole message, so "Failed to set int" does not also match "Failed to set int64".
  std::vector<testkit::JSONObject> With(std::string_view message) const {
    std::vector<testkit::JSONObject> out;
    for (auto& r : Records()) {
      if (r.Value("message", "") == message) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& r : Records()) out.push_back(r.Value("message", ""));
    return out;
  }
  // The messages as one JSON text, for failure reports.
  std::string MessagesText() const { return platform::json::Marshal(Messages()).value_or(""); }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger saved_;
};

// Takes any value at position 0.
struct AnyRow {
  StepValue Value;
  UnrecognizedMap Unrecognized;
};
// The single value field sits at position 0; arguments after it land in Unrecognized, keyed by
// position.
constexpr FieldDescriptor kAnyFields[] = {Field<&AnyRow::Value>("Value", 0),
                                          UnrecognizedField<&AnyRow::Unrecognized>()};
constexpr RowType kAnyRow = MakeRowType<AnyRow>("AnyRow", kAnyFields);

// Wraps an int64 in a struct, to check that such a field is filled and refused like a plain int64.
struct Kind64 {
  int64_t value = 0;
};

// One field of every kind, and a field whose position depends on Flag.
struct RichRow {
  std::string Text;
  Kind64 Num;
  bool Flag = false;
  // Taken from position 4 when Flag is true and from position 3 when it is false.
  int64_t Picked = 0;
  double Dbl = 0;
  std::optional<int64_t> Opt;
  int Plain = 0;
  // A type the decoder has no kind for, so a value at its position is logged and kept in
  // Unrecognized.
  std::vector<int> Other;
  UnrecognizedMap Unrecognized;
};
// The 2 given for Picked is the index of Flag in this array. Moving or inserting fields ahead of
// Flag means changing that number, and Flag must stay ahead of Picked to be filled first.
constexpr FieldDescriptor kRichFields[] = {
    Field<&RichRow::Text>("Text", 0),
    Field<&RichRow::Num>("Num", 1),
    Field<&RichRow::Flag>("Flag", 2),
    ConditionalField<&RichRow::Picked>("Picked", 2, "4,3"),
    Field<&RichRow::Dbl>("Dbl", 5),
    Field<&RichRow::Opt>("Opt", 6),
    Field<&RichRow::Plain>("Plain", 7),
    Field<&RichRow::Other>("Other", 8),
    UnrecognizedField<&RichRow::Unrecognized>(),
};
constexpr RowType kRichRow = MakeRowType<RichRow>("RichRow", kRichFields);

// No Unrecognized field.
struct StrictRow {
  int64_t Id = 0;
};
// With no unrecognized field, values that are not taken have nowhere to go and are logged instead.
constexpr FieldDescriptor kStrictFields[] = {Field<&StrictRow::Id>("Id", 0)};
constexpr RowType kStrictRow = MakeRowType<StrictRow>("StrictRow", kStrictFields);

struct BadCondRow {
  bool Flag = false;
  int64_t Picked = 0;
  UnrecognizedMap Unrecognized;
};
// The "x" is parsed just when Flag is true, so a test needs a true first argument to reach the
// failure.
constexpr FieldDescriptor kBadCondFields[] = {
    Field<&BadCondRow::Flag>("Flag", 0),
    ConditionalField<&BadCondRow::Picked>("Picked", 0, "x,1"),
    UnrecognizedField<&BadCondRow::Unrecognized>(),
};
constexpr RowType kBadCondRow = MakeRowType<BadCondRow>("BadCondRow", kBadCondFields);

struct TestTable : Table {
  std::vector<std::shared_ptr<AnyRow>> P;
  std::vector<std::shared_ptr<RichRow>> R;
  std::vector<std::shared_ptr<StrictRow>> S;
  std::vector<std::shared_ptr<BadCondRow>> C;
  // An unknown name gives an empty ListRef, which the decoder reports as an unrecognized type.
  ListRef FindList(std::string_view name) override {
    if (name == "P") return MakeListRef(P, kAnyRow);
    if (name == "R") return MakeListRef(R, kRichRow);
    if (name == "S") return MakeListRef(S, kStrictRow);
    if (name == "C") return MakeListRef(C, kBadCondRow);
    return {};
  }
};

// "ghost" is a known procedure that leads to a list TestTable lacks. It separates that failure
// from a name that is missing here altogether.
DependencyMap Deps() { return {{"p", "P"}, {"r", "R"}, {"s", "S"}, {"c", "C"}, {"ghost", "Missing"}}; }

// Bad text fails the test but still returns a null value, so the caller can run on.
StepValue Parse(std::string_view text) {
  auto v = ParseStepValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : StepValue();
}

// The order of the members matters: `dec` takes the address of `table`, so the table must be built
// first and destroyed last. The constructor body runs the program once both exist.
struct Program {
  TestTable table;
  std::unique_ptr<KeelsonDecoder> dec = NewKeelsonDecoder(Deps(), &table);
  StepValue result;
  explicit Program(std::string_view program) { result = dec->Decode(Parse(program)); }
};

// Checks the kind as well as the JSON text, because a plain integer 0 and an int64 0 are written
// alike yet are accepted by different steps.
TEST(KeelsonDecoder, ValueSteps) {
  struct Case {
    const char* program;
    StepValue::Kind kind;
    const char* json;     // the result written as JSON
    const char* message;  // a log record the step must write, or ""
  };
  using K = StepValue::Kind;
  // Among the edges covered, int64 addition wraps from the largest value to the smallest, a text
  // one past the largest int64 gives a plain 0, and 1e300 saturates to a step number that has no
  // case.
  const Case cases[] = {
      {R"("x")", K::kString, R"("x")", ""},
      {"null", K::kNull, "null", ""},
      {R"({"a":[1]})", K::kMap, R"({"a":[1]})", ""},
      {"[9]", K::kNull, "null", ""},
      {R"([19,"42"])", K::kInt64, "42", ""},
      {R"([19,"+7"])", K::kInt64, "7", ""},
      {R"([19,"-9223372036854775808"])", K::kInt64, "-9223372036854775808", ""},
      {R"([19,"9223372036854775808"])", K::kInt, "0", "[I64_FROM_STRING] failed to convert string to int64"},
      {R"([19," 1"])", K::kInt, "0", "[I64_FROM_STRING] failed to convert string to int64"},
      {"[19,5]", K::kNull, "null", "Unexpected step data in I64_FROM_STRING (expected string)"},
      {R"([26,[19,"0"]])", K::kInt64, "0", ""},
      {R"([26,[19,"3"]])", K::kInt64, "3", ""},
      {"[26,1]", K::kNull, "null", "Unexpected step data in NOT (expected int64)"},
      {R"([30,[19,"1"],[19,"1"]])", K::kBool, "true", ""},
      {R"([30,[19,"1"],[19,"2"]])", K::kBool, "false", ""},
      {R"([30,1,[19,"2"]])", K::kNull, "null", "Unexpected step data in I64_EQUAL (expected int64)"},
      {R"([69,[19,"9223372036854775807"],[19,"1"]])", K::kInt64, "-9223372036854775808", ""},
      {R"([69,[52,[50]],[19,"1"]])", K::kNull, "null", "Unexpected step data in I64_ADD (expected int64)"},
      {"[52,[50]]", K::kInt, "0", ""},
      {"[52,1]", K::kNull, "null", "Unexpected step data in NATIVE_OP_ARRAY_GET_SIZE (expected array)"},
      {"[51,[50],4]", K::kArray, "[4]", ""},
      {"[51,[51,[50],true],\"s\"]", K::kArray, R"([true,"s"])", ""},
      {"[51,3,4]", K::kNull, "null", "Unexpected step data in NATIVE_OP_ARRAY_APPEND (expected array)"},
      {"[53]", K::kMap, "{}", ""},
      {R"([16,"aGk="])", K::kBytes, R"("aGk=")", ""},
      {R"([16,"aGk"])", K::kNull, "null", "Failed to decode blob"},
      {R"([16,"%%"])", K::kNull, "null", "Failed to decode blob"},
      {"[16,1]", K::kNull, "null", "Unexpected step data in TO_BLOB (expected string)"},
      {"[2,9]", K::kInt, "0", "[LOAD] failed to fetch statement reference for key"},
      {R"([2,"k"])", K::kInt, "0", "[LOAD] failed to store key to float64"},
      {"[7,1,2]", K::kNull, "null", "Call native operation"},
      {"[0]", K::kNull, "null", "Got unknown step type"},
      {"[6]", K::kNull, "null", "Got unknown step type"},
      {"[70]", K::kNull, "null", "Got unknown step type"},
      {"[-1]", K::kNull, "null", "Got unknown step type"},
      {"[1e300]", K::kNull, "null", "Got unknown step type"},
      // Malformed steps: logged, null, and the program goes on.
      {"[]", K::kNull, "null", "Malformed step"},
      {R"(["x",1])", K::kNull, "null", "Malformed step"},
      {"[2]", K::kNull, "null", "Not enough step data for LOAD"},
      {"[3,1]", K::kNull, "null", "Not enough step data for STORE"},
      {R"([3,"a",1])", K::kNull, "null", "Unexpected step data in STORE (expected float64)"},
      {"[23]", K::kNull, "null", "Not enough step data for IF"},
      {R"([23,[19,"1"]])", K::kNull, "null", "Not enough step data for IF"},
      {R"([55,[53],"k"])", K::kNull, "null", "Not enough step data for NATIVE_OP_MAP_SET"},
      {R"([55,1,"k",2])", K::kNull, "null", "Unexpected step data in NATIVE_OP_MAP_SET (expected map)"},
      {"[4,1]", K::kNull, "null", "Bad step data in STORE_ARRAY"},
      {R"([4,1,"x"])", K::kNull, "null", "Bad step data in STORE_ARRAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    LogCapture logs;
    Program r(c.program);
    EXPECT_EQ(r.result.kind(), c.kind);
    EXPECT_EQ(ToJSON(r.result), c.json);
    // An empty message demands that nothing was logged at all. Otherwise the expected record must
    // appear exactly once, though others may stand beside it.
    if (*c.message) {
      EXPECT_EQ(logs.With(c.message).size(), 1u) << logs.MessagesText();
    } else {
      EXPECT_TRUE(logs.Records().empty()) << logs.MessagesText();
    }
  }
}

TEST(KeelsonDecoder, LogRecordsCarryTheirFields) {
  LogCapture logs;
  // Five faulty parts share one block, so the test also shows that a failure does not stop the
  // parts after it.
  Program r(R"([1, [0, "a"], [19, "zz"], [3, 1, [2, 4]], [1, "lit"], [16, "!!"]])");
  auto unknown = logs.With("Got unknown step type");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["level"], "error");
  EXPECT_EQ(unknown[0]["step_type"], 0);
  // The logged data holds the arguments without the step number, which has its own field.
  EXPECT_EQ(unknown[0]["step_data"], testkit::JSON(R"(["a"])"));
  auto conv = logs.With("[I64_FROM_STRING] failed to convert string to int64");
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0]["level"], "error");
  EXPECT_EQ(conv[0]["input_data"], "zz");
  EXPECT_EQ(conv[0]["error"], R"(strconv.ParseInt: parsing "zz": invalid syntax)");
  auto load = logs.With("[LOAD] failed to fetch statement reference for key");
  ASSERT_EQ(load.size(), 1u);
  EXPECT_EQ(load[0]["level"], "warn");
  EXPECT_EQ(load[0]["key"], 4);
  auto block = logs.With("Failed to decode block data");
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0]["block_data"], "lit");
  auto blob = logs.With("Failed to decode blob");
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_EQ(blob[0]["blob_base64"], "!!");
  EXPECT_TRUE(blob[0].Contains("error"));
  // A failed LOAD stores the plain integer 0.
  EXPECT_TRUE(r.dec->StatementReferences.at(1).IsInt());
}

TEST(KeelsonDecoder, StepKindIsTruncated) {
  LogCapture logs;
  // 5.9 must run as step 5 and 19.99 as step 19. Rounding would give 6 and 20, which have no case
  // and would be logged.
  Program r(R"([1, [5.9, "p", "x"], [19.99, "3"]])");
  ASSERT_EQ(r.table.P.size(), 1u);
  EXPECT_EQ(r.table.P[0]->Value.AsString(), "x");
  EXPECT_TRUE(logs.Records().empty());
}

TEST(KeelsonDecoder, VariablesFeedCalls) {
  // The int64 made from "5" passes through variable 7 into the row and must still be an int64
  // there.
  Program r(R"([1, [3, 7, [19, "5"]], [5, "p", [2, 7]]])");
  ASSERT_EQ(r.table.P.size(), 1u);
  ASSERT_TRUE(r.table.P[0]->Value.IsInt64());
  EXPECT_EQ(r.table.P[0]->Value.AsInt64(), 5);
}

TEST(KeelsonDecoder, StoreReplacesAndNullIsKept) {
  // The key 1.7 truncates to 1, so the null replaces the int64 stored just before it.
  Program r(R"([1, [3, 1, [19, "1"]], [3, 1.7, null], [5, "p", [2, 1]], [5, "p", "after"]])");
  // Variable 1 holds null, which LOAD yields without a warning; the row keeps its empty value.
  ASSERT_EQ(r.table.P.size(), 2u);
  EXPECT_TRUE(r.table.P[0]->Value.IsNull());
  // A null argument is dropped and not kept as unrecognized.
  EXPECT_TRUE(r.table.P[0]->Unrecognized.empty());
  EXPECT_EQ(r.table.P[1]->Value.AsString(), "after");
}

TEST(KeelsonDecoder, StoreArraySetsVariableAndRunsTheRest) {
  // The 1 after the key is both the value stored in variable 3 and the step number of a block that
  // runs the two calls.
  Program r(R"([4, 3, 1, [5, "p", "x"], [5, "p", "y"]])");
  ASSERT_TRUE(r.dec->StatementReferences.at(3).IsInt64());
  EXPECT_EQ(r.dec->StatementReferences.at(3).AsInt64(), 1);
  ASSERT_EQ(r.table.P.size(), 2u);
  EXPECT_EQ(r.table.P[1]->Value.AsString(), "y");
}

// The row that gets appended shows which branch ran. A refused condition must run neither branch
// and log one warning.
TEST(KeelsonDecoder, IfTakesOnlyInt64) {
  struct Case {
    const char* cond;
    const char* ran;  // "then", "else" or ""
    bool warned;
  };
  const Case cases[] = {
      {R"([19, "1"])", "then", false},
      {R"([19, "0"])", "else", false},
      {R"([19, "-4"])", "else", false},
      {R"([26, [19, "0"]])", "else", false},
      {R"([30, [19, "1"], [19, "1"]])", "", true},
      {"true", "", true},
      {"1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cond);
    LogCapture logs;
    Program r(std::string("[23, ") + c.cond + R"(, [5, "p", "then"], [5, "p", "else"]])");
    if (*c.ran) {
      ASSERT_EQ(r.table.P.size(), 1u);
      EXPECT_EQ(r.table.P[0]->Value.AsString(), c.ran);
    } else {
      EXPECT_TRUE(r.table.P.empty());
    }
    EXPECT_EQ(logs.With("Failed to decode statement in IF").size(), c.warned ? 1u : 0u);
  }
  // Without an else, or with a null one, a false condition runs nothing.
  for (const char* p : {R"([23, [19, "0"], [5, "p", "then"]])", R"([23, [19, "0"], [5, "p", "then"], null])"}) {
    LogCapture logs;
    Program r(p);
    EXPECT_TRUE(r.table.P.empty());
    EXPECT_TRUE(logs.Records().empty());
  }
}

TEST(KeelsonDecoder, ArraysAreNeverChangedInPlace) {
  // Variable 2 is variable 1 with 4 appended. Sizes 0 and 1, taken afterwards, show that the
  // append left the first array alone.
  Program r(R"([1, [3, 1, [50]], [3, 2, [51, [2, 1], 4]], [3, 3, [52, [2, 1]]], [3, 4, [52, [2, 2]]]])");
  EXPECT_TRUE(r.dec->StatementReferences.at(1).AsArray().empty());
  EXPECT_EQ(r.dec->StatementReferences.at(3).AsInt(), 0);
  EXPECT_EQ(r.dec->StatementReferences.at(4).AsInt(), 1);
  EXPECT_TRUE(r.dec->StatementReferences.at(4).IsInt());
}

TEST(KeelsonDecoder, MapsAreSharedByReference) {
  LogCapture logs;
  // Variable 2 is loaded from variable 1, and one entry is set through each. Both must show up in
  // the one map, with the number 4 turned into the key "4".
  Program r(R"([1, [3, 1, [53]], [3, 2, [2, 1]], [55, [2, 2], "k", [19, "3"]], [55, [2, 1], 4, "four"],
            [5, "p", [2, 1]]])");
  auto& m = r.dec->StatementReferences.at(1).AsMap();
  ASSERT_TRUE(m.contains("k"));
  EXPECT_EQ(m.at("k").AsInt64(), 3);
  EXPECT_EQ(m.at("4").AsString(), "four");
  EXPECT_EQ(logs.With("Map set contains non-string key").size(), 1u);
  // The row holds the same map.
  EXPECT_EQ(&r.table.P[0]->Value.AsMap(), &m);
}

TEST(KeelsonDecoder, UnknownProceduresRunNothing) {
  LogCapture logs;
  Program r(R"([1, [5, "nope", [3, 1, [19, "1"]]], [5, "ghost", [3, 2, [19, "1"]]], [5, 7]])");
  // The arguments of both failed calls contain stores, so an empty variable table proves that they
  // were not run.
  EXPECT_TRUE(r.dec->StatementReferences.empty());
  auto missing = logs.With("Skipping dependency with no reference");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["reference_name"], "nope");
  // The raw arguments are added at trace level, and this capture runs at debug.
  EXPECT_FALSE(missing[0].Contains("data"));
  auto untyped = logs.With("Skipping dependency with unrecognized type");
  ASSERT_EQ(untyped.size(), 1u);
  EXPECT_EQ(untyped[0]["reference_name"], "ghost");
  EXPECT_EQ(untyped[0]["ls_type"], "Missing");
  EXPECT_EQ(logs.With("Unexpected step data in CALL_STORED_PROCEDURE (expected string)").size(), 1u);
}

TEST(KeelsonDecoder, TraceLevelAddsRawArgumentsAndShowsStrings) {
  LogCapture logs(log::Level::kTrace);
  // The string offered to the int64 field Num is refused. At trace level its text is logged in
  // full, where FillsFieldsByKind expects the redacted form.
  Program r(R"([1, [5, "nope", "a", [19, "1"]], [5, "r", "t", "secret"]])");
  auto missing = logs.With("Skipping dependency with no reference");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["data"], testkit::JSON(R"(["a",[19,"1"]])"));
  auto refused = logs.With("Failed to set int64");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["val"], "secret");
}

TEST(KeelsonDecoder, FillsFieldsByKind) {
  LogCapture logs;
  // The eleven arguments take positions 0 to 10. Position 1 offers a string to an int64 field, 8
  // meets the unsupported field, 9 has no field and 10 is null.
  Program r(R"([5, "r", "text", "secret", true, 3, [19, "44"], 2.5, [19, "6"], [52, [50]], {"o": 1}, "extra", null])");
  ASSERT_EQ(r.table.R.size(), 1u);
  const RichRow& row = *r.table.R[0];
  EXPECT_EQ(row.Text, "text");
  EXPECT_EQ(row.Num.value, 0);
  EXPECT_TRUE(row.Flag);
  EXPECT_EQ(row.Picked, 44);  // Flag true: position 4
  EXPECT_EQ(row.Dbl, 2.5);
  ASSERT_TRUE(row.Opt.has_value());
  EXPECT_EQ(*row.Opt, 6);
  EXPECT_EQ(row.Plain, 0);
  // Refused: the string at 1; not taken: 3 (the other position), 8 (unsupported field), 9.
  std::vector<int> kept;
  for (const auto& [pos, v] : row.Unrecognized) kept.push_back(pos);
  // The null at position 10 is missing from this list because nulls are not kept.
  EXPECT_EQ(kept, (std::vector<int>{1, 3, 8, 9}));
  EXPECT_EQ(row.Unrecognized.at(3).AsDouble(), 3);
  auto refused = logs.With("Failed to set int64");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["val"], "<redacted string>");
  EXPECT_EQ(refused[0]["val_type"], "string");
  EXPECT_EQ(refused[0]["field_index"], 1);
  EXPECT_EQ(refused[0]["field_name"], "Num");
  EXPECT_EQ(refused[0]["struct_name"], "RichRow");
  EXPECT_EQ(logs.With("Failed to set int").size(), 0u);  // position 7 holds a plain integer: taken
  EXPECT_EQ(logs.With("Unknown kind").size(), 1u);
}

TEST(KeelsonDecoder, ConditionChoosesPosition) {
  // The null at position 1 leaves Num alone. With Flag false the int64 at position 3 is taken, and
  // the 3 at position 4 is left over.
  Program r(R"([5, "r", "t", null, false, [19, "9"], 3])");
  ASSERT_EQ(r.table.R.size(), 1u);
  EXPECT_EQ(r.table.R[0]->Picked, 9);  // Flag false: position 3
  EXPECT_EQ(r.table.R[0]->Unrecognized.at(4).AsDouble(), 3);
}

// Leading nulls skip the earlier fields, so the last argument reaches just the field under test.
// These calls are also too short for the row, which logs a further record, so the records are
// filtered by message.
TEST(KeelsonDecoder, RefusedKindsAreLogged) {
  struct Case {
    const char* program;
    const char* message;
    const char* field;
  };
  const Case cases[] = {
      {R"([5, "r", 1])", "Failed to set string", "Text"},
      {R"([5, "r", null, null, 1])", "Failed to set bool", "Flag"},
      {R"([5, "r", null, null, null, null, null, "x"])", "Failed to set float64", "Dbl"},
      {R"([5, "r", null, null, null, null, null, null, 3])", "Failed to set int64", "Opt"},
      {R"([5, "r", null, null, null, null, null, null, null, [19, "1"]])", "Failed to set int", "Plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    LogCapture logs;
    Program r(c.program);
    auto recs = logs.With(c.message);
    ASSERT_EQ(recs.size(), 1u) << logs.MessagesText();
    EXPECT_EQ(recs[0]["field_name"], c.field);
    ASSERT_EQ(r.table.R.size(), 1u);  // appended all the same
  }
}

TEST(KeelsonDecoder, ShortCallsStopFilling) {
  LogCapture logs;
  // Two arguments fill Text and Num. Flag wants position 2, which is past the end, so filling
  // stops there with a single record.
  Program r(R"([5, "r", "a", [19, "2"]])");
  ASSERT_EQ(r.table.R.size(), 1u);
  EXPECT_EQ(r.table.R[0]->Num.value, 2);
  auto recs = logs.With("Struct has more fields than the data slice");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["data_length"], 2);
  EXPECT_EQ(recs[0]["struct_name"], "RichRow");
}

TEST(KeelsonDecoder, BadConditionPositionsSkipTheField) {
  LogCapture logs;
  Program r(R"([5, "c", true, [19, "5"]])");
  ASSERT_EQ(r.table.C.size(), 1u);
  EXPECT_EQ(r.table.C[0]->Picked, 0);
  // The field was skipped, so its argument counts as unused and is kept under position 1.
  EXPECT_EQ(r.table.C[0]->Unrecognized.at(1).AsInt64(), 5);
  auto recs = logs.With("Failed to parse condition index");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["field_name"], "Picked");
}

TEST(KeelsonDecoder, RowsWithoutUnrecognizedLogExtras) {
  LogCapture logs;
  // Position 0 fills Id and the null at 2 is ignored, which leaves positions 1 and 3 to be logged.
  // The 2 at position 3 is a double, as numbers in program text are.
  Program r(R"([5, "s", [19, "1"], "x", null, 2])");
  ASSERT_EQ(r.table.S.size(), 1u);
  EXPECT_EQ(r.table.S[0]->Id, 1);
  auto recs = logs.With("Found unknown non-nil field");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["index"], 1);
  EXPECT_EQ(recs[0]["item"], "x");
  EXPECT_EQ(recs[1]["index"], 3);
  EXPECT_EQ(recs[1]["item_type"], "double");
}

TEST(KeelsonDecoder, NestedCallsAppendFirst) {
  // The inner call is an argument of the outer one, so it runs and appends before the outer row
  // exists. Both rows go to the same list.
  Program r(R"([5, "p", "outer", [5, "p", "inner"]])");
  ASSERT_EQ(r.table.P.size(), 2u);
  EXPECT_EQ(r.table.P[0]->Value.AsString(), "inner");
  EXPECT_EQ(r.table.P[1]->Value.AsString(), "outer");
}

TEST(KeelsonDecoder, ParseConditionIndex) {
  struct Case {
    bool flag;
    const char* positions;
    int want;  // -1: error
  };
  // Covers a number of two digits, an unreadable chosen part, a missing comma, an empty part and a
  // negative position.
  const Case cases[] = {{true, "4,3", 4}, {false, "4,3", 3}, {false, "5,16", 16}, {true, "x,3", -1},
                        {false, "4", -1}, {false, "4,", -1}, {true, "-1,2", -1}};
  for (const auto& c : cases) {
    auto got = KeelsonDecoder::parseConditionIndex(c.flag, c.positions);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.positions;
    } else {
      ASSERT_TRUE(got.has_value()) << c.positions;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(KeelsonDecoder, HostileProgramsDoNotBringItDown) {
  // Deep enough to overflow the stack if parsing or running simply recursed to the bottom.
  constexpr int kDeep = 100000;
  std::string blocks, nots, calls, maps;
  for (int i = 0; i < kDeep; ++i) {
    blocks += "[1,";
    nots += "[26,";
    calls += R"([5,"p",)";
    maps += R"({"a":)";
  }
  blocks += "[5,\"p\",1]" + std::string(kDeep, ']');
  nots += R"([19,"1"])" + std::string(kDeep, ']');
  calls += "1" + std::string(kDeep, ']');
  maps += "1" + std::string(kDeep, '}');
  for (const std::string* p : {&blocks, &nots, &calls, &maps}) {
    LogCapture logs;
    Program r(*p);
    if (p == &maps) {
      // Maps are not steps, so this text tests parsing, copying and printing of deep values
      // instead of the step limit.
      EXPECT_TRUE(r.result.IsMap());
      // The text must stay short although the map is nested far deeper than that.
      EXPECT_LT(DefaultText(r.result).size(), 1024u);
    } else {
      // One record, because the limit is met once at the innermost step that is reached, and the
      // steps around it then finish normally.
      EXPECT_EQ(logs.With("Step program nested too deeply").size(), 1u);
    }
    if (p == &calls) {
      EXPECT_FALSE(r.table.P.empty());
      // A row is appended for a call within the limit, so the number of rows cannot pass the
      // limit.
      EXPECT_LE(r.table.P.size(), static_cast<size_t>(KeelsonDecoder::kMaxDepth));
    }
  }
  // STORE_ARRAY chains nest without brackets.
  std::string chain = "[4";
  // This builds [4,1,4,1,4 and so on]: a STORE_ARRAY puts 4 in variable 1 and then runs step 4 on
  // the rest, so the depth grows by one for two numbers.
  for (int i = 0; i < kDeep; ++i) chain += ",1,4";
  chain += "]";
  LogCapture logs;
  Program r(chain);
  EXPECT_EQ(logs.With("Step program nested too deeply").size(), 1u);
}

TEST(KeelsonDecoder, CyclicMapsAreSafeToShow) {
  LogCapture logs;
  // The map is stored under "self" in itself, then offered to an int64 field so that the refusal
  // has to log a cyclic value.
  Program r(R"([1, [3, 1, [53]], [55, [2, 1], "self", [2, 1]], [49, [2, 1]], [5, "s", [2, 1]]])");
  // SERVER_LOG shows its argument as it stands, without running it.
  auto server = logs.With("Duduvuzi server log: [2 1]");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0]["level"], "debug");
  EXPECT_EQ(DefaultText(r.dec->StatementReferences.at(1)), "map[self:<cycle>]");
  EXPECT_EQ(ToJSON(r.dec->StatementReferences.at(1)), R"({"self":null})");
  auto refused = logs.With("Failed to set int64");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["val"], testkit::JSON(R"({"self":null})"));
  // The decoder cuts the entry that closes the cycle when it is done, so the map can be freed.
  StepValue kept = r.dec->StatementReferences.at(1);
  r.dec.reset();
  EXPECT_EQ(DefaultText(kept), "map[self:<nil>]");
}

TEST(KeelsonDecoder, CyclesThroughArraysAreCutToo) {
  // The loop runs from map 1 through an array to map 2 and back to map 1, so looking at map
  // entries alone would not find it.
  Program r(R"([1, [3, 1, [53]], [3, 2, [53]], [55, [2, 1], "a", [51, [50], [2, 2]]], [55, [2, 2], "b", [2, 1]],
                [55, [2, 2], "c", 5], [5, "p", [2, 1]]])");
  ASSERT_EQ(r.table.P.size(), 1u);
  EXPECT_EQ(DefaultText(r.table.P[0]->Value), "map[a:[map[b:<cycle> c:5]]]");
  r.dec.reset();
  // The entry "b", which led back to map 1, is now null, while "c" and the path from "a" are
  // untouched. The row still holds the map after the decoder is gone.
  EXPECT_EQ(DefaultText(r.table.P[0]->Value), "map[a:[map[b:<nil> c:5]]]");
}

TEST(KeelsonDecoder, NoTableNoDecoder) { EXPECT_EQ(NewKeelsonDecoder(Deps(), nullptr), nullptr); }

TEST(StepValue, DefaultText) {
  struct Case {
    StepValue v;
    const char* want;
  };
  // Whole doubles print without a decimal point, large ones with an exponent, bytes as decimal
  // numbers, and map entries in key order whatever order they were given in.
  const Case cases[] = {
      {StepValue(), "<nil>"},
      {StepValue::Bool(true), "true"},
      {StepValue::Double(4), "4"},
      {StepValue::Double(0.5), "0.5"},
      {StepValue::Double(-1e21), "-1e+21"},
      {StepValue::String("s"), "s"},
      {StepValue::Int64(-3), "-3"},
      {StepValue::Int(7), "7"},
      {StepValue::Bytes("\x01\xff"), "[1 255]"},
      {StepValue::NewArray({StepValue::Double(1), StepValue::String("x")}), "[1 x]"},
      {StepValue::NewMap({{"b", StepValue::Double(2)}, {"a", StepValue()}}), "map[a:<nil> b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultText(c.v), c.want);
}

TEST(StepValue, ParseKeepsNumbersAsDoubles) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. It must still parse as a
  // double and not turn into an integer kind.
  auto v = ParseStepValue(R"([1, 9007199254740993, -0.5, "s", true, null, {"k": [2]}])");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->AsArray();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(a[0].IsDouble());
  EXPECT_TRUE(a[1].IsDouble());
  EXPECT_EQ(a[2].AsDouble(), -0.5);
  EXPECT_TRUE(a[6].AsMap().at("k").AsArray()[0].IsDouble());
  EXPECT_FALSE(ParseStepValue("[1,").has_value());
  EXPECT_FALSE(ParseStepValue("").has_value());
  // A byte order mark before the value is passed over; later repeated keys win.
  auto marked = ParseStepValue("\xEF\xBB\xBF{\"a\":1,\"a\":2}");
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->AsMap().at("a").AsDouble(), 2);
}

TEST(KeelsonData, Parse) {
  auto d = ParseKeelsonData(R"({"name":"n","step":[1,[5,"p","x"]],"other":1})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Name, "n");
  TestTable t;
  // The decoder is a temporary and is gone after this statement. The rows belong to the table, so
  // they can still be counted.
  NewKeelsonDecoder(Deps(), &t)->Decode(d->Step);
  EXPECT_EQ(t.P.size(), 1u);

  // Keys that differ just in case are accepted for both fields, and the step may be a plain
  // number.
  auto folded = ParseKeelsonData(R"({"NAME":"n","Step":5})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Name, "n");
  EXPECT_EQ(folded->Step.AsDouble(), 5);

  auto missing = ParseKeelsonData(R"({"name":"n"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->Step.IsNull());

  // A name of the wrong type, a top-level array and broken JSON must each give an error.
  EXPECT_FALSE(ParseKeelsonData(R"({"name":5})").has_value());
  EXPECT_FALSE(ParseKeelsonData("[1]").has_value());
  EXPECT_FALSE(ParseKeelsonData("{").has_value());
}

TEST(Dependencies, ReadAndMapLaterWins) {
  DependencyList list;
  ASSERT_TRUE(platform::json::Unmarshal(
      R"([{"name":"a","value":{"__dr":"L1"}},{"name":"b","value":{"__dr":"L2"}},{"name":"a","value":{"__dr":"L3"}}])",
      list));
  // Three entries become two, and "a" takes "L3" from its later entry.
  DependencyMap m = ToMap(list);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), "L3");
  EXPECT_EQ(m.at("b"), "L2");
  // An empty name is left out when written, while the value object stays even with nothing in it.
  EXPECT_EQ(platform::json::Marshal(Dependency{}).value(), R"({"value":{}})");
}

}  // namespace
}  // namespace parlox::keelson
