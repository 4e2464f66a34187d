/*
 * Serialises type-erased rows to JSON by walking a row type's field descriptors instead of knowing
 * the row's C++ type. WriteList steps through a list with the type's own size and at functions and
 * hands each row to WriteRow, which picks the storage type to read from the field's kind. Output
 * follows descriptor order, and nothing here changes the rows.
 */
#include "parlox/keelson/rows.h"

#include <algorithm>

#include "platform/json/json.h"

namespace parlox::keelson {

namespace {

// T must be the storage type that f.kind stands for, since the cast from void* is unchecked. The
// const_cast is there only because address takes a mutable row; the result is const again.
template <class T>
const T& At(const FieldDescriptor& f, const void* row) {
  return *static_cast<const T*>(f.address(const_cast<void*>(row)));
}

// Presence decides, not value: an optional holding 0, false or "" is still written, whereas a
// plain field with that value is left out.
template <class T>
void WriteOptional(platform::json::Writer& w, std::string_view name, const std::optional<T>& v) {
  if (!v) return;
  w.Key(name);
  if constexpr (std::is_same_v<T, bool>) w.Bool(*v);
  else if constexpr (std::is_same_v<T, std::string>) w.String(*v);
  else if constexpr (std::is_same_v<T, double>) w.Double(*v);
  else w.Int(*v);
}

}  // namespace

void WriteRow(platform::json::Writer& w, const RowType& type, const void* row) {
  w.BeginObject();
  for (const FieldDescriptor& f : type.fields) {
    switch (f.kind) {
      case FieldKind::kBool:
        if (At<bool>(f, row)) {
          w.Key(f.name);
          w.Bool(true);
        }
        break;
      case FieldKind::kInt64:
        if (int64_t v = At<int64_t>(f, row); v != 0) {
          w.Key(f.name);
          w.Int(v);
        }
        break;
      case FieldKind::kInt:
        if (int v = At<int>(f, row); v != 0) {
          w.Key(f.name);
          w.Int(v);
        }
        break;
      case FieldKind::kDouble:
        if (double v = At<double>(f, row); v != 0) {
          w.Key(f.name);
          w.Double(v);
        }
        break;
      case FieldKind::kString:
        if (const auto& v = At<std::string>(f, row); !v.empty()) {
          w.Key(f.name);
          w.String(v);
        }
        break;
      case FieldKind::kAny:
        // Only null is dropped, so a stored 0 or false still appears.
        if (const auto& v = At<StepValue>(f, row); !v.IsNull()) {
          w.Key(f.name);
          Write(w, v);
        }
        break;
      case FieldKind::kOptionalBool: WriteOptional(w, f.name, At<std::optional<bool>>(f, row)); break;
      case FieldKind::kOptionalInt64: WriteOptional(w, f.name, At<std::optional<int64_t>>(f, row)); break;
      case FieldKind::kOptionalInt: WriteOptional(w, f.name, At<std::optional<int>>(f, row)); break;
      case FieldKind::kOptionalDouble: WriteOptional(w, f.name, At<std::optional<double>>(f, row)); break;
      case FieldKind::kOptionalString: WriteOptional(w, f.name, At<std::optional<std::string>>(f, row)); break;
      case FieldKind::kUnrecognized:
        if (const auto& m = At<UnrecognizedMap>(f, row); !m.empty()) {
          // Keys in ascending byte order of their text, as all JSON maps are written.
          std::vector<std::pair<std::string, const StepValue*>> entries;
          for (const auto& [pos, v] : m) entries.emplace_back(std::to_string(pos), &v);
          // The map iterates numerically, so positions 2 and 10 arrive in that order, but as text
          // "10" sorts before "2".
          std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          w.Key(f.name);
          w.BeginObject();
          for (const auto& [key, v] : entries) {
            w.Key(key);
            Write(w, *v);
          }
          w.EndObject();
        }
        break;
      case FieldKind::kUnsupported: break;
    }
  }
  w.EndObject();
}

// The list must be the vector type that `type` was made for; an empty one gives an empty array.
void WriteList(platform::json::Writer& w, const RowType& type, const void* list) {
  w.BeginArray();
  size_t n = type.size(list);
  for (size_t i = 0; i < n; ++i) WriteRow(w, type, type.at(list, i));
  w.EndArray();
}

}  // namespace parlox::keelson
