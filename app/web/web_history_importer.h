// WebHistoryImporter: brings the message history of encrypted chats in from
// the service's web client, one chat at a time. This part keeps the queue of
// jobs and its worker, files each job's outcome (with timed re-checks while
// the web client may still be downloading a chat's history, and the restore
// marks while it needs the PIN), persists the imported coverage and the
// pending jobs per account, picks chats by itself at start-up and after a
// restore, and describes all of it as activity rows.
//
// The reading of one chat is a HistoryRun: the worker hands it one job and
// files the kind and summary it returns.
//
// reset() raises the generation: the worker, the re-check timers and the
// picking tasks of an older generation end at their next check without
// touching anything. One per application. Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"
#include "app/model/json.h"
#include "app/model/params.h"
#include "app/web/activity_item.h"
#include "app/web/web_page.h"
#include "platform/base/error.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/subject.h"
#include "platform/mainloop/task.h"

namespace platform::defaults {
class Defaults;
}

namespace app::web {

class WebHistoryImporter;

// The history importer's persisted values are dates as seconds since
// 2001-01-01 00:00:00 UTC.
double SecondsSince2001(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point DateFromSecondsSince2001(double seconds);

// `key` as the active account uses it: unchanged for an empty account key,
// else followed by "." and the account key.
std::string AccountScopedKey(std::string_view key, std::string_view accountKey);

class WebHistoryImporter {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  static constexpr std::chrono::seconds kRetryDelay{120};
  static constexpr int kMaxTries = 6;  // the first run and five re-checks
  static constexpr std::chrono::seconds kRecentRestore{1800};
  static constexpr size_t kRecentChats = 15;
  static constexpr int64_t kBatchText = 400;  // the batch the status texts name
  static constexpr char kStopScript[] = "window.__voImportStop = true; return JSON.stringify(true)";

  enum class Mode { latest, earlier };

  struct Job {
    std::string threadID;
    Mode mode = Mode::latest;
    bool opened = false;
    bool operator==(const Job&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("threadID", &Job::threadID), model::Field("mode", &Job::mode),
                        model::Field("opened", &Job::opened)};
    }
  };

  // The time span (Unix ms) of a chat's messages imported so far.
  struct Coverage {
    int64_t oldest = 0;
    int64_t newest = 0;
    bool operator==(const Coverage&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("oldest", &Coverage::oldest), model::Field("newest", &Coverage::newest)};
    }
  };

  struct Saved {
    std::map<std::string, Coverage> coverage;
    std::set<std::string> reachedStart;  // chats whose import reached their first message
    bool operator==(const Saved&) const = default;
  };

  struct Pending {
    std::vector<Job> jobs;  // the running job first, then the queue
    std::map<std::string, TimePoint> retryAt;
    bool operator==(const Pending&) const = default;
  };

  struct Record {
    enum class Result { done, retrying, needsRestore, failed };
    std::string threadID;
    Mode mode = Mode::latest;
    TimePoint started;
    TimePoint ended;
    Result result = Result::done;
    std::string summary;
    bool operator==(const Record&) const = default;
  };

  // What the running job does.
  struct Stage {
    enum class Kind { scrollingBack, rendering, pictures, saving, startingWebApp, waitingForPage, openingChat, finding };
    Kind kind = Kind::startingWebApp;
    // scrollingBack
    Mode mode = Mode::latest;
    bool hasCoverage = false;
    int64_t fresh = 0, older = 0, skipped = 0;
    // rendering
    double rendered = 0;  // 0…1
    int64_t read = 0;
    // pictures: done of total; saving: count
    int64_t done = 0, total = 0;
    int64_t count = 0;

    static Stage of(Kind k) { return Stage{.kind = k}; }
    static Stage scrollingBack(Mode mode, bool hasCoverage, int64_t fresh, int64_t older, int64_t skipped) {
      return Stage{.kind = Kind::scrollingBack, .mode = mode, .hasCoverage = hasCoverage, .fresh = fresh,
                   .older = older, .skipped = skipped};
    }
    static Stage rendering(double fraction, int64_t read) {
      return Stage{.kind = Kind::rendering, .rendered = fraction, .read = read};
    }
    static Stage pictures(int64_t done, int64_t total) { return Stage{.kind = Kind::pictures, .done = done, .total = total}; }
    static Stage saving(int64_t count) { return Stage{.kind = Kind::saving, .count = count}; }

