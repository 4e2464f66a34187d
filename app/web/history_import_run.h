// The reading of one encrypted chat's history on the web client (the
// history importer's HistoryRun): asks the core for the chat's address on the
// web site, starts the shared page, takes it for itself, opens the chat,
// runs the import script (history_import.js) while a watcher polls its
// progress, gives up on a page that stops moving for more than 120 s, sends
// what the script read to the core in size-capped requests (the answer decoded
// and the requests written on a thread of the run's own), checks whether
// the chat's start was really reached, files the chat's coverage and returns
// the outcome and a one-line summary. Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/images/job_queue.h"
#include "app/web/page_backend.h"
#include "app/web/web_history_importer.h"
#include "app/web/web_page.h"
#include "platform/base/error.h"
#include "platform/mainloop/env.h"
#include "platform/mainloop/executor.h"
#include "platform/mainloop/sleep.h"
#include "platform/mainloop/task.h"

namespace app::bridge {
class CoreBridge;
}

namespace app::web {

// The import script's waits and bounds (ms and counts): the web client's
// timing by default, shorter in tests.
struct HistoryScriptTiming {
  int64_t findTries = 40;
  int64_t findInterval = 500;
  int64_t foundWait = 400;
  int64_t maxRounds = 3000;
  int64_t newsWait = 2000;
  int64_t newsInterval = 150;
  int64_t renderWait = 150;
  int64_t quietRounds = 3;
  int64_t maxSteps = 400;
  int64_t settleStart = 1000;
  int64_t settleStep = 700;
  int64_t settleEnd = 1000;
  int64_t settleFirst = 200;
  int64_t settleInterval = 100;
};

// What the import script takes for a map: patterns (regular expressions,
// case-insensitive) matched against a link's host and path, and the map
// address a pinned place's address is looked up on (query key "q").
struct HistoryScriptSettings {
  std::vector<std::string> mapLinkPatterns = {"^maps\\.app\\.goo\\.gl/", "^goo\\.gl/maps",
                                              "^(www\\.)?google\\.[a-z.]+/maps", "^maps\\.google\\.[a-z.]+/"};
  std::string placeMapAddress = "http://maps.apple.com/";
};

// The import script with its values as call arguments: the mode, the batch,
// the stretch imported before (0 and -1 for none) and the chat's message-ID
// prefix (the thread ID and "@").
ScriptCall ImportScript(const std::string& threadID, WebHistoryImporter::Mode mode, int64_t batch, int64_t coverageFrom,
                        int64_t coverageTo, const HistoryScriptSettings& settings = {},
                        const HistoryScriptTiming& timing = {});

// The watcher's poll of the script's progress record.
inline constexpr char kImportProgressScript[] = "return JSON.stringify(window.__voImport || {})";
inline constexpr char kStoppedAnswering[] = "Zedadorad web stopped answering";

// The summary of a run that imported without unrestored messages.
std::string ImportSummary(WebHistoryImporter::Mode mode, const std::vector<WebHistoryImporter::Message>& messages,
                          bool shownStart, bool overlap, bool reachedStart, int64_t imported, bool hasCoverage);

// The script's answer read as the app's JSON model reads it, from a text
// handed over: each message's strings are let go of in the parsed text once
// the message is read, so that its pictures are not held a third time.
platform::Result<WebHistoryImporter::Result> DecodeImportResult(std::string text);

// The messages cut, in order, into runs whose "web.importMessages" request
// stays within `limit` bytes of JSON; a message too large for any request
// goes alone, and neighbours without pictures with one text (the page's
// notices for an unrestored stretch come so) stay together unless they fill
// more than a request. Each run as [begin, end) indexes.
using ImportBatch = std::pair<size_t, size_t>;
std::vector<ImportBatch> ImportBatches(const std::vector<WebHistoryImporter::Message>& messages,
                                       const std::string& threadID, size_t limit);

// ImportBatches on `worker`'s thread (sizing a request reads every byte of
// its pictures): the messages are moved there and back. ErrCanceled when the
// worker closed first.
Task<platform::Result<std::vector<ImportBatch>>> ImportBatchesOn(images::JobQueue& worker,
                                                                 std::vector<WebHistoryImporter::Message>& messages,
                                                                 std::string threadID, size_t limit);
// The JSON of the "web.importMessages" params of `batch` of the messages,
// written on `worker`'s thread: the batch's messages are moved into the
// request there and back, so their pictures are held once besides the text.
// ErrCanceled when the worker closed first.
Task<platform::Result<std::string>> EncodeImportRequest(images::JobQueue& worker, std::string threadID,
                                                        std::vector<WebHistoryImporter::Message>& messages,
                                                        ImportBatch batch);

namespace detail {
// The caller of one evaluation with a give-up test, resumed exactly once:
// whoever sets `value` first resumes it.
template <class T>
struct ResumeOnce {
  std::optional<platform::Result<T>> value;
  std::optional<platform::mainloop::Resumer> caller;
  bool callerGone = false;

