// JSON texts of table rows for log fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "parlox/table/table.h"
#include "platform/json/json.h"

namespace parlox {

template <class Row>
std::string RowJSON(const Row& row) {
  std::string out;
  platform::json::Writer w(out);
  table::Write(w, row);
  return out;
}

// A null pointer becomes a JSON null, so positions in the text match the list: a row, a null and a
// row give three elements. An empty list gives [].
template <class Row>
std::string RowsJSON(const std::vector<std::shared_ptr<Row>>& rows) {
  std::string out;
  platform::json::Writer w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    if (r) {
      table::Write(w, *r);
    } else {
      w.Null();
    }
  }
  w.EndArray();
  return out;
}

// The whole table goes through the same table::Write call as a row.
inline std::string TableJSON(const table::KSTable& t) { return RowJSON(t); }

}  // namespace parlox
