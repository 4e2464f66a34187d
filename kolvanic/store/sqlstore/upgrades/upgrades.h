// Schema upgrades of the key store: the upgrade files carried inside the
// program (this folder's *.sql, embedded at build time), the table of steps
// read from their header lines, and the runner that applies them under a
// version table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::sql {
class Database;
}

namespace kolvanic::store::sqlstore::upgrades {

// The database needs a newer program: "unsupported database schema version: currently on v.. ...".
extern const platform::Error ErrUnsupportedVersion;

// One upgrade file: its step goes from `from` to `to`; a database that has
// taken it can be used by programs that know version `compat` or later.
struct Step {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string sql;  // the file after its header line, run as one batch
};

// Steps indexed by source version; an index without a step is a gap.
class UpgradeTable {
 public:
  // Reads (file name, content) pairs; files not ending in ".sql" are ignored,
  // the rest are taken in name order. A malformed header or two steps from the
  // same version is an error.
  static platform::Result<UpgradeTable> Parse(std::vector<std::pair<std::string, std::string>> files);

  // The length of the table: the version a complete upgrade reaches.
  int LatestVersion() const { return static_cast<int>(steps_.size()); }
  // The step starting at `version`, or null at a gap or past the end.
  const Step* At(int version) const;

 private:
  std::vector<std::optional<Step>> steps_;
};

// The key store's own upgrade table, parsed once from the embedded files. A
// malformed embedded file is a bug in the program and throws.
const UpgradeTable& Table();
// The embedded files as (name, content), in name order.
const std::vector<std::pair<std::string, std::string>>& EmbeddedFiles();

// Brings `db` up to the table's latest version, one transaction per step, and
// records each step in `version_table` (a program constant, not outside input).
// A database whose compatible version is newer than the table's latest is
// refused untouched; one that is newer but still compatible is left as it is.
platform::Status Upgrade(const platform::Context& ctx, platform::sql::Database& db, const UpgradeTable& table,
                         std::string_view version_table);

}  // namespace kolvanic::store::sqlstore::upgrades