    // The running row's status; `chatListBusy`: the chat-list importer has a stage.
    std::string statusText(bool chatListBusy = false) const;
    // The running row's bar; none for no bar.
    std::optional<double> fraction() const;
    // The chat view's progress of a first read.
    double overallProgress() const;
    bool operator==(const Stage&) const = default;
  };

  // ---- the page script's records (a run reads them from the page; Message
  // and Reacted go on to the core in the same JSON form) ----
  using Image = model::WebImage;
  using Link = model::WebLink;  // an absent image is left out of the JSON
  using Reaction = model::WebReaction;
  using Message = model::WebMessage;
  using Reacted = model::WebReacted;

  // The script's answer: the messages read, or an `error` when the page
  // showed none; `reachedStart` when it scrolled to the chat's start,
  // `overlap` when it met the stretch imported before, and the reactions
  // seen on messages inside that stretch.
  struct Result {
    std::vector<Message> messages;
    std::optional<std::string> error;
    std::optional<bool> reachedStart;
    std::optional<bool> overlap;
    std::optional<std::vector<Reacted>> reacted;
    bool operator==(const Result&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("messages", &Result::messages), model::Field("error", &Result::error),
                        model::Field("reachedStart", &Result::reachedStart), model::Field("overlap", &Result::overlap),
                        model::Field("reacted", &Result::reacted)};
    }
  };

  // The script's progress record as the page holds it; every field may be absent.
  struct Progress {
    std::optional<std::string> phase;
    std::optional<int64_t> fresh;
    std::optional<int64_t> older;
    std::optional<int64_t> skipped;
    std::optional<double> fraction;
    std::optional<int64_t> done;
    std::optional<int64_t> total;
    bool operator==(const Progress&) const = default;
    static auto ModelFields() {
      return std::tuple{model::Field("phase", &Progress::phase), model::Field("fresh", &Progress::fresh),
                        model::Field("older", &Progress::older),   model::Field("skipped", &Progress::skipped),
                        model::Field("fraction", &Progress::fraction), model::Field("done", &Progress::done),
                        model::Field("total", &Progress::total)};
    }
  };

  // What a run hands back: the kind to file and a summary for the user.
  struct Outcome {
    Record::Result kind = Record::Result::failed;
    std::string summary;
  };

  // The reading of one chat. It may set the stage (setStage), update the
  // saved coverage (mutableSaved, then saveState) and `oldest`, and read
  // currentStopped() to end early. It does not fail: failures are outcomes.
  class HistoryRun {
   public:
    virtual ~HistoryRun() = default;
    virtual Task<Outcome> run(WebHistoryImporter& importer, Job job) = 0;
  };

  struct Options {
    platform::defaults::Defaults* defaults = nullptr;  // required
    HistoryRun* run = nullptr;                         // required
    std::string accountKey;                            // the active account key ("" for none)
    bool demoMode = false;
    WebPage* page = nullptr;  // required: where the stop script runs
    // The chat-list importer: a read of the web chat list now (target 0),
    // and whether it is busy. Nothing to wait for / idle when empty.
    std::function<Task<>()> readChatList;
    std::function<bool()> chatListBusy;
    // The store's conversations in its list order (latest activity first).
    std::function<std::vector<model::Conversation>()> conversations;
    std::function<void(const std::string&)> log;  // nothing logged when empty
  };

  // The JSON forms of the persisted records; decoding fails on a missing
  // member or a wrong type.
  static platform::Result<std::string> EncodeSaved(const Saved& saved);
  static platform::Result<Saved> DecodeSaved(std::string_view json);
  static platform::Result<std::string> EncodePending(const Pending& pending);
  static platform::Result<Pending> DecodePending(std::string_view json);

  // `env`: the retries' timers and the records' times.
  WebHistoryImporter(platform::mainloop::Env& env, Options options);
  ~WebHistoryImporter();
  WebHistoryImporter(const WebHistoryImporter&) = delete;
  WebHistoryImporter& operator=(const WebHistoryImporter&) = delete;

  // ---- what the rest of the application calls ----
  void chatOpened(const std::string& threadID);
  void chatLeft(const std::string& threadID);
  bool isPending(const std::string& threadID) const;
  bool canImportEarlier(const std::string& threadID) const;
  void importEarlier(const std::string& threadID);
  void forgetThread(const std::string& threadID);
  void reset();
  void restoreFinished();
  void resume();
  std::optional<double> firstReadProgress(const std::string& threadID) const;
  std::vector<ActivityItem> activityItems() const;

  // Set by the chat views: called with the chat after each change that concerns it.
  std::function<void(const std::string&)> onStateChange;
  // The broadcast after every change (the activity window, the progress line, the banner).
  platform::mainloop::Subject<> activityChanged;

  // ---- state ----
  const std::set<std::string>& needsRestore() const { return needsRestore_; }
  bool isRestoreNeeded() const { return isRestoreNeeded_; }
  const std::set<std::string>& done() const { return done_; }
  const std::vector<Job>& queue() const { return queue_; }
  const std::optional<Job>& current() const { return current_; }
  TimePoint currentStarted() const { return currentStarted_; }
  bool isRunning() const { return isRunning_; }
  const std::map<std::string, TimePoint>& retryAt() const { return retryAt_; }
  const std::map<std::string, int>& tries() const { return tries_; }
  const std::map<std::string, int64_t>& oldest() const { return oldest_; }
  std::map<std::string, int64_t>& mutableOldest() { return oldest_; }
  uint64_t generation() const { return generation_; }
  const Stage& stage() const { return stage_; }
  const std::vector<Record>& log() const { return log_; }
  const Saved& saved() const { return saved_; }
  Saved& mutableSaved() { return saved_; }
  bool currentStopped() const { return currentStopped_; }
  bool currentIsFirstRead() const { return currentIsFirstRead_; }
  const std::string& stateKey() const { return stateKey_; }
  const std::string& pendingKey() const { return pendingKey_; }
  const std::string& restoredAtKey() const { return restoredAtKey_; }

  // ---- for the run and this importer ----
  // Sets the stage and posts the broadcast.
  void setStage(Stage stage);
  void saveState();
  void savePending();
  // savePending, onStateChange with the chat, then the broadcast.
  void announce(const std::string& threadID);
  std::optional<TimePoint> lastRestoreDate() const;

  void enqueue(const std::string& threadID, Mode mode, bool opened);
  void scheduleRetry(const std::string& threadID, std::optional<TimePoint> at = std::nullopt);
  void recordOutcome(const Job& job, Record::Result kind, const std::string& summary);

 private:
  Task<> processQueue(uint64_t generation);
  Task<> pickChats(uint64_t generation, bool recent);
  Task<> runStopScript();
  void startWorker();
  void retryDue(uint64_t generation, const std::string& threadID);
  bool queued(const std::string& threadID) const;
  void writeLog(const std::string& line);
  TimePoint now() const { return env_.now(); }

  platform::mainloop::Env& env_;
  Options options_;
  std::string stateKey_, pendingKey_, restoredAtKey_;

  std::set<std::string> needsRestore_;
  bool isRestoreNeeded_ = false;
  std::set<std::string> done_;
  std::vector<Job> queue_;
  std::optional<Job> current_;
  TimePoint currentStarted_;
  bool isRunning_ = false;
  std::map<std::string, TimePoint> retryAt_;
  std::map<std::string, int> tries_;
  std::map<std::string, int64_t> oldest_;
  uint64_t generation_ = 0;
  Stage stage_;
  std::vector<Record> log_;  // newest first
  Saved saved_;
  bool currentStopped_ = false;
  bool currentIsFirstRead_ = false;

  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

// A run that reads nothing: it answers every job with `answer`, at once, or
// while `hold` is set, once the test finishes the call. For tests of what
// is built on the importer.
class ScriptedHistoryRun : public WebHistoryImporter::HistoryRun {
 public:
  using Outcome = WebHistoryImporter::Outcome;
  struct Call {
    WebHistoryImporter::Job job;
    std::optional<Outcome> outcome;  // set by finish
    std::vector<platform::mainloop::Resumer> waiter;
  };
  Outcome answer;
  bool hold = false;
  std::vector<std::shared_ptr<Call>> calls;

  Task<Outcome> run(WebHistoryImporter& importer, WebHistoryImporter::Job job) override;
  // Ends the held call `index` with `outcome`; its worker goes on at once.
  void finish(size_t index, Outcome outcome);
  // The calls that wait.
  size_t waiting() const;
};

}  // namespace app::web

namespace app::model {
template <>
struct EnumTexts<web::WebHistoryImporter::Mode> {
  static constexpr std::array<std::string_view, 2> texts{"latest", "earlier"};
};
}  // namespace app::model
