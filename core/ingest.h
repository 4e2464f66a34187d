// One table batch on its way into the app database: its change set, the
// events of single rows (sent once the batch's rows are committed) and the
// chat themes it noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/changes.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace core {

// An ID of the service as decimal text.
inline std::string decimal(int64_t v) { return std::to_string(v); }

struct tableBatch {
  struct event {
    std::string name;
    platform::Result<std::string> data;
  };
  struct themeNote {
    std::string threadID;
    int64_t theme = 0;
    std::string emoji;
    // Set when the theme was stored with the batch's rows: whether the chat
    // changed, and then the chat's record read right after.
    std::optional<bool> applied;
    std::optional<flushRecords> changed;
  };

  changeSet cs;
  std::vector<event> events;
  std::vector<themeNote> themes;
  // Whether a note may store colours or an emoji: one with a theme or an emoji.
  bool mayStoreTheme = false;

  // Queues an event of a single row; the batch sends them in this order.
  template <class T>
  void emit(std::string_view name, const T& data) {
    events.push_back(event{std::string(name), platform::json::Marshal(data)});
  }
  void noteTheme(std::string threadID, int64_t theme, std::string emoji) {
    if (theme != 0 || !emoji.empty()) mayStoreTheme = true;
    themes.push_back(themeNote{std::move(threadID), theme, std::move(emoji), std::nullopt, std::nullopt});
  }
};

}  // namespace core
