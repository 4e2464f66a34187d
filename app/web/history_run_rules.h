// The rules the reading of an encrypted chat's history applies to what a
// run saw: the time inside a page message ID, the outcome when the page
// showed nothing usable, and the saved coverage after a run. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/web_history_importer.h"

namespace app::web {

// The Unix milliseconds in a page message ID: the decimal number after its
// last "." (a leading "+" accepted) shifted right by 22 bits; none without
// such a number or for a value that does not lie after the start of 2010.
std::optional<int64_t> MessageTime(std::string_view domID);

// The outcome of a run whose page showed nothing usable: a re-check within
// 1800 s of the last restore; without any restore, a restore; otherwise a
// re-check until the sixth try, then a restore.
WebHistoryImporter::Record::Result RestoreOutcome(const WebHistoryImporter& importer, const std::string& threadID,
                                                  WebHistoryImporter::TimePoint now);

// Files a run's message IDs as the chat's coverage and saves it: widened
// for an earlier run or one that met the coverage (`overlap`), otherwise
// replaced, which also drops the chat's start mark; IDs without a time are
// left out and none at all leave the coverage as it was. `reachedStart`
// marks the chat's start as reached.
void RecordCoverage(WebHistoryImporter& importer, const std::string& threadID, WebHistoryImporter::Mode mode,
                    const std::vector<std::string>& messageIDs, bool overlap, bool reachedStart);

}  // namespace app::web