  void resumeWith(platform::Result<T> result) {
    value = std::move(result);
    if (!caller) return;
    auto resume = *caller;
    caller.reset();
    // The caller goes on in a later turn, after the task that answered has moved on.
    platform::mainloop::MainExecutor::Default().Post([resume] { resume(); });
  }
};

template <class T>
struct ResumeOnceWait {
  std::shared_ptr<ResumeOnce<T>> once;
  bool await_ready() const noexcept { return once->value.has_value(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    once->caller.emplace(h);
  }
  void await_resume() const noexcept {}
};

// Marks the caller gone when its frame goes, so that the give-up loop ends.
template <class T>
struct CallerGuard {
  std::shared_ptr<ResumeOnce<T>> once;
  ~CallerGuard() { once->callerGone = true; }
};

template <class T>
Task<> EvaluationPart(WebPage& page, std::shared_ptr<ResumeOnce<T>> once, std::string script, ScriptArguments arguments,
                      std::function<platform::Result<T>(std::string)> decode, images::JobQueue& decoder) {
  auto evaluation = page.evaluateJSON(std::move(script), std::move(arguments), ScriptWorld::isolated);
  auto text = co_await evaluation;
  if (once->value || once->callerGone) co_return;
  if (!text) {
    once->resumeWith(platform::Fail(text.error()));
    co_return;
  }
  images::OnJobQueue<std::optional<platform::Result<T>>> job{
      &decoder, [decode = std::move(decode), text = std::move(*text)]() mutable {
        return std::optional<platform::Result<T>>(decode(std::move(text)));
      }};
  auto decoded = co_await job;
  if (once->value || once->callerGone) co_return;
  once->resumeWith(decoded ? std::move(*decoded) : platform::Result<T>(platform::Fail(platform::ErrCanceled)));
}

template <class T>
Task<> GiveUpPart(platform::mainloop::Env& env, std::shared_ptr<ResumeOnce<T>> once, std::function<bool()> giveUp,
                  platform::Error error) {
  while (!once->value && !once->callerGone) {
    platform::mainloop::Sleep second{env, std::chrono::seconds(1)};
    co_await second;
    if (once->value || once->callerGone) co_return;
    if (giveUp()) once->resumeWith(platform::Fail(error));
  }
}
}  // namespace detail

// Evaluates `script` on `page`, its text decoded by `decode` (the app's JSON
// model when empty) on `decoder`'s thread, checking `giveUp` every second:
// once it is true the caller gets `error` at once, and the evaluation runs on
// (in `scope`) with nobody waiting for it. The caller is resumed exactly once.
template <class T>
Task<platform::Result<T>> EvaluateGivingUp(WebPage& page, platform::mainloop::Env& env,
                                           platform::mainloop::TaskScope& scope, images::JobQueue& decoder,
                                           std::string script, ScriptArguments arguments,
                                           std::function<bool()> giveUp, platform::Error error,
                                           std::function<platform::Result<T>(std::string)> decode = {}) {
  if (!decode) decode = [](std::string text) { return model::Decode<T>(text); };
  auto once = std::make_shared<detail::ResumeOnce<T>>();
  detail::CallerGuard<T> guard{once};
  scope.Spawn(detail::EvaluationPart<T>(page, once, std::move(script), std::move(arguments), std::move(decode),
                                        decoder));
  scope.Spawn(detail::GiveUpPart<T>(env, once, std::move(giveUp), std::move(error)));
  detail::ResumeOnceWait<T> wait{once};
  co_await wait;
  co_return std::move(*once->value);
}

class WebHistoryRun : public WebHistoryImporter::HistoryRun {
 public:
  static constexpr int64_t kOpenedBatch = 400;
  static constexpr int64_t kBackgroundBatch = 40;
  static constexpr std::chrono::milliseconds kPollInterval{500};
  static constexpr std::chrono::seconds kStallLimit{120};
  static constexpr int64_t kStartSlack = 5000;  // ms
  static constexpr size_t kRequestLimit = 8 * 1024 * 1024;

