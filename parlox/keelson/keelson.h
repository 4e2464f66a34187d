// The Keelson step-program interpreter: runs one program and appends one row
// per stored-procedure call to the matching list of a table record.
//
//   auto dec = NewKeelsonDecoder(deps, &table);
//   dec->Decode(data.step);
//
// Nothing is reported to the caller: every problem is logged to the
// process-wide default logger and interpretation goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parlox/keelson/rows.h"
#include "parlox/keelson/step_value.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::keelson {

// The object that carries a program.
struct KeelsonData {
  std::string Name;
  StepValue Step;  // null when absent
};

// Reads a KeelsonData document: keys matched exactly or else without regard
// to case, unknown keys ignored; "name" must be a string (or null).
platform::Result<KeelsonData> ParseKeelsonData(std::string_view text);

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Stored-procedure name -> name of the table list that receives its rows.
using DependencyMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

struct DependencyValue {
  std::string ReferenceName;  // the receiving list
  static auto JsonFields() {
    return std::tuple{platform::json::Field("__dr", &DependencyValue::ReferenceName, platform::json::kOmitEmpty)};
  }
};

struct Dependency {
  std::string Name;
  DependencyValue Value;
  static auto JsonFields() {
    return std::tuple{platform::json::Field("name", &Dependency::Name, platform::json::kOmitEmpty),
                      platform::json::Field("value", &Dependency::Value)};
  }
};

using DependencyList = std::vector<Dependency>;
// Later entries with the same name win.
DependencyMap ToMap(const DependencyList& list);

class KeelsonDecoder {
 public:
  // Step programs nested deeper than this are logged and skipped.
  static constexpr int kMaxDepth = 256;

  KeelsonDecoder(DependencyMap dependencies, keelson::Table* table);
  // Maps the program made contain themselves lose the entry that closes the
  // cycle here, so that they can be freed.
  ~KeelsonDecoder();
  KeelsonDecoder(const KeelsonDecoder&) = delete;
  KeelsonDecoder& operator=(const KeelsonDecoder&) = delete;

  // A value that is not an array is returned unchanged; an array is run as a step.
  StepValue Decode(const StepValue& value);

  // Turns one call of procedure `name` into one row.
  void handleStoredProcedure(std::string_view name, std::span<const StepValue> arguments);

  // The first of the comma-separated positions when `flag` is true, else the second.
  static platform::Result<int> parseConditionIndex(bool flag, std::string_view positions);

  keelson::Table* Table;  // filled by this decoder, owned by the caller
  DependencyMap Dependencies;
  std::unordered_map<int64_t, StepValue> StatementReferences;

 private:
  StepValue Run(const StepValue& value, int depth);
  // Like Run, but a value that is not a step is handed back by reference.
  const StepValue& RunRef(const StepValue& value, StepValue& scratch, int depth);
  StepValue RunStep(int64_t kind, std::span<const StepValue> args, int depth);
  void Call(std::string_view name, std::span<const StepValue> args, int depth);
  void FillRow(const RowType& type, void* row, std::span<const StepValue* const> values);

  std::vector<std::weak_ptr<StepValue::Map>> changed_maps_;  // every map NATIVE_OP_MAP_SET wrote to
};

// A decoder over `table`, or nullptr when no table is given.
std::unique_ptr<KeelsonDecoder> NewKeelsonDecoder(DependencyMap dependencies, keelson::Table* table);

}  // namespace parlox::keelson
