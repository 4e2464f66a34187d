// WebThemeReader: takes an encrypted chat's theme (the colours of the user's
// own bubbles and the quick-reaction emoji) from the chat's page on the
// service's web client and stores it in the core ("web.setThreadTheme").
// Each chat is read at most once per sign-in session; a read that fails in
// any way leaves the chat to be tried again the next time it is shown.
// Everything it finds or fails on goes to the core's log. One per
// application. Main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/json.h"
#include "app/web/page_backend.h"
#include "app/web/web_page.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace app::bridge {
class CoreBridge;
}

namespace app::web {

// The theme script's waits (ms and counts); the web client's timing by default.
struct ThemeTiming {
  int64_t navTries = 40;
  int64_t navInterval = 250;
  int64_t settle = 1500;
  int64_t bubbleTries = 20;
  int64_t bubbleInterval = 500;
  int64_t emojiRetries = 4;
  int64_t emojiInterval = 500;
};

// The script that reads the theme of the chat at `path` (a call argument).
ScriptCall ChatThemeScript(const std::string& path, const ThemeTiming& timing = {});

// The page step's failure when the chat is no longer shown by the time the page is free.
extern const platform::Error ErrChatNotShown;

class WebThemeReader {
 public:
  struct Theme {
    std::vector<std::string> colors;
    std::string emoji;
    bool operator==(const Theme&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("colors", &Theme::colors), model::Field("emoji", &Theme::emoji)};
    }
  };

  struct Options {
    WebPage* page = nullptr;             // required
    bridge::CoreBridge* core = nullptr;  // required
    // The signed-in account's ID; none when no account is known.
    std::function<std::optional<std::string>()> accountID;
    std::function<void(const std::string&)> log;  // the core's log when empty
    ThemeTiming timing;
  };

  // The theme script's answer: none for "null"; strict decoding.
  static platform::Result<std::optional<Theme>> DecodeTheme(std::string_view text);

  explicit WebThemeReader(Options options);

  // Reads the chat's theme once per session; never fails toward the caller.
  Task<> read(std::string threadID);

  // The chats read in this session or being read now; emptied at sign-out.
  std::set<std::string> readThisSession;

 private:
  Task<platform::Result<std::optional<Theme>>> pageStep(std::string threadID, std::string path);
  void writeLog(const std::string& line);

  Options options_;
};

}  // namespace app::web