  struct Options {
    WebPage* page = nullptr;             // required
    bridge::CoreBridge* core = nullptr;  // required
    // The signed-in account's ID; none when no account is known.
    std::function<std::optional<std::string>()> accountID;
    std::function<void(const std::string&)> log;    // the core's log when empty
    std::function<void(const std::string&)> print;  // standard output when empty
    HistoryScriptSettings settings;
    HistoryScriptTiming timing;
    size_t requestLimit = kRequestLimit;  // bytes of JSON per "web.importMessages"
  };

  // `env`: the progress polls, the give-up checks and the stall's clock.
  WebHistoryRun(platform::mainloop::Env& env, Options options);
  ~WebHistoryRun() override;
  WebHistoryRun(const WebHistoryRun&) = delete;
  WebHistoryRun& operator=(const WebHistoryRun&) = delete;

  Task<WebHistoryImporter::Outcome> run(WebHistoryImporter& importer, WebHistoryImporter::Job job) override;

  // Whether more than 120 s have passed since `since` on the environment's clock.
  bool progressStalled(std::chrono::system_clock::time_point since) const;
  // The run's thread for the JSON of hundreds of MiB with pictures: the
  // script's answer is decoded and the import requests are cut and written there.
  images::JobQueue& worker() { return worker_; }

 private:
  struct Watch;
  using Outcome = WebHistoryImporter::Outcome;
  using ScriptResult = WebHistoryImporter::Result;

  Task<platform::Result<ScriptResult>> readPage(WebHistoryImporter& importer, WebHistoryImporter::Job job,
                                                std::string path, ScriptCall script, bool hasCoverage);
  Task<> watchProgress(WebHistoryImporter& importer, std::shared_ptr<Watch> watch, WebHistoryImporter::Mode mode,
                       bool hasCoverage);
  Task<platform::Result<WebHistoryImporter::Outcome>> finish(WebHistoryImporter& importer,
                                                             const WebHistoryImporter::Job& job,
                                                             const ScriptResult& result, int64_t imported,
                                                             int64_t unrestored, bool hasCoverage);
  Task<platform::Result<bool>> startReached(WebHistoryImporter& importer, const std::string& threadID,
                                            const std::vector<WebHistoryImporter::Message>& messages);
  Outcome failWith(const std::string& threadID, const platform::Error& error);
  void writeLog(const std::string& line);

  platform::mainloop::Env& env_;
  Options options_;
  images::JobQueue worker_{"history json", 1};  // joined after the tasks have gone
  platform::mainloop::TaskScope tasks_;  // last: its tasks end before the members they use
};

// Sets the importer's stage from a progress record: "back", "forward" and
// "pictures" (absent numbers as 0); any other phase, or none, changes nothing.
void ApplyProgress(WebHistoryImporter& importer, const WebHistoryImporter::Progress& progress,
                   WebHistoryImporter::Mode mode, bool hasCoverage);

}  // namespace app::web
