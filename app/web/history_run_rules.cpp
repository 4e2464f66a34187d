/*
 * Turns what a history run saw into an outcome or stored state. MessageTime reads the time out of
 * one page ID, and RecordCoverage folds those times into an oldest and a newest bound for the
 * thread. RestoreOutcome chooses between retrying and needsRestore from the importer's last
 * restore date and try counts. The importer holds all the state: RestoreOutcome only reads it,
 * RecordCoverage changes it and saves it.
 */
#include "app/web/history_run_rules.h"

#include <algorithm>
#include <charconv>

namespace app::web {

namespace {
// Message IDs of 2010 or before carry no time: the start of 2010 in Unix ms, in the top bits.
constexpr uint64_t kNoTimeUpTo = (uint64_t{1262304000000} << 22) + ((uint64_t{1} << 22) - 1);
}  // namespace

std::optional<int64_t> MessageTime(std::string_view domID) {
  auto dot = domID.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = domID.substr(dot + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it can't use, so the end check is what refuses a
  // number with a tail, such as 71303168000000123x.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value <= kNoTimeUpTo) return std::nullopt;
  return static_cast<int64_t>(value >> 22);
}

WebHistoryImporter::Record::Result RestoreOutcome(const WebHistoryImporter& importer, const std::string& threadID,
                                                  WebHistoryImporter::TimePoint now) {
  using Result = WebHistoryImporter::Record::Result;
  auto restored = importer.lastRestoreDate();
  // The comparison is strict: a restore exactly kRecentRestore ago no longer counts as recent, and
  // the try count decides.
  if (restored && now - *restored < WebHistoryImporter::kRecentRestore) return Result::retrying;
  if (!restored) return Result::needsRestore;
  auto tried = importer.tries().find(threadID);
  int tries = tried == importer.tries().end() ? 0 : tried->second;
  return tries + 1 < WebHistoryImporter::kMaxTries ? Result::retrying : Result::needsRestore;
}

void RecordCoverage(WebHistoryImporter& importer, const std::string& threadID, WebHistoryImporter::Mode mode,
                    const std::vector<std::string>& messageIDs, bool overlap, bool reachedStart) {
  std::optional<int64_t> lo, hi;
  for (const auto& id : messageIDs) {
    auto t = MessageTime(id);
    if (!t) continue;
    lo = lo ? std::min(*lo, *t) : *t;
    hi = hi ? std::max(*hi, *t) : *t;
  }
  auto& saved = importer.mutableSaved();
  if (lo) {
    auto known = saved.coverage.find(threadID);
    if (known != saved.coverage.end() && (mode == WebHistoryImporter::Mode::earlier || overlap)) {
      known->second = {std::min(*lo, known->second.oldest), std::max(*hi, known->second.newest)};
    } else {
      saved.coverage[threadID] = {*lo, *hi};
      // The new range need not join up with the old one, so a mark earned by the old range can't
      // be carried over.
      saved.reachedStart.erase(threadID);
    }
    importer.saveState();
  }
  // This must follow the block above: a run that replaces the coverage and also reaches the start
  // would otherwise lose its new mark to the erase.
  if (reachedStart) {
    saved.reachedStart.insert(threadID);
    importer.saveState();
  }
}

}  // namespace app::web
