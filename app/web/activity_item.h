// One row of import activity, as both web importers describe their work and
// the Activity window shows it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace app::web {

struct ActivityItem {
  enum class Section { upNext, now, done };
  enum class Kind { running, queued, waiting, done, retrying, needsRestore, failed };

  std::optional<std::string> threadID;  // the chat the row is about
  Section section = Section::now;
  Kind kind = Kind::running;
  std::string title;
  std::string status;
  std::optional<double> progress;  // 0…1
  std::optional<std::chrono::system_clock::time_point> date;
  std::optional<double> duration;  // seconds
  std::optional<std::string> name;  // the label of a row without a chat

  bool operator==(const ActivityItem&) const = default;
};

}  // namespace app::web
