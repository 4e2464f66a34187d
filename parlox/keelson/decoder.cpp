/*
 * Runs step programs: nested arrays whose first element is a step number and whose other elements
 * are arguments. Decode enters Run, which returns non-arrays as they are and hands arrays to
 * RunStep; RunStep runs nested arguments itself, so a step decides what is evaluated and in which
 * order. Variables live in StatementReferences and last as long as the decoder. A procedure step
 * goes through Call, which looks up a list, runs the arguments, appends a row and lets FillRow
 * place the values by position and kind. A step that meets bad input logs it and yields null or a
 * plain 0, and the program goes on.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "parlox/keelson/keelson.h"
#include "parlox/types/strconv.h"
#include "platform/base/strings.h"
#include "platform/log/log.h"

namespace parlox::keelson {

namespace {

namespace log = platform::log;
using Fields = std::vector<log::Field>;

// The values are the numbers written in programs, so renumbering one changes what existing
// programs do. A number without a case in RunStep, such as 6, ends in its default branch.
enum Step : int64_t {
  kBlock = 1,
  kLoad = 2,
  kStore = 3,
  kStoreArray = 4,
  kCallStoredProcedure = 5,
  kCallNativeOperation = 7,
  kNullValue = 9,
  kToBlob = 16,
  kI64FromString = 19,
  kIf = 23,
  kNot = 26,
  kI64Equal = 30,
  kServerLog = 49,
  kArrayCreate = 50,
  kArrayAppend = 51,
  kArrayGetSize = 52,
  kMapCreate = 53,
  kMapSet = 55,
  kCurrentTime = 60,
  kI64Add = 69,
};

// Serves log text alone. Kinds that do not report their arguments by name, such as kBlock, fall
// through to "step".
std::string_view StepName(int64_t kind) {
  switch (kind) {
    case kLoad: return "LOAD";
    case kStore: return "STORE";
    case kStoreArray: return "STORE_ARRAY";
    case kCallStoredProcedure: return "CALL_STORED_PROCEDURE";
    case kToBlob: return "TO_BLOB";
    case kI64FromString: return "I64_FROM_STRING";
    case kIf: return "IF";
    case kNot: return "NOT";
    case kI64Equal: return "I64_EQUAL";
    case kServerLog: return "SERVER_LOG";
    case kArrayAppend: return "NATIVE_OP_ARRAY_APPEND";
    case kArrayGetSize: return "NATIVE_OP_ARRAY_GET_SIZE";
    case kMapSet: return "NATIVE_OP_MAP_SET";
    case kI64Add: return "I64_ADD";
    default: return "step";
  }
}

// Asks for the default logger on each call instead of keeping it, so a logger installed by
// SetDefault takes effect at once.
const log::Logger& Log() { return log::Default(); }
bool Enabled(log::Level level) { return level >= log::Default().MinLevel(); }
bool TraceEnabled() { return Enabled(log::Level::kTrace); }

// Does not check the level itself. Callers test Enabled first, which also saves them rendering
// values to JSON for a record below the threshold.
void Emit(log::Level level, std::string_view message, const Fields& fields) {
  Log().LogFields(level, message, fields);
}

log::Field ValueField(std::string key, const StepValue& v) { return log::RawJSON(std::move(key), ToJSON(v)); }
log::Field StepData(std::span<const StepValue> args) { return log::RawJSON("step_data", ToJSON(args)); }

// "val" of a refused value: a non-empty string is not shown below trace level.
log::Field RedactedValue(const StepValue& v) {
  if (v.IsString() && !v.AsString().empty() && !TraceEnabled()) return log::Str("val", "<redacted string>");
  return ValueField("val", v);
}

void WarnStep(std::string_view message, std::span<const StepValue> args) {
  if (!Enabled(log::Level::kWarn)) return;
  Emit(log::Level::kWarn, message, {StepData(args)});
}

// For kNot and "int64" this gives "Unexpected step data in NOT (expected int64)". The tests match
// these texts exactly.
std::string Unexpected(int64_t kind, std::string_view expected) {
  return "Unexpected step data in " + std::string(StepName(kind)) + " (expected " + std::string(expected) + ")";
}

// Truncates toward zero, saturating at the 64-bit limits (NaN gives 0).
int64_t TruncToInt64(double d) {
  // Casting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // must be settled before the cast. 5.9 gives 5, -0.5 gives 0 and 1e300 gives the largest int64.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, which a double holds exactly; the largest int64 is one less and has no
  // exact double, so the test is >= against 2^63.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Strictly less, because -2^63 itself fits in an int64.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Returns the 6-bit value of a base64 character, or -1 for other characters. That includes '=',
// which the decoder must handle before it asks here.
int8_t Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are ignored.
platform::Result<std::string> DecodeBase64(std::string_view in) {
  // Line breaks go first so that the groups of four line up. Positions in error messages count
  // bytes of this copy.
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto illegal = [](size_t at) {
    return platform::Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  // Reports the start of the incomplete group: 6 characters give position 4, and "aGk" gives 0.
  if (clean.size() % 4 != 0) return illegal(clean.size() / 4 * 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t q = 0; q < clean.size(); q += 4) {
    bool last = q + 4 == clean.size();
    int8_t v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[q + j];
      // Padding is accepted in the last two places of the final group. An '=' elsewhere drops
      // through to Base64Value and is refused there.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return illegal(q + j);  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return illegal(q + j);
    }
    if (pad == 1 && clean[q + 2] == '=') return illegal(q + 2);
    // Joins four 6-bit values into 24 bits. For "aGk=" the values are 26, 6, 36 and 0, which make
    // 0x686900; with one pad character the first two bytes, "hi", are written.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Milliseconds since the Unix epoch by the wall clock, so a later call can give a smaller number
// if the system clock is set back.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new kind is missing here. The
// return after it covers values outside the enum.
std::string_view FieldKindName(FieldKind k) {
  switch (k) {
    case FieldKind::kBool: return "bool";
    case FieldKind::kInt64: return "int64";
    case FieldKind::kInt: return "int";
    case FieldKind::kDouble: return "float64";
    case FieldKind::kString: return "string";
    case FieldKind::kAny: return "any";
    case FieldKind::kOptionalBool: return "*bool";
    case FieldKind::kOptionalInt64: return "*int64";
    case FieldKind::kOptionalInt: return "*int";
    case FieldKind::kOptionalDouble: return "*float64";
    case FieldKind::kOptionalString: return "*string";
    case FieldKind::kUnrecognized: return "map";
    case FieldKind::kUnsupported: return "unsupported";
  }
  return "unsupported";
}

// The result takes a procedure name to the list name that Call passes to FindList. When a name
// repeats, the later entry wins.
DependencyMap ToMap(const DependencyList& list) {
  DependencyMap m;
  for (const auto& d : list) m.insert_or_assign(d.Name, d.Value.ReferenceName);
  return m;
}

// A text of null gives empty data and no error, while other non-map values fail. Unknown keys are
// passed over, and a null name counts as absent.
platform::Result<KeelsonData> ParseKeelsonData(std::string_view text) {
  auto parsed = ParseStepValue(text);
  if (!parsed) return platform::Fail(parsed.error());
  KeelsonData out;
  if (parsed->IsNull()) return out;
  if (!parsed->IsMap()) {
    return platform::Fail("json: cannot read " + std::string(parsed->KindName()) + " into keelson data");
  }
  const StepValue::Map& m = parsed->AsMap();
  // An exact key wins over one that differs only in case.
  auto find = [&](std::string_view key) -> const StepValue* {
    if (auto it = m.find(std::string(key)); it != m.end()) return &it->second;
    for (const auto& [k, v] : m) {
      if (platform::EqualFoldASCII(k, key)) return &v;
    }
    return nullptr;
  };
  if (const StepValue* name = find("name"); name && !name->IsNull()) {
    if (!name->IsString()) {
      return platform::Fail("json: cannot read " + std::string(name->KindName()) + " into field name of type string");
    }
    out.Name = name->AsString();
  }
  // The step is taken without checks, since Run reports malformed ones. A missing step stays null,
  // which Decode returns as it is.
  if (const StepValue* step = find("step")) out.Step = *step;
  return out;
}

// The table is kept as a raw pointer, so it must outlive the calls that run programs.
KeelsonDecoder::KeelsonDecoder(DependencyMap dependencies, keelson::Table* table)
    : Table(table), Dependencies(std::move(dependencies)) {}

// Maps are shared by reference, so a map that reaches itself would keep itself alive for ever.
// BreakCycles cuts the entries that close such loops; values kept after this point show null
// there.
KeelsonDecoder::~KeelsonDecoder() { BreakCycles(changed_maps_); }

// Gives null when there is no table, so callers must check the result before use.
std::unique_ptr<KeelsonDecoder> NewKeelsonDecoder(DependencyMap dependencies, keelson::Table* table) {
  if (table == nullptr) return nullptr;
  return std::make_unique<KeelsonDecoder>(std::move(dependencies), table);
}

// Picks the part before the first comma for true and the part after it for false: "4,3" gives 4 or
// 3. Just the chosen part is parsed, so "x,3" fails for true and gives 3 for false.
platform::Result<int> KeelsonDecoder::parseConditionIndex(bool flag, std::string_view positions) {
  size_t comma = positions.find(',');
  if (comma == std::string_view::npos) return platform::Fail("condition positions " + platform::Quote(positions) + " lack a comma");
  std::string_view rest = positions.substr(comma + 1);
  std::string_view part = flag ? positions.substr(0, comma) : rest.substr(0, rest.find(','));
  auto [v, res] = platform::ParseDecimalInt(part);
  // The upper bound is checked before the cast to int below, which could otherwise change the
  // number.
  if (res != platform::IntParse::kOk || v < 0 || v > std::numeric_limits<int>::max()) {
    return platform::Fail("parsing " + platform::Quote(part) + ": invalid position");
  }
  return static_cast<int>(v);
}

// Variables are not cleared between calls, so a second program run on the same decoder sees what
// the first one stored.
StepValue KeelsonDecoder::Decode(const StepValue& value) { return Run(value, 0); }

StepValue KeelsonDecoder::Run(const StepValue& value, int depth) {
  // A non-array stands for itself. An array is taken as a step, so a program that needs an array
  // value builds it with kArrayCreate and kArrayAppend. Results of steps are not run again.
  if (!value.IsArray()) return value;
  const StepValue::Array& step = value.AsArray();
  if (step.empty() || !step[0].IsDouble()) {
    WarnStep("Malformed step", step);
    return {};
  }
  return RunStep(TruncToInt64(step[0].AsDouble()), std::span(step).subspan(1), depth + 1);
}

// Saves copying literals: the reference points at `value` itself or, for a step, at `scratch`.
// Both must stay alive and unchanged while the result is in use.
const StepValue& KeelsonDecoder::RunRef(const StepValue& value, StepValue& scratch, int depth) {
  if (!value.IsArray()) return value;
  scratch = Run(value, depth);
  return scratch;
}

// Runs one step on arguments that have not been evaluated yet. Steps that act instead of computing
// return null.
StepValue KeelsonDecoder::RunStep(int64_t kind, std::span<const StepValue> args, int depth) {
  // Recursion follows the nesting of the program, so without this limit a deep program would
  // exhaust the stack. The refused step yields null and the outer steps carry on.
  if (depth > kMaxDepth) {
    if (Enabled(log::Level::kError)) {
      Emit(log::Level::kError, "Step program nested too deeply", {log::Int("max_depth", kMaxDepth)});
    }
    return {};
  }
  // The number of arguments a step reads before it can do anything.
  auto need = [&](size_t n) {
    if (args.size() >= n) return true;
    WarnStep("Not enough step data for " + std::string(StepName(kind)), args);
    return false;
  };
  StepValue s0, s1, s2;  // results of run arguments
  switch (kind) {
    case kBlock:
      // Runs the arguments in order for their effects and drops their results. A literal here can
      // do nothing, so it is logged.
      for (const auto& a : args) {
        if (a.IsArray()) {
          Run(a, depth);
        } else if (Enabled(log::Level::kWarn)) {
          Emit(log::Level::kWarn, "Failed to decode block data", {ValueField("block_data", a)});
        }
      }
      return {};

    case kLoad: {
      if (!need(1)) return {};
      if (!args[0].IsDouble()) {
        WarnStep("[LOAD] failed to store key to float64", args);
        // A failed load gives a plain integer, not an int64, so kI64Equal and kI64Add refuse it as
        // an operand.
        return StepValue::Int(0);
      }
      // Keys are truncated here and in kStore alike, so 1.7 and 1 name the same variable.
      int64_t key = TruncToInt64(args[0].AsDouble());
      auto it = StatementReferences.find(key);
      if (it == StatementReferences.end()) {
        if (Enabled(log::Level::kWarn)) {
          Emit(log::Level::kWarn, "[LOAD] failed to fetch statement reference for key", {log::Int("key", key)});
        }
        return StepValue::Int(0);
      }
      return it->second;
    }

    case kStore: {
      if (!need(2)) return {};
      if (!args[0].IsDouble()) {
        WarnStep(Unexpected(kind, "float64"), args);
        return {};
      }
      // The value runs before the variable is replaced, so it can read the old one: with int64 5
      // in variable 1, [3,1,[69,[2,1],[19,"1"]]] stores 6.
      StepValue v = Run(args[1], depth);
      StatementReferences.insert_or_assign(TruncToInt64(args[0].AsDouble()), std::move(v));
      return {};
    }

    case kStoreArray: {
      if (args.size() < 2 || !args[0].IsDouble() || !args[1].IsDouble()) {
        WarnStep("Bad step data in STORE_ARRAY", args);
        return {};
      }
      // This number is used twice: as the int64 stored in the variable and as the kind of step
      // that runs on the remaining arguments. [4,3,1,x,y] stores 1 in variable 3, then runs x and
      // y as a kBlock.
      int64_t inner = TruncToInt64(args[1].AsDouble());
      StatementReferences.insert_or_assign(TruncToInt64(args[0].AsDouble()), StepValue::Int64(inner));
      // This call bypasses Run, so it must raise the depth itself. A flat chain such as
      // [4,1,4,1,4] recurses without nested brackets and would otherwise escape the limit.
      return RunStep(inner, args.subspan(2), depth + 1);
    }

    case kCallStoredProcedure:
      if (!need(1)) return {};
      if (!args[0].IsString()) {
        WarnStep(Unexpected(kind, "string"), args);
        return {};
      }
      // The arguments are passed on unrun; Call evaluates them once it has found a list to append
      // to.
      Call(args[0].AsString(), args.subspan(1), depth);
      return {};

    case kCallNativeOperation:
      WarnStep("Call native operation", args);
      return {};

    case kNullValue:
      return {};

    case kToBlob: {
      // The text must be a literal string. The argument is not run, so a nested step is refused
      // here, as it is in kI64FromString.
      if (!need(1)) return {};
      if (!args[0].IsString()) {
        WarnStep(Unexpected(kind, "string"), args);
        return {};
      }
      auto bytes = DecodeBase64(args[0].AsString());
      if (!bytes) {
        if (Enabled(log::Level::kError)) {
          Emit(log::Level::kError, "Failed to decode blob",
               {log::Err(bytes.error()), log::Str("blob_base64", args[0].AsString())});
        }
        return {};
      }
      return StepValue::Bytes(std::move(*bytes));
    }

    case kI64FromString: {
      if (!need(1)) return {};
      if (!args[0].IsString()) {
        WarnStep(Unexpected(kind, "string"), args);
        return {};
      }
      // Numbers in a program are doubles, which cannot hold every 64-bit integer, so exact ones
      // are written as strings.
      const std::string& text = args[0].AsString();
      auto [v, res] = platform::ParseDecimalInt(text);
      if (res != platform::IntParse::kOk) {
        if (Enabled(log::Level::kError)) {
          platform::Error err = parlox::types::ParseIntError(text, res);
          Emit(log::Level::kError, "[I64_FROM_STRING] failed to convert string to int64",
               {log::Err(err), log::Str("input_data", text)});
        }
        return StepValue::Int(0);
      }
      return StepValue::Int64(v);
    }

    case kIf: {
      if (!need(1)) return {};
      const StepValue& c = RunRef(args[0], s0, depth);
      if (!c.IsInt64()) {
        WarnStep("Failed to decode statement in IF", args);
        return {};
      }
      // Zero and negative numbers take the else branch. The then branch is required just when it
      // is chosen, so a false condition with no branches passes quietly.
      if (c.AsInt64() > 0) {
        if (need(2)) Run(args[1], depth);
      } else if (args.size() >= 3 && !args[2].IsNull()) {
        Run(args[2], depth);
      }
      return {};
    }

    case kNot: {
      if (!need(1)) return {};
      StepValue x = Run(args[0], depth);
      if (!x.IsInt64()) {
        WarnStep(Unexpected(kind, "int64"), args);
        return {};
      }
      return x;
    }

    case kI64Equal:
    case kI64Add: {
      if (!need(2)) return {};
      const StepValue& a = RunRef(args[0], s0, depth);
      if (!a.IsInt64()) {
        WarnStep(Unexpected(kind, "int64"), args);
        return {};
      }
      // Uses its own scratch value, because `a` may refer to s0 and would be overwritten.
      const StepValue& b = RunRef(args[1], s1, depth);
      if (!b.IsInt64()) {
        WarnStep(Unexpected(kind, "int64"), args);
        return {};
      }
      if (kind == kI64Equal) return StepValue::Bool(a.AsInt64() == b.AsInt64());
      // Adds as unsigned, where overflow wraps; signed overflow would be undefined. The largest
      // int64 plus 1 gives the smallest.
      return StepValue::Int64(
          static_cast<int64_t>(static_cast<uint64_t>(a.AsInt64()) + static_cast<uint64_t>(b.AsInt64())));
    }

    case kServerLog:
      if (!need(1)) return {};
      if (Enabled(log::Level::kDebug)) {
        // The argument is shown as written and not run, so [49,[2,1]] logs "[2 1]" and not the
        // variable's value.
        Emit(log::Level::kDebug, "Duduvuzi server log: " + DefaultText(args[0]), {});
      }
      return {};

    case kArrayCreate:
      return StepValue::NewArray();

    case kArrayAppend: {
      if (!need(2)) return {};
      const StepValue& a = RunRef(args[0], s0, depth);
      if (!a.IsArray()) {
        WarnStep(Unexpected(kind, "array"), args);
        return {};
      }
      const StepValue& x = RunRef(args[1], s1, depth);
      // Builds a new array, so a variable that holds the old one keeps its contents. The cost of
      // an append grows with the length of the array.
      StepValue::Array out;
      out.reserve(a.AsArray().size() + 1);
      out.insert(out.end(), a.AsArray().begin(), a.AsArray().end());
      out.push_back(x);
      return StepValue::NewArray(std::move(out));
    }

    case kArrayGetSize: {
      if (!need(1)) return {};
      const StepValue& a = RunRef(args[0], s0, depth);
      if (!a.IsArray()) {
        WarnStep(Unexpected(kind, "array"), args);
        return {};
      }
      // The size is a plain integer: it fits an int field, but the int64 steps and fields refuse
      // it.
      return StepValue::Int(static_cast<int64_t>(a.AsArray().size()));
    }

    case kMapCreate:
      return StepValue::NewMap();

    case kMapSet: {
      if (!need(3)) return {};
      // Held by value: the map must stay alive while the key and value run.
      StepValue m = Run(args[0], depth);
      if (!m.IsMap()) {
        WarnStep(Unexpected(kind, "map"), args);
        return {};
      }
      const StepValue& k = RunRef(args[1], s1, depth);
      StepValue v = Run(args[2], depth);
      std::string key;
      if (k.IsString()) {
        key = k.AsString();
      } else {
        // Other kinds of key become their text, so the number 4 is stored under "4".
        key = DefaultText(k);
        if (Enabled(log::Level::kWarn)) {
          Emit(log::Level::kWarn, "Map set contains non-string key",
               {ValueField("key", k), log::Str("key_type", k.KindName())});
        }
      }
      // `m` shares its map with the variables and rows that hold it, so they see the new entry
      // too.
      m.AsMap().insert_or_assign(std::move(key), std::move(v));
      // Setting an entry is how a map can come to contain itself, so changed maps are remembered
      // for the destructor.
      changed_maps_.push_back(m.MapPtrValue());
      return {};
    }

    case kCurrentTime:
      return StepValue::Int64(NowMillis());

    default:
      if (Enabled(log::Level::kError)) {
        Emit(log::Level::kError, "Got unknown step type", {log::Int("step_type", kind), StepData(args)});
      }
      return {};
  }
}

// Starts at depth 0, as Decode does, so the arguments have the full nesting allowance.
void KeelsonDecoder::handleStoredProcedure(std::string_view name, std::span<const StepValue> arguments) {
  Call(name, arguments, 0);
}

// Resolves the name in two stages, first to a list name and then to a list. If either fails, the
// arguments are not run, so stores inside them do not happen.
void KeelsonDecoder::Call(std::string_view name, std::span<const StepValue> args, int depth) {
  auto dep = Dependencies.find(name);
  if (dep == Dependencies.end()) {
    if (Enabled(log::Level::kWarn)) {
      Fields f{log::Str("reference_name", name)};
      if (TraceEnabled()) f.push_back(log::RawJSON("data", ToJSON(args)));
      Emit(log::Level::kWarn, "Skipping dependency with no reference", f);
    }
    return;
  }
  ListRef list = Table ? Table->FindList(dep->second) : ListRef{};
  if (!list) {
    if (Enabled(log::Level::kWarn)) {
      Fields f{log::Str("reference_name", name), log::Str("ls_type", dep->second)};
      if (TraceEnabled()) f.push_back(log::RawJSON("data", ToJSON(args)));
      Emit(log::Level::kWarn, "Skipping dependency with unrecognized type", f);
    }
    return;
  }
  // Literal arguments are read in place; only results of steps are held here.
  std::vector<StepValue> results(args.size());
  std::vector<const StepValue*> values(args.size());
  for (size_t i = 0; i < args.size(); ++i) values[i] = &RunRef(args[i], results[i], depth);
  // Appended after the arguments have run, so rows from nested calls come first and no half-filled
  // row is in the list meanwhile.
  void* row = list.type->append(list.list);
  FillRow(*list.type, row, values);
}

namespace {

// T follows from the value passed and must match the field's real type, since `at` carries none.
// This is why Store casts plain integers to int before the call.
template <class T>
bool Put(void* at, T v) {
  *static_cast<T*>(at) = std::move(v);
  return true;
}
template <class T>
bool PutOptional(void* at, T v) {
  static_cast<std::optional<T>*>(at)->emplace(std::move(v));
  return true;
}

// Stores `v` by the field's kind; false when the kind refuses the value.
bool Store(FieldKind kind, void* at, const StepValue& v) {
  // Kinds must match exactly: an int64 is refused by an int field and the other way round. Put
  // returns true, so a false result means that the field was not touched.
  switch (kind) {
    case FieldKind::kBool: return v.IsBool() && Put(at, v.AsBool());
    case FieldKind::kInt64: return v.IsInt64() && Put(at, v.AsInt64());
    case FieldKind::kInt: return v.IsInt() && Put(at, static_cast<int>(v.AsInt()));
    case FieldKind::kDouble: return v.IsDouble() && Put(at, v.AsDouble());
    case FieldKind::kString: return v.IsString() && Put(at, v.AsString());
    case FieldKind::kAny: return Put(at, v);
    case FieldKind::kOptionalBool: return v.IsBool() && PutOptional(at, v.AsBool());
    case FieldKind::kOptionalInt64: return v.IsInt64() && PutOptional(at, v.AsInt64());
    case FieldKind::kOptionalInt: return v.IsInt() && PutOptional(at, static_cast<int>(v.AsInt()));
    case FieldKind::kOptionalDouble: return v.IsDouble() && PutOptional(at, v.AsDouble());
    case FieldKind::kOptionalString: return v.IsString() && PutOptional(at, v.AsString());
    case FieldKind::kUnrecognized:
    case FieldKind::kUnsupported: return false;
  }
  return false;
}

std::string_view RefusalMessage(FieldKind kind) {
  switch (kind) {
    case FieldKind::kBool:
    case FieldKind::kOptionalBool: return "Failed to set bool";
    case FieldKind::kInt:
    case FieldKind::kOptionalInt: return "Failed to set int";
    case FieldKind::kInt64:
    case FieldKind::kOptionalInt64: return "Failed to set int64";
    case FieldKind::kDouble:
    case FieldKind::kOptionalDouble: return "Failed to set float64";
    default: return "Failed to set string";
  }
}

}  // namespace

// Works in two passes: the fields take their values by position, then values no field took go to
// the row's unrecognized map or the log.
void KeelsonDecoder::FillRow(const RowType& type, void* row, std::span<const StepValue* const> values) {
  const size_t n = values.size();
  std::vector<char> used(n, 0);
  const auto& fields = type.fields;
  for (const FieldDescriptor& f : fields) {
    if (f.kind == FieldKind::kUnrecognized) continue;
    int pos = f.position;
    if (f.condition >= 0) {
      bool flag = false;
      // `condition` is an index into `fields`, and the flag is read from the row being filled. The
      // bool field must therefore come earlier in the list; if its value was null, the flag is
      // whatever the new row holds.
      if (static_cast<size_t>(f.condition) < fields.size() && fields[f.condition].kind == FieldKind::kBool) {
        flag = *static_cast<const bool*>(fields[f.condition].address(row));
      }
      auto chosen = parseConditionIndex(flag, f.positions);
      if (!chosen) {
        if (Enabled(log::Level::kWarn)) {
          Emit(log::Level::kWarn, "Failed to parse condition index",
               {log::Err(chosen.error()), log::Str("struct_name", type.name), log::Str("field_name", f.name)});
        }
        continue;
      }
      pos = *chosen;
    }
    if (pos < 0 || static_cast<size_t>(pos) >= n) {
      if (Enabled(log::Level::kWarn)) {
        Emit(log::Level::kWarn, "Struct has more fields than the data slice",
             {log::Int("data_length", static_cast<int64_t>(n)), log::Str("struct_name", type.name)});
      }
      // Ends the pass instead of skipping one field, so a short call logs this once and the later
      // fields keep their initial values.
      break;
    }
    const StepValue& v = *values[pos];
    // Null leaves the field as it is, and an optional one stays empty.
    if (v.IsNull()) continue;
    if (f.kind == FieldKind::kUnsupported) {
      if (Enabled(log::Level::kWarn)) {
        Emit(log::Level::kWarn, "Unknown kind",
             {log::Str("kind", FieldKindName(f.kind)), RedactedValue(v), log::Str("val_type", v.KindName())});
      }
      continue;
    }
    if (Store(f.kind, f.address(row), v)) {
      // Marked after a successful store, so a refused value also turns up in the second pass.
      used[pos] = 1;
    } else if (Enabled(log::Level::kWarn)) {
      Emit(log::Level::kWarn, RefusalMessage(f.kind),
           {RedactedValue(v), log::Str("val_type", v.KindName()), log::Int("field_index", pos),
            log::Str("field_name", f.name), log::Str("struct_name", type.name)});
    }
  }
  UnrecognizedMap* unrecognized = type.unrecognized ? type.unrecognized(row) : nullptr;
  for (size_t i = 0; i < n; ++i) {
    const StepValue& v = *values[i];
    if (v.IsNull() || used[i]) continue;
    if (unrecognized) {
      // The key is the argument's position, so the value can be traced back to its place in the
      // call.
      unrecognized->insert_or_assign(static_cast<int>(i), v);
    } else if (Enabled(log::Level::kWarn)) {
      Emit(log::Level::kWarn, "Found unknown non-nil field",
           {log::Str("struct_name", type.name), log::Int("index", static_cast<int64_t>(i)), ValueField("item", v),
            log::Str("item_type", v.KindName())});
    }
  }
}

}  // namespace parlox::keelson
