/*
 * Reads chat history through the web page, one chat at a time. Opened chats, due retries, a saved
 * queue and chats picked from the list all end up in queue_, which a single processQueue() worker
 * empties from the front; each job goes to options_.run, and recordOutcome() files what came back.
 * A change to the queue or the retries is followed by announce(), which stores both so that
 * resume() can take them up again. Workers, timers and picks carry the generation they were
 * started in, and reset() raises that number to make older ones end without effect.
 */
#include "app/web/web_history_importer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/defaults/defaults.h"
#include "platform/mainloop/executor.h"

namespace app::web {

using platform::Result;
using Clock = std::chrono::system_clock;

namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr int64_t kReferenceUnixSeconds = 978307200;

// The stored form of Saved. The set of chats whose start was reached travels as a list and becomes
// a set again on decoding, so duplicates in a record do no harm.
struct SavedJSON {
  std::map<std::string, WebHistoryImporter::Coverage> coverage;
  std::vector<std::string> reachedStart;
  static auto ModelFields() {
    return std::tuple{model::Field("coverage", &SavedJSON::coverage),
                      model::Field("reachedStart", &SavedJSON::reachedStart)};
  }
};

// The stored form of Pending, with its times as seconds since 2001. The number of tries is not
// part of it and starts from nothing after a restart.
struct PendingJSON {
  std::vector<WebHistoryImporter::Job> jobs;
  std::map<std::string, double> retryAt;
  static auto ModelFields() {
    return std::tuple{model::Field("jobs", &PendingJSON::jobs), model::Field("retryAt", &PendingJSON::retryAt)};
  }
};

std::string TitleOf(WebHistoryImporter::Mode mode) {
  return mode == WebHistoryImporter::Mode::latest ? "Newest messages" : "Older messages";
}

std::string Number(int64_t n) { return std::to_string(n); }

}  // namespace

// The result is negative for a time before 2001; one minute after the reference gives 60.0.
double SecondsSince2001(Clock::time_point t) {
  auto since = t - Clock::from_time_t(kReferenceUnixSeconds);
  return std::chrono::duration<double>(since).count();
}

