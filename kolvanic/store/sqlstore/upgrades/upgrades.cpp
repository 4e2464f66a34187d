/*
 * Turns upgrade files into a table indexed by the version each step starts from. Parse reads a
 * file's first line as its header and keeps the rest as the step's SQL. Table parses the embedded
 * files once, on first use, and hands out the same table afterwards.
 */
#include "kolvanic/store/sqlstore/upgrades/upgrades.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace kolvanic::store::sqlstore::upgrades {

namespace detail {
// Defined in the file generated from this folder's *.sql at build time.
std::vector<std::pair<std::string, std::string>> LoadEmbeddedFiles();
}  // namespace detail

namespace {

// "-- v<from> -> v<to> (compatible with v<compat>+): <description>", with the
// source and compatibility parts optional.
const std::regex& HeaderPattern() {
  // Allocated and never freed, so it stays usable while other statics are destroyed at exit.
  static const auto& re = *new std::regex(R"(^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$)");
  return re;
}

}  // namespace

platform::Result<UpgradeTable> UpgradeTable::Parse(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  UpgradeTable table;
  for (auto& [name, content] : files) {
    if (!name.ends_with(".sql")) continue;
    const auto eol = content.find('\n');
    std::string header = content.substr(0, eol);
    if (header.ends_with('\r')) header.pop_back();
    std::smatch m;
    if (!std::regex_match(header, m, HeaderPattern())) {
      return platform::Fail("malformed upgrade header in " + name + ": " + header);
    }
    Step step;
    step.to = std::stoi(m[2].str());
    // A lone "-- v3: ..." means 2 -> 3 with compat 3.
    step.from = m[1].matched ? std::stoi(m[1].str()) : step.to - 1;
    step.compat = m[3].matched ? std::stoi(m[3].str()) : step.to;
    step.description = m[4].str();
    step.sql = eol == std::string::npos ? std::string() : content.substr(eol + 1);
    // Also rejects "-- v0", whose implied source is -1, before the source is used as an index.
    if (step.from < 0 || step.to <= step.from) {
      return platform::Fail("upgrade " + name + " does not move the version forward: " + header);
    }
    // Slots passed over stay empty and are the gaps. The length becomes the highest source plus
    // one, so a last step 15 -> 16 gives 16.
    if (table.steps_.size() <= static_cast<size_t>(step.from)) table.steps_.resize(step.from + 1);
    auto& slot = table.steps_[step.from];
    if (slot) return platform::Fail("two upgrades start at v" + std::to_string(step.from) + ": " + name);
    slot = std::move(step);
  }
  return table;
}

const Step* UpgradeTable::At(int version) const {
  if (version < 0 || version >= LatestVersion() || !steps_[version]) return nullptr;
  return &*steps_[version];
}

const std::vector<std::pair<std::string, std::string>>& EmbeddedFiles() {
  static const auto files = [] {
    auto f = detail::LoadEmbeddedFiles();
    std::sort(f.begin(), f.end());
    return f;
  }();
  return files;
}

const UpgradeTable& Table() {
  static const UpgradeTable table = [] {
    // Parse takes its argument by value, so it sorts a copy and the shared list stays as it is.
    auto parsed = UpgradeTable::Parse(EmbeddedFiles());
    if (!parsed) throw std::logic_error("key store upgrade table: " + parsed.error().Text());
    return std::move(*parsed);
  }();
  return table;
}

}  // namespace kolvanic::store::sqlstore::upgrades
