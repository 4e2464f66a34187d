// WebChatImporter: brings the encrypted chats that only the service's web
// client lists into the app's chat list. A run reads the web chat list on the
// shared hidden page (chat_list.js), keeps the rows that link to encrypted
// chats and hands them to the core ("web.importThreads"); rows the core
// cannot tie to a person are opened on the page, the member's ID is read from
// the chat's header (chat_member.js) and the rows are sent once more.
//
// Runs are shared: callers of runNow during a run wait for that run. start()
// runs one now and one every 600 s; loadMore() asks for one more chat than
// the list showed. stop() raises the generation: a run it forgot changes no
// field, posts nothing, files no record and sends nothing after its next
// wait, also when the same account signs in again meanwhile.
//
// Page answers are outside input: they are decoded strictly and a row whose
// web ID is not decimal digits is dropped before it is used or sent; web IDs
// and targets reach the scripts as call arguments. One per application. Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/json.h"
#include "app/web/activity_item.h"
#include "app/web/page_backend.h"
#include "app/web/web_page.h"
#include "platform/base/error.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace app::bridge {
class CoreBridge;
}
namespace platform::defaults {
class Defaults;
}

namespace app::web {

// The waits of the chat-list and member scripts (ms, turns); the web
// client's timing by default, shorter in tests.
struct ChatListTiming {
  int64_t listTries = 60;
  int64_t listInterval = 1000;
  int64_t settle = 1500;
  int64_t maxTurns = 150;
  int64_t quietTurns = 4;
  int64_t turnWait = 1200;
  int64_t recollectWait = 300;
  int64_t finalWait = 1000;
  int64_t memberTurns = 16;
  int64_t memberInterval = 500;
};

// The scripts of a run, each in the isolated world (where the list script
// leaves its count for the progress script).
ScriptCall ChatListScript(int64_t target, const ChatListTiming& timing = {});
ScriptCall ChatListProgressScript();
ScriptCall ChatMemberScript(const std::string& webID, const ChatListTiming& timing = {});
ScriptCall ChatLeaveScript();

// Whether `webID` is a web chat ID: one or more decimal digits.
bool IsWebID(std::string_view webID);

class WebChatImporter {
 public:
  static constexpr std::chrono::seconds kPeriod{600};
  static constexpr std::chrono::milliseconds kPollInterval{500};
  static constexpr std::chrono::seconds kRetryWait{5};
  static constexpr std::chrono::seconds kLoadMoreGap{3};
  static constexpr int kAttempts = 3;
  static constexpr size_t kMaxLookups = 10;
  static constexpr size_t kMaxRecords = 20;

  struct Stage {
    enum class Kind { reading, matching, startingWebApp, waitingForPage, saving };
    Kind kind = Kind::startingWebApp;
    int64_t found = 0;  // reading
    int64_t done = 0;   // matching
    int64_t total = 0;  // matching
    static Stage reading(int64_t found) { return {Kind::reading, found, 0, 0}; }
    static Stage matching(int64_t done, int64_t total) { return {Kind::matching, 0, done, total}; }
    static Stage of(Kind k) { return {k, 0, 0, 0}; }
    std::string statusText() const;
    bool operator==(const Stage&) const = default;
  };

  struct Record {
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    bool failed = false;
    std::string summary;
    bool operator==(const Record&) const = default;
  };

  struct Row {
    std::string webID;
    std::string name;
    std::string snippet;
    std::string age;
    std::string avatarURL;
    std::optional<std::string> userID;
    bool operator==(const Row&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("webID", &Row::webID),   model::Field("name", &Row::name),
                        model::Field("snippet", &Row::snippet), model::Field("age", &Row::age),
                        model::Field("avatarURL", &Row::avatarURL), model::Field("userID", &Row::userID)};
    }
  };
  struct ListResult {
    std::vector<Row> rows;
    int64_t total = 0;
    static auto ModelFields() {
      return std::tuple{model::Field("rows", &ListResult::rows), model::Field("total", &ListResult::total)};
    }
  };
  struct Params {
    std::vector<Row> rows;
    static auto ModelFields() { return std::tuple{model::Field("rows", &Params::rows)}; }
  };
  struct ImportResult {
    int64_t imported = 0;
    std::vector<std::string> unresolved;
    static auto ModelFields() {
      return std::tuple{model::Field("imported", &ImportResult::imported),
                        model::Field("unresolved", &ImportResult::unresolved)};
    }
  };