Clock::time_point DateFromSecondsSince2001(double seconds) {
  // Beyond what the clock holds (only a damaged record): the nearest end.
  constexpr double kLimit = 7.0e9;  // about 220 years either way
  // A value that is not finite, infinity included, counts as 0. It is tested first because clamp
  // lets NaN through, and converting NaN to an integer duration is undefined. The limit is about
  // 222 years; with a clock that counts nanoseconds in 64 bits from 1970, which reaches some 292
  // years, both ends fit.
  seconds = std::clamp(std::isfinite(seconds) ? seconds : 0.0, -kLimit, kLimit);
  return Clock::from_time_t(kReferenceUnixSeconds) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string AccountScopedKey(std::string_view key, std::string_view accountKey) {
  // Without an account the bare key is used. With the account "abc", "WebRestoredAt" becomes
  // "WebRestoredAt.abc".
  if (accountKey.empty()) return std::string(key);
  return std::string(key) + "." + std::string(accountKey);
}

// ---- stage texts and numbers ----

std::string WebHistoryImporter::Stage::statusText(bool chatListBusy) const {
  switch (kind) {
    case Kind::startingWebApp:
      return "Starting Zedadorad web\u2026";
    case Kind::waitingForPage:
      return chatListBusy ? "Waiting for the chat list to be read\u2026"
                          : "Waiting for Zedadorad web to finish another task\u2026";
    case Kind::openingChat:
      return "Opening the chat on Zedadorad web\u2026";
    case Kind::finding:
      return "Waiting for the messages to appear\u2026";
    case Kind::scrollingBack:
      if (mode == Mode::earlier) {
        // As long as no older message has been read, the run is still passing those it already
        // has, so the text shows the skipped count instead.
        if (older != 0) return "Reading older messages: " + Number(older) + " of " + Number(kBatchText);
        return "Scrolling past the " + Number(skipped) + " messages imported before\u2026";
      }
      // When some messages were imported before, the run goes back to those, and how many lie in
      // between is not known; hence a count without a total.
      if (hasCoverage) return "Scrolling back to the messages imported before: " + Number(fresh) + " new so far";
      return "Scrolling back: " + Number(fresh) + " of up to " + Number(kBatchText) + " messages read";
    case Kind::rendering:
      return "Reading " + Number(read) + " messages in full (pictures, links, reactions)";
    case Kind::pictures:
      return "Copying pictures: message " + Number(done) + " of " + Number(total);
    case Kind::saving:
      return "Saving " + Number(count) + " messages\u2026";
  }
  // The switch names its kinds without a default, so this is reached just for a value outside
  // them.
  return {};
}

// The progress within the present stage, from 0 to 1, or nullopt when there is no total to measure
// against. overallProgress() is the counterpart that spans all stages.
std::optional<double> WebHistoryImporter::Stage::fraction() const {
  const double batch = static_cast<double>(kBatchText);
  switch (kind) {
    case Kind::scrollingBack:
      if (mode == Mode::earlier) {
        if (older <= 0) return std::nullopt;
        // More messages than one batch may have been read, so the share is capped at 1.
        return std::min(static_cast<double>(older) / batch, 1.0);
      }
      if (hasCoverage) return std::nullopt;
      return std::min(static_cast<double>(fresh) / batch, 1.0);
    case Kind::rendering:
      return std::min(rendered, 1.0);
    case Kind::pictures:
      // Keeps the division below from a total of zero.
      if (total <= 0) return std::nullopt;
      return static_cast<double>(done) / static_cast<double>(total);
    default:
      return std::nullopt;
  }
}

// Gives each stage a part of one scale: scrolling runs from 0.1 to 0.65, rendering from there to
// 0.85, and pictures to 0.97. Half a batch read is 0.1 + 0.55 * 0.5 = 0.375, and 3 of 4 pictures
// are 0.85 + 0.12 * 0.75 = 0.94. Where fraction() has no value, a fixed number stands in.
double WebHistoryImporter::Stage::overallProgress() const {
  const double batch = static_cast<double>(kBatchText);
  switch (kind) {
    case Kind::startingWebApp:
    case Kind::waitingForPage:
      return 0.02;
    case Kind::openingChat:
      return 0.05;
    case Kind::finding:
      return 0.08;
    case Kind::scrollingBack:
      if (mode == Mode::earlier) {
        if (older <= 0) return 0.1;
        return 0.1 + 0.55 * std::min(static_cast<double>(older) / batch, 1.0);
      }
      // With earlier coverage there is no total, so the value rests at 0.1 until rendering takes
      // it to 0.65.
      if (hasCoverage) return 0.1;
      return 0.1 + 0.55 * std::min(static_cast<double>(fresh) / batch, 1.0);
    case Kind::rendering:
      return 0.65 + 0.2 * std::min(rendered, 1.0);
    case Kind::pictures:
      if (total < 1) return 0.85;
      return 0.85 + 0.12 * static_cast<double>(done) / static_cast<double>(total);
    case Kind::saving:
      return 0.98;
  }
  return 0.02;
}

// ---- persisted records ----

Result<std::string> WebHistoryImporter::EncodeSaved(const Saved& saved) {
  SavedJSON out{saved.coverage, std::vector<std::string>(saved.reachedStart.begin(), saved.reachedStart.end())};
  return model::Encode(out);
}

Result<WebHistoryImporter::Saved> WebHistoryImporter::DecodeSaved(std::string_view json) {
  auto in = model::Decode<SavedJSON>(json);
  if (!in) return platform::Fail(in.error());
  return Saved{std::move(in->coverage), std::set<std::string>(in->reachedStart.begin(), in->reachedStart.end())};
}

Result<std::string> WebHistoryImporter::EncodePending(const Pending& pending) {
  PendingJSON out{pending.jobs, {}};
  for (const auto& [id, at] : pending.retryAt) out.retryAt[id] = SecondsSince2001(at);
  return model::Encode(out);
}

Result<WebHistoryImporter::Pending> WebHistoryImporter::DecodePending(std::string_view json) {
  auto in = model::Decode<PendingJSON>(json);
  if (!in) return platform::Fail(in.error());
  // The times are converted one by one below, and a damaged one is clamped there, so it does not
  // fail the whole record.
  Pending out{std::move(in->jobs), {}};
  for (const auto& [id, seconds] : in->retryAt) out.retryAt[id] = DateFromSecondsSince2001(seconds);
  return out;
}

// ---- life ----

WebHistoryImporter::WebHistoryImporter(platform::mainloop::Env& env, Options options)
    : env_(env),
      options_(std::move(options)),
      stateKey_(AccountScopedKey("WebHistoryImporterState", options_.accountKey)),
      pendingKey_(AccountScopedKey("WebHistoryImporterPending", options_.accountKey)),
      restoredAtKey_(AccountScopedKey("WebRestoredAt", options_.accountKey)),
      currentStarted_(now()) {
  // A missing or unreadable record leaves saved_ empty, and every chat then counts as not yet
  // read. The pending queue is not touched here; resume() loads it.
  if (auto stored = options_.defaults->Json(stateKey_)) {
    if (auto saved = DecodeSaved(*stored)) saved_ = std::move(*saved);
  }
}

WebHistoryImporter::~WebHistoryImporter() {
  // Ending the lifetime first turns off the guarded retry timers; then the worker and the other
  // spawned tasks are cancelled, as they use this object too.
  lifetime_.end();
  tasks_.CancelAll();
}

void WebHistoryImporter::writeLog(const std::string& line) {
  if (options_.log) options_.log(line);
}

// Looks at waiting jobs alone; isPending() also counts the running one and the retries.
bool WebHistoryImporter::queued(const std::string& threadID) const {
  return std::ranges::any_of(queue_, [&](const Job& j) { return j.threadID == threadID; });
}

// ---- saving and announcing ----

void WebHistoryImporter::saveState() {
  auto json = EncodeSaved(saved_);
  // When encoding fails, the record stored before stays as it is.
  if (!json) return;
  platform::IgnoreError(options_.defaults->SetJson(stateKey_, *json), "the encoder writes valid JSON");
}

void WebHistoryImporter::savePending() {
  Pending pending;
  // The running job is stored ahead of the waiting ones, so an import cut off by the end of the
  // process is the first to be taken up by resume().
  if (current_) pending.jobs.push_back(*current_);
  pending.jobs.insert(pending.jobs.end(), queue_.begin(), queue_.end());
  pending.retryAt = retryAt_;
  auto json = EncodePending(pending);
  if (!json) return;
  platform::IgnoreError(options_.defaults->SetJson(pendingKey_, *json), "the encoder writes valid JSON");
}

// Stores first and tells the listeners afterwards, so what they are told is already on record.
// Callers change the queue, the retries or current_ before calling this.
void WebHistoryImporter::announce(const std::string& threadID) {
  savePending();
  if (onStateChange) onStateChange(threadID);
  activityChanged.Publish();
}

// Progress is published but not stored: an interrupted job starts over, so its stage is of no use
// later.
void WebHistoryImporter::setStage(Stage stage) {
  stage_ = stage;
  activityChanged.Publish();
}

// An undecodable date is treated like a missing one, and resume() then behaves as if no restore
// had taken place.
std::optional<WebHistoryImporter::TimePoint> WebHistoryImporter::lastRestoreDate() const {
  auto stored = options_.defaults->Json(restoredAtKey_);
  if (!stored) return std::nullopt;
  auto seconds = model::Decode<double>(*stored);
  if (!seconds) return std::nullopt;
  return DateFromSecondsSince2001(*seconds);
}

// ---- the queue ----

void WebHistoryImporter::enqueue(const std::string& threadID, Mode mode, bool opened) {
  // Puts the chat at the front, so the latest request is served next, and removes its older
  // entries so that it waits once.
  auto first = std::ranges::find_if(queue_, [&](const Job& j) { return j.threadID == threadID; });
  // A waiting request for older messages is not downgraded: if a chat queued as earlier is opened
  // again, its new job is still earlier although the caller asked for latest.
  if (first != queue_.end() && first->mode == Mode::earlier) mode = Mode::earlier;
  std::erase_if(queue_, [&](const Job& j) { return j.threadID == threadID; });
  queue_.insert(queue_.begin(), Job{threadID, mode, opened});
  // The timer of a dropped retry still fires, but retryDue() then finds no entry and does nothing.
  retryAt_.erase(threadID);
  announce(threadID);
  if (!isRunning_) startWorker();
}

void WebHistoryImporter::startWorker() {
  // Set before the task is spawned, because the worker begins later and a second call in between
  // would otherwise start another one.
  isRunning_ = true;
  tasks_.Spawn(processQueue(generation_));
}

Task<> WebHistoryImporter::processQueue(uint64_t generation) {
  // The worker begins after its starter has returned, as a task of its own.
  platform::mainloop::ResumeOn later{platform::mainloop::MainExecutor::Default()};
  co_await later;
  for (;;) {
    // Checked before isRunning_ is touched: after a reset the flag may already belong to a newer
    // worker, which an older one must not mark as ended.
    if (generation != generation_) co_return;
    if (queue_.empty()) {
      // Nothing is awaited between finding the queue empty and clearing the flag, so a job added
      // afterwards sees the flag down and starts a new worker.
      isRunning_ = false;
      co_return;
    }
    Job job = queue_.front();
    queue_.erase(queue_.begin());
    current_ = job;
    currentStarted_ = now();
    currentStopped_ = false;
    // Decided before the run and kept for its whole length, so firstReadProgress() gives the same
    // answer even if coverage for the chat appears meanwhile.
    currentIsFirstRead_ = job.mode == Mode::latest && !saved_.coverage.contains(job.threadID);
    stage_ = Stage::of(Stage::Kind::startingWebApp);
    announce(job.threadID);

    auto run = options_.run->run(*this, job);
    Outcome outcome = co_await run;
    // After a reset current_ and the queue belong to someone else, so the outcome is dropped
    // without being filed.
    if (generation != generation_) co_return;

    current_.reset();
    // A stopped import leaves no record, counts as no try and gets no retry, whatever outcome the
    // run returned.
    if (currentStopped_) {
      writeLog("WebHistoryImporter: " + job.threadID + " import stopped");
    } else {
      recordOutcome(job, outcome.kind, outcome.summary);
    }
    announce(job.threadID);
  }
}

// Decides what follows from an outcome: a retry by timer, a wait for a restore, or an entry in
// done_, which keeps chatOpened() from queueing the chat again.
void WebHistoryImporter::recordOutcome(const Job& job, Record::Result kind, const std::string& summary) {
  const std::string& id = job.threadID;
  Record::Result filed = kind;
  switch (kind) {
    case Record::Result::retrying: {
      needsRestore_.erase(id);
      isRestoreNeeded_ = false;
      int count = ++tries_[id];
      // The try that reaches kMaxTries is filed as done and schedules nothing; those before it
      // each lead to a retry. With a limit of 3 there would be two retries.
      if (count >= kMaxTries) {
        done_.insert(id);
        filed = Record::Result::done;
      } else {
        scheduleRetry(id);
      }
      break;
    }
    case Record::Result::needsRestore:
      needsRestore_.insert(id);
      isRestoreNeeded_ = true;
      break;
    case Record::Result::failed:
      // Neither marked as done nor scheduled, so the chat is tried again the next time it is
      // opened.
      break;
    case Record::Result::done:
      needsRestore_.erase(id);
      isRestoreNeeded_ = false;
      tries_.erase(id);
      // A run that ended well but left no coverage does not close the matter; opening the chat
      // queues it again.
      if (saved_.coverage.contains(id)) done_.insert(id);
      break;
  }
  // New records go to the front, which is the order activityItems() lists them in.
  log_.insert(log_.begin(), Record{id, job.mode, currentStarted_, now(), filed, summary});
}

// Without a time the retry comes kRetryDelay from now; resume() passes the stored time instead.
// The entry is not stored here, so callers follow up with announce().
void WebHistoryImporter::scheduleRetry(const std::string& threadID, std::optional<TimePoint> at) {
  TimePoint time = at ? *at : now() + kRetryDelay;
  retryAt_[threadID] = time;
  // A time already past, as after a long break, gives a wait of zero. Rounding up keeps the timer
  // from firing ahead of the time noted.
  auto wait = std::max(TimePoint::duration::zero(), time - now());
  auto ms = std::chrono::ceil<platform::mainloop::Env::Duration>(wait);
  uint64_t generation = generation_;
  // Two guards are needed: the lifetime covers an importer that is gone, the generation one that
  // was reset.
  env_.after(ms, lifetime_.guard([this, generation, threadID] { retryDue(generation, threadID); }));
}

void WebHistoryImporter::retryDue(uint64_t generation, const std::string& threadID) {
  if (generation != generation_) return;
  // The entry is taken whatever time it holds; none: the chat was queued meanwhile.
  if (retryAt_.erase(threadID) == 0) return;
  // A retry goes to the back and is not marked as opened, so chats opened by the user come first
  // and chatLeft() does not remove it.
  if (!queued(threadID)) queue_.push_back(Job{threadID, Mode::latest, false});
  announce(threadID);
  if (!isRunning_) startWorker();
}

// ---- operations ----

void WebHistoryImporter::chatOpened(const std::string& threadID) {
  // A chat in done_ stays out until restoreFinished(), forgetThread() or reset() clears its entry.
  if (options_.demoMode || done_.contains(threadID)) return;
  if (current_ && current_->threadID == threadID) return;
  // The opened mark lets chatLeft() withdraw the job. If the chat was waiting for a retry,
  // enqueue() replaces that with a read right away.
  enqueue(threadID, Mode::latest, true);
}

void WebHistoryImporter::chatLeft(const std::string& threadID) {
  // A chat that is still shown keeps its import.
  if (options_.page->isChatShown && options_.page->isChatShown(threadID)) return;
  // Jobs from retries or from pickChats() are not marked as opened and stay in the queue.
  size_t removed = std::erase_if(queue_, [&](const Job& j) { return j.threadID == threadID && j.opened; });
  if (current_ && current_->threadID == threadID && current_->opened && !currentStopped_) {
    // The flag is what makes processQueue() discard the outcome; the script merely asks the page
    // to stop sooner. Testing the flag above keeps a second call from sending the script again.
    currentStopped_ = true;
    writeLog("WebHistoryImporter: " + threadID + " closed, stopping its import");
    tasks_.Spawn(runStopScript());
  } else if (removed == 0) {
    // Nothing was stopped or removed, so there is no change to store or announce.
    return;
  }
  announce(threadID);
}

Task<> WebHistoryImporter::runStopScript() {
  auto stop = options_.page->evaluate<bool>(kStopScript, {}, ScriptWorld::isolated);
  auto ignored = co_await stop;  // the stop is carried by currentStopped as well
  (void)ignored;
}

bool WebHistoryImporter::isPending(const std::string& threadID) const {
  return (current_ && current_->threadID == threadID) || queued(threadID) || retryAt_.contains(threadID);
}

bool WebHistoryImporter::canImportEarlier(const std::string& threadID) const {
  // Without coverage there is no point to read back from, and once the start was reached nothing
  // older is left.
  return saved_.coverage.contains(threadID) && !saved_.reachedStart.contains(threadID);
}

void WebHistoryImporter::importEarlier(const std::string& threadID) {
  // A chat that is running, queued or waiting for a retry is refused, so this request does not
  // displace that work.
  if (!canImportEarlier(threadID) || isPending(threadID)) return;
  enqueue(threadID, Mode::earlier, true);
}

void WebHistoryImporter::forgetThread(const std::string& threadID) {
  // The coverage goes before the chat is queued, so the new job counts as a first read.
  saved_.coverage.erase(threadID);
  saved_.reachedStart.erase(threadID);
  saveState();
  done_.erase(threadID);
  oldest_.erase(threadID);
  enqueue(threadID, Mode::latest, true);
}

void WebHistoryImporter::reset() {
  // Raised first: the old worker, timers and picks compare against it and end at their next check.
  // A run in progress is not cancelled, but its outcome is ignored.
  ++generation_;
  needsRestore_.clear();
  done_.clear();
  queue_.clear();
  retryAt_.clear();
  tries_.clear();
  oldest_.clear();
  log_.clear();
  isRestoreNeeded_ = false;
  current_.reset();
  // Cleared although the old worker may still be waiting for its run, so that the next job can
  // start a worker of the new generation at once.
  isRunning_ = false;
  saved_ = Saved{};
  saveState();
  options_.defaults->Remove(restoredAtKey_);
  // The key is removed outright; going through announce() would write an empty record in its
  // place.
  options_.defaults->Remove(pendingKey_);
  activityChanged.Publish();
}

void WebHistoryImporter::restoreFinished() {
  writeLog("WebHistoryImporter: restore finished");
  platform::IgnoreError(options_.defaults->SetJson(restoredAtKey_, *model::Encode(SecondsSince2001(now()))),
                        "a number is one JSON value");
  needsRestore_.clear();
  isRestoreNeeded_ = false;
  activityChanged.Publish();
  // After a restore, earlier verdicts no longer hold: finished chats may be read again and the
  // tries count from zero. Coverage stays, while reachedStart is cleared so that older messages
  // can be asked for once more.
  done_.clear();
  tries_.clear();
  oldest_.clear();
  saved_.reachedStart.clear();
  saveState();
  tasks_.Spawn(pickChats(generation_, true));
}

void WebHistoryImporter::resume() {
  std::optional<Pending> pending;
  if (auto stored = options_.defaults->Json(pendingKey_)) {
    // From here on the decoded copy is used, since announce() rewrites the stored record after
    // each entry taken over.
    if (auto decoded = DecodePending(*stored)) pending = std::move(*decoded);
  }
  if (pending) {
    for (const auto& job : pending->jobs) {
      // Requests for older messages are not taken up again after a restart.
      if (job.mode != Mode::latest || isPending(job.threadID)) continue;
      queue_.push_back(Job{job.threadID, Mode::latest, job.opened});
      announce(job.threadID);
    }
    for (const auto& [id, at] : pending->retryAt) {
      // A chat just queued as a job, or pending already, needs no timer as well.
      if (isPending(id)) continue;
      scheduleRetry(id, at);
      announce(id);
    }
    if (!pending->jobs.empty() || !pending->retryAt.empty()) {
      writeLog("WebHistoryImporter: resuming " + Number(static_cast<int64_t>(pending->jobs.size())) + " imports, " +
               Number(static_cast<int64_t>(pending->retryAt.size())) + " to check again");
    }
    // Also started when nothing was queued; the worker then finds the queue empty and ends.
    if (!isRunning_) startWorker();
  }
  // Three cases: with no restore on record one chat is picked, after a recent one several are, and
  // after an older one none.
  auto restored = lastRestoreDate();
  if (!restored) {
    tasks_.Spawn(pickChats(generation_, false));
  } else if (now() - *restored < kRecentRestore) {
    tasks_.Spawn(pickChats(generation_, true));
  }
}

Task<> WebHistoryImporter::pickChats(uint64_t generation, bool recent) {
  if (options_.readChatList) {
    auto read = options_.readChatList();
    co_await read;
  }
  // The chat list may take a while to read, and a reset in that time makes the pick obsolete.
  if (generation != generation_) co_return;
  std::vector<std::string> candidates;
  if (options_.conversations) {
    for (const auto& c : options_.conversations()) {
      // Groups and chats without encryption are not picked; they can still be queued by being
      // opened.
      if (c.isEncrypted && !c.isGroup) candidates.push_back(c.id);
    }
  }
  if (recent) {
    // Keeps the first kRecentChats in the order in which conversations() lists them.
    if (candidates.size() > kRecentChats) candidates.resize(kRecentChats);
    for (const auto& id : candidates) {
      if (isPending(id)) continue;
      queue_.push_back(Job{id, Mode::latest, false});
      announce(id);
    }
    if (!isRunning_) startWorker();
    co_return;
  }
  // The single pick is a filler for an idle importer, so it gives way to any waiting or running
  // job.
  if (!queue_.empty() || current_ || candidates.empty()) co_return;
  const auto& first = candidates.front();
  if (done_.contains(first)) co_return;
  queue_.push_back(Job{first, Mode::latest, false});
  announce(first);
  if (!isRunning_) startWorker();
}

// ---- activity ----

std::vector<ActivityItem> WebHistoryImporter::activityItems() const {
  // Lists waiting jobs first, then retries by time, then the running import, then the finished
  // ones from newest to oldest.
  std::vector<ActivityItem> items;
  for (size_t k = 0; k < queue_.size(); ++k) {
    const Job& job = queue_[k];
    // The running import counts as one ahead. With one running, the job at index 1 reads "Waiting,
    // 2 before it"; with none, the job at index 0 reads "Next".
    int64_t before = static_cast<int64_t>(k) + (current_ ? 1 : 0);
    ActivityItem item;
    item.threadID = job.threadID;
    item.section = ActivityItem::Section::upNext;
    item.kind = ActivityItem::Kind::queued;
    item.title = TitleOf(job.mode);
    item.status = before == 0 ? "Next" : "Waiting, " + Number(before) + " before it";
    items.push_back(std::move(item));
  }

  std::vector<std::pair<TimePoint, std::string>> rechecks;
  for (const auto& [id, at] : retryAt_) rechecks.emplace_back(at, id);
  std::ranges::stable_sort(rechecks, {}, &std::pair<TimePoint, std::string>::first);
  TimePoint at = now();
  for (const auto& [time, id] : rechecks) {
    double away = std::chrono::duration<double>(time - at).count();
    // A time that does not fit (only a damaged record holds one) counts as far away.
    away = std::clamp(away, 0.0, 1.0e15);
    int64_t s = std::llround(away);
    std::string seconds = Number(s % 60);
    if (seconds.size() < 2) seconds.insert(0, "0");
    auto tried = tries_.find(id);
    // tries_ counts the tries already made, so after one the text announces try 2.
    int nextTry = (tried == tries_.end() ? 0 : tried->second) + 1;
    ActivityItem item;
    item.threadID = id;
    item.section = ActivityItem::Section::upNext;
    item.kind = ActivityItem::Kind::waiting;
    item.title = "Newest messages";
    item.status = "Checking again in " + Number(s / 60) + ":" + seconds + " (try " + Number(nextTry) + " of " +
                  Number(kMaxTries) + "): Zedadorad web may still be downloading its history.";
    items.push_back(std::move(item));
  }

  if (current_) {
    ActivityItem item;
    item.threadID = current_->threadID;
    item.section = ActivityItem::Section::now;
    item.kind = ActivityItem::Kind::running;
    item.title = TitleOf(current_->mode);
    item.status = stage_.statusText(options_.chatListBusy && options_.chatListBusy());
    // Stays empty in stages without a known total.
    item.progress = stage_.fraction();
    item.date = currentStarted_;
    items.push_back(std::move(item));
  }

  for (const auto& r : log_) {
    ActivityItem item;
    item.threadID = r.threadID;
    item.section = ActivityItem::Section::done;
    item.title = TitleOf(r.mode);
    item.date = r.ended;
    item.duration = std::chrono::duration<double>(r.ended - r.started).count();
    switch (r.result) {
      case Record::Result::done:
        item.kind = ActivityItem::Kind::done;
        item.status = r.summary;
        break;
      case Record::Result::retrying:
        item.kind = ActivityItem::Kind::retrying;
        item.status = r.summary;
        break;
      case Record::Result::needsRestore:
        item.kind = ActivityItem::Kind::needsRestore;
        item.status = r.summary + " Restore your encrypted chats with your PIN (File \u203a Restore Encrypted Chats\u2026).";
        break;
      case Record::Result::failed:
        item.kind = ActivityItem::Kind::failed;
        item.status = r.summary + " It's tried again when you open the chat.";
        break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Tells how far the first read of a chat has come: the running job's overall progress, 0 while it
// waits in the queue, and nullopt when the chat was read before or has no such job.
std::optional<double> WebHistoryImporter::firstReadProgress(const std::string& threadID) const {
  if (current_ && current_->threadID == threadID) {
    if (currentIsFirstRead_) return stage_.overallProgress();
    return std::nullopt;
  }
  auto latest = std::ranges::find_if(queue_, [&](const Job& j) { return j.threadID == threadID && j.mode == Mode::latest; });
  if (latest == queue_.end()) return std::nullopt;
  if (saved_.coverage.contains(threadID)) return std::nullopt;
  return 0.0;
}

// ---- the stand-in run ----

namespace {
// Suspends a scripted run until its call has an outcome; one that has it already goes on without
// suspending. Holding the call by shared_ptr keeps it alive during the wait.
struct CallWait {
  std::shared_ptr<ScriptedHistoryRun::Call> call;
  bool await_ready() const noexcept { return call->outcome.has_value(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    call->waiter.emplace_back(h);
  }
  void await_resume() const noexcept {}
};
}  // namespace

// Stands in for a real import: it notes the job in calls and returns either the preset answer at
// once or, with hold set, what finish() supplies later.
Task<WebHistoryImporter::Outcome> ScriptedHistoryRun::run(WebHistoryImporter&, WebHistoryImporter::Job job) {
  auto call = std::make_shared<Call>();
  call->job = std::move(job);
  if (!hold) call->outcome = answer;
  calls.push_back(call);
  CallWait wait{call};
  co_await wait;
  co_return *call->outcome;
}

void ScriptedHistoryRun::finish(size_t index, Outcome outcome) {
  auto call = calls.at(index);
  // An outcome is given once; finishing a call again, or one that was answered at once, changes
  // nothing. An index out of range throws from at().
  if (call->outcome) return;
  // Stored before the waiters are resumed, because run() reads it as soon as it continues.
  call->outcome = std::move(outcome);
  // The list is moved out first, since a resumed run may lead to further calls before this loop
  // ends.
  auto waiters = std::move(call->waiter);
  call->waiter.clear();
  for (auto& w : waiters) w();
}

size_t ScriptedHistoryRun::waiting() const {
  return static_cast<size_t>(std::ranges::count_if(calls, [](const auto& c) { return !c->outcome; }));
}

}  // namespace app::web