  struct Options {
    WebPage* page = nullptr;                            // required
    bridge::CoreBridge* core = nullptr;                 // required: "web.importThreads" (and the log when `log` is empty)
    platform::defaults::Defaults* defaults = nullptr;   // required
    // "WebListedChats" scoped to the active account (Accounts::accountScopedKey).
    std::string listedChatsKey = "WebListedChats";
    // The signed-in account's ID; none when no account is known.
    std::function<std::optional<std::string>()> accountID;
    std::function<void(const std::string&)> log;  // the core's log when empty
    ChatListTiming timing;
  };

  // The list script's answer decoded strictly, rows with a web ID that is
  // not decimal digits dropped; a negative total is an error.
  static platform::Result<ListResult> DecodeListResult(std::string_view text);

  // `env`: the runs' timers and the records' times.
  WebChatImporter(platform::mainloop::Env& env, Options options);
  ~WebChatImporter();
  WebChatImporter(const WebChatImporter&) = delete;
  WebChatImporter& operator=(const WebChatImporter&) = delete;

  void start();
  void stop();
  // Returns when the run it started or joined has ended; nothing without an account.
  Task<> runNow(int64_t target);
  // Asks for one more chat than listedChats; returns at once.
  void loadMore();

  const std::optional<Stage>& stage() const { return stage_; }
  bool isLoadingMore() const { return isLoadingMore_; }
  int64_t listedChats() const { return listedChats_; }
  bool reachedEnd() const { return reachedEnd_; }
  bool hasReadSinceLaunch() const { return hasReadSinceLaunch_; }
  const std::vector<Record>& log() const { return log_; }
  bool isRunning() const { return currentRun_ != nullptr; }
  bool isStarted() const { return timer_ != 0; }
  std::vector<ActivityItem> activityItems() const;

  // After every change of the stage made by a run or stop(), and after every new record.
  platform::mainloop::Subject<> activityChanged;
  // Whenever listedChats takes a different value.
  platform::mainloop::Subject<> listedChatsChanged;

 private:
  struct RunState;
  struct RunWait;
  Task<> runAndSignal(std::shared_ptr<RunState> state, int64_t target, std::string accountID, uint64_t generation);
  Task<> run(int64_t target, std::string accountID, uint64_t generation);
  Task<platform::Result<bool>> readWithPage(int64_t target, std::string accountID, uint64_t generation);
  Task<> pollProgress(uint64_t generation);
  // Sends the rows; false when the run ended (finished or forgotten).
  Task<bool> send(std::vector<Row> rows, uint64_t generation, std::optional<ImportResult>& result);
  void finish(const std::string& summary, bool failed);
  void setStage(std::optional<Stage> stage);
  void setListedChats(int64_t value);
  bool stale(uint64_t generation) const { return generation != generation_; }
  bool accountStill(const std::string& accountID) const;
  void scheduleTimer();
  void writeLog(const std::string& line);

  platform::mainloop::Env& env_;
  Options options_;

  platform::mainloop::Env::Id timer_ = 0;
  std::shared_ptr<RunState> currentRun_;
  uint64_t nextRunID_ = 0;
  uint64_t generation_ = 0;  // raised by stop()
  std::optional<Stage> stage_;
  std::chrono::system_clock::time_point started_;
  std::vector<Record> log_;
  int64_t listedChats_ = 0;
  bool hasReadSinceLaunch_ = false;
  bool reachedEnd_ = false;
  bool isLoadingMore_ = false;
  std::optional<std::chrono::system_clock::time_point> lastLoadMore_;  // none: the distant past
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

// The error's kind and message, for log lines.
std::string DiagnosticDescription(const platform::Error& error);

}  // namespace app::web
