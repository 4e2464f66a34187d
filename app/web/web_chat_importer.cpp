/*
 * Turns the web client's chat list into import requests for the core, in coroutines that share
 * this object's fields. runNow joins the current run or starts one; control then goes through run,
 * readWithPage (while the page is held) and send to finish, which files the record. A run carries
 * the generation it began with and compares it after its waits, so code added behind a co_await
 * must test stale() before it touches a field. stage_ is both the status on show and the sign that
 * a record is still due.
 */
#include "app/web/web_chat_importer.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/bridge/core_bridge.h"
#include "app/model/requests.h"
#include "app/web/web_scripts.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/executor.h"
#include "platform/mainloop/sleep.h"

namespace app::web {

using platform::Result;

namespace {

constexpr model::Request<WebChatImporter::Params, WebChatImporter::ImportResult> kImportThreads{"web.importThreads"};

constexpr char kNotStarted[] = "Zedadorad web couldn't be started.";
constexpr char kLoggedOut[] = "Logged out while the chat list was read.";
constexpr char kNoEncrypted[] = "Zedadorad web showed no encrypted chats.";

ScriptCall Script(std::string_view name, ScriptArguments arguments = {}) {
  return {"", std::string(BuiltInScript(name)), std::move(arguments), ScriptWorld::isolated};
}

std::string ReadSummary(size_t rows) {
  return "Read " + std::to_string(rows) + " encrypted chat" + (rows == 1 ? "" : "s") +
         " from Zedadorad web's chat list.";
}

}  // namespace

ScriptCall ChatListScript(int64_t target, const ChatListTiming& t) {
  return Script("chat_list", {{"target", target},
                              {"listTries", t.listTries},
                              {"listInterval", t.listInterval},
                              {"settle", t.settle},
                              {"maxTurns", t.maxTurns},
                              {"quietTurns", t.quietTurns},
                              {"turnWait", t.turnWait},
                              {"recollectWait", t.recollectWait},
                              {"finalWait", t.finalWait}});
}

ScriptCall ChatListProgressScript() { return Script("chat_list_progress"); }

ScriptCall ChatMemberScript(const std::string& webID, const ChatListTiming& t) {
  return Script("chat_member", {{"webID", webID}, {"turns", t.memberTurns}, {"interval", t.memberInterval}});
}

ScriptCall ChatLeaveScript() { return Script("chat_leave"); }

// The empty text needs its own test, since all_of is true for an empty range. readWithPage puts
// member IDs through the same check before it stores them as user IDs.
bool IsWebID(std::string_view webID) {
  return !webID.empty() && std::ranges::all_of(webID, [](char c) { return c >= '0' && c <= '9'; });
}

// The cast gives null for a detail of another type or for none, and the error then falls through
// to its plain text.
std::string DiagnosticDescription(const platform::Error& error) {
  if (const auto* core = dynamic_cast<const bridge::CoreError*>(error.Detail())) {
    return "CoreError(\"" + core->message + "\")";
  }
  return "Error(\"" + error.Text() + "\")";
}

std::string WebChatImporter::Stage::statusText() const {
  switch (kind) {
    case Kind::reading:
      if (found == 0) return "Waiting for the chat list to appear\u2026";
      return "Reading the chat list: " + std::to_string(found) + " chats so far";
    case Kind::matching:
      return "Finding out who's in new chats: " + std::to_string(done) + " of " + std::to_string(total);
    case Kind::startingWebApp:
      return "Starting Zedadorad web\u2026";
    case Kind::waitingForPage:
      return "Waiting for Zedadorad web to finish another task\u2026";
    case Kind::saving:
      return "Saving the chat list\u2026";
  }
  return {};
}

Result<WebChatImporter::ListResult> WebChatImporter::DecodeListResult(std::string_view text) {
  auto list = model::Decode<ListResult>(text);
  if (!list) return list;
  // An error here counts as a failed attempt in readWithPage, so the list is asked for again while
  // attempts are left.
  if (list->total < 0) return platform::Fail("the chat list's total is below 0");
  // total stays as the page gave it. It counts chats of the whole list, so it may well be larger
  // than the number of rows left here.
  std::erase_if(list->rows, [](const Row& r) { return !IsWebID(r.webID); });
  // A member's ID comes only from the open chat's header, never from the list.
  for (auto& r : list->rows) r.userID.reset();
  return list;
}

// ---- sharing a run ----

struct WebChatImporter::RunState {
  // Tells this run from a newer one when runNow clears currentRun_.
  uint64_t id = 0;
  bool done = false;
  std::vector<platform::mainloop::Resumer> waiters;
};

// Suspends a coroutine until the run is done, or lets it pass at once when it already is. The
// shared pointer keeps the state alive after stop() has dropped currentRun_.
struct WebChatImporter::RunWait {
  std::shared_ptr<RunState> state;
  bool await_ready() const noexcept { return state->done; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    state->waiters.emplace_back(h);
  }
  void await_resume() const noexcept {}
};

WebChatImporter::WebChatImporter(platform::mainloop::Env& env, Options options)
    : env_(env), options_(std::move(options)), started_(env_.now()) {
  if (auto stored = options_.defaults->Json(options_.listedChatsKey)) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), value);
    // The whole text must be one integer of 0 or more: "12.5" stops the parser before the end and
    // "-3" is negative, so both leave the count at 0.
    if (ec == std::errc() && end == stored->data() + stored->size() && value >= 0) listedChats_ = value;
  }
}

WebChatImporter::~WebChatImporter() {
  // Ending the lifetime first keeps a timer callback from spawning a task while the object goes.
  // The tasks are cancelled here, while the members they use still exist.
  lifetime_.end();
  if (timer_) env_.cancel(timer_);
  tasks_.CancelAll();
}

void WebChatImporter::writeLog(const std::string& line) {
  if (options_.log) {
    options_.log(line);
  } else {
    options_.core->log(line);
  }
}

void WebChatImporter::start() {
  writeLog("WebChatImporter: start() called");
  tasks_.Spawn(runNow(0));
  // A second start() asks for another run but keeps the timer it has, so the period does not begin
  // anew.
  if (!timer_) scheduleTimer();
}

void WebChatImporter::scheduleTimer() {
  timer_ = env_.after(std::chrono::duration_cast<platform::mainloop::Env::Duration>(kPeriod), lifetime_.guard([this] {
                        // Each timer fires once, so the next one is set here. That also puts the
                        // new ID in timer_, which is the one stop() has to cancel.
                        scheduleTimer();
                        tasks_.Spawn(runNow(0));
                      }));
}

void WebChatImporter::stop() {
  if (timer_) {
    env_.cancel(timer_);
    timer_ = 0;
  }
  // Coroutines holding the old number find themselves stale at their next check. With currentRun_
  // dropped as well, runNow can begin a new run at once instead of joining the forgotten one.
  ++generation_;
  currentRun_.reset();
  stage_.reset();
  activityChanged.Publish();
  setListedChats(0);
  // Lets the next read set the count to what it sees, even if that is lower than before.
  hasReadSinceLaunch_ = false;
  reachedEnd_ = false;
}

void WebChatImporter::setListedChats(int64_t value) {
  if (value == listedChats_) return;
  listedChats_ = value;
  platform::IgnoreError(options_.defaults->SetJson(options_.listedChatsKey, std::to_string(value)),
                        "a decimal integer is always valid JSON");
  listedChatsChanged.Publish();
}

void WebChatImporter::setStage(std::optional<Stage> stage) {
  stage_ = std::move(stage);
  activityChanged.Publish();
}

void WebChatImporter::loadMore() {
  if (currentRun_ || reachedEnd_) return;
  if (!options_.accountID || !options_.accountID()) return;
  auto at = env_.now();
  // The gap runs from the last accepted call, and a call exactly 3 s later is still refused. Calls
  // turned down above do not move the time.
  if (lastLoadMore_ && at - *lastLoadMore_ <= kLoadMoreGap) return;
  lastLoadMore_ = at;
  // The importer is passed as a parameter because the coroutine keeps its own copy of parameters.
  // A capture would live in the lambda object, which is gone once this statement ends.
  tasks_.Spawn([](WebChatImporter* self) -> Task<> {
    platform::mainloop::ResumeOn nextTurn{platform::mainloop::MainExecutor::Default()};
    co_await nextTurn;
    // The count is read after the turn has passed, so the target follows the value of that moment:
    // 30 listed chats ask for 31.
    auto run = self->runNow(self->listedChats_ + 1);
    co_await run;
  }(this));
}

Task<> WebChatImporter::runNow(int64_t target) {
  // A joining caller's target is ignored; it gets the result of the run that is already going.
  if (currentRun_) {
    RunWait joined{currentRun_};
    co_await joined;
    co_return;
  }
  auto account = options_.accountID ? options_.accountID() : std::nullopt;
  if (!account) co_return;
  auto state = std::make_shared<RunState>();
  state->id = ++nextRunID_;
  // Set before the task is spawned, so that a call to runNow made from one of the run's own
  // broadcasts joins it.
  currentRun_ = state;
  tasks_.Spawn(runAndSignal(state, target, *account, generation_));
  RunWait wait{state};
  co_await wait;
  // After a stop() a newer run may be current by now, and that one must not be cleared. Comparing
  // the IDs leaves it alone.
  if (currentRun_ && currentRun_->id == state->id) currentRun_.reset();
}

Task<> WebChatImporter::runAndSignal(std::shared_ptr<RunState> state, int64_t target, std::string accountID,
                                     uint64_t generation) {
  auto one = run(target, std::move(accountID), generation);
  co_await one;
  // Set before the waiters are taken, so a coroutine that awaits this state from now on passes
  // straight through. It is also set for a run that went stale, whose waiters still have to
  // return.
  state->done = true;
  // Waiters go on in a later turn, after this task has ended.
  auto waiters = std::move(state->waiters);
  state->waiters.clear();
  for (auto& w : waiters) platform::mainloop::MainExecutor::Default().Post([w] { w(); });
}

// False both when nobody is signed in and when a different account is.
bool WebChatImporter::accountStill(const std::string& accountID) const {
  auto now = options_.accountID ? options_.accountID() : std::nullopt;
  return now && *now == accountID;
}

Task<> WebChatImporter::run(int64_t target, std::string accountID, uint64_t generation) {
  writeLog(target >= 1 ? "WebChatImporter:starting, reading " + std::to_string(target) : "WebChatImporter:starting");
  started_ = env_.now();
  isLoadingMore_ = target > 0;
  setStage(Stage::of(Stage::Kind::startingWebApp));

  auto start = options_.page->start(false);
  bool started = co_await start;
  if (stale(generation)) co_return;
  if (!started) {
    finish(kNotStarted, true);
    co_return;
  }
  setStage(Stage::of(Stage::Kind::waitingForPage));

  auto use = options_.page->withExclusiveAccess<bool>(true, [this, target, accountID, generation] {
    return readWithPage(target, accountID, generation);
  });
  auto used = co_await use;
  if (stale(generation)) co_return;
  // Only a failure to get or keep the page is filed here. The outcomes readWithPage reaches itself
  // have called finish already, and its bool is not looked at.
  if (!used) finish(used.error().Text(), true);
}

Task<Result<bool>> WebChatImporter::readWithPage(int64_t target, std::string accountID, uint64_t generation) {
  if (stale(generation)) co_return false;
  setStage(Stage::reading(0));
  // Dropping the poller cancels it, a page call under way included.
  std::optional<Task<>> poller;
  poller.emplace(pollProgress(generation));
  auto stopPoller = [&] { poller.reset(); };

  // Replaced by the first attempt; the loop runs at least once.
  Result<ListResult> list = platform::Fail("the chat list was not read");
  // A failed page call and an answer that does not decode both use up an attempt. When the last
  // one fails too, its error is the one reported.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      platform::mainloop::Sleep pause{env_, std::chrono::duration_cast<platform::mainloop::Env::Duration>(kRetryWait)};
      co_await pause;
      if (stale(generation)) co_return false;
    }
    auto script = ChatListScript(target, options_.timing);
    auto evaluation = options_.page->evaluateJSON(script.source, script.arguments, script.world);
    auto text = co_await evaluation;
    if (stale(generation)) co_return false;
    list = text ? DecodeListResult(*text) : Result<ListResult>(platform::Fail(text.error()));
    if (list) break;
  }
  // Must come before the stages below, or a late progress answer would set the status back to
  // reading.
  stopPoller();
  if (!list) {
    writeLog("WebChatImporter:" + DiagnosticDescription(list.error()));
    finish(list.error().Text(), true);
    co_return true;
  }

  auto rows = std::move(list->rows);
  writeLog("WebChatImporter:found " + std::to_string(rows.size()) + " encrypted chats in web list (" +
           std::to_string(list->total) + " chats)");
  // Asking for 31 and getting 30 means there are no more to load. A run with target 0 sets this
  // back to false, which lets loadMore work again.
  reachedEnd_ = target > 0 && list->total < target;
  if (list->total > 0) {
    // The first read since launch or stop() is taken as it is; later ones can only raise the
    // count, so 20 followed by 8 stays 20. A total of 0 changes nothing.
    setListedChats(hasReadSinceLaunch_ ? std::max(listedChats_, list->total) : list->total);
    hasReadSinceLaunch_ = true;
  }
  // A change of account does not by itself raise the generation, so the ID is compared before the
  // rows go to the core. Otherwise one account's chats could be imported for another.
  if (!accountStill(accountID)) {
    finish(kLoggedOut, true);
    co_return true;
  }
  if (rows.empty()) {
    finish(kNoEncrypted, false);
    co_return true;
  }

  std::optional<ImportResult> answer;
  auto first = send(rows, generation, answer);
  bool sent = co_await first;
  // When send gives false, the run was either finished there or forgotten, so nothing is left to
  // do.
  if (!sent) co_return true;
  if (answer->unresolved.empty()) {
    writeLog("WebChatImporter:imported " + std::to_string(answer->imported) + ", unresolved 0");
    finish(ReadSummary(rows.size()), false);
    co_return true;
  }

  // Unknown peers: open up to ten of the chats and read the member from each one's header.
  auto unresolved = answer->unresolved;
  // Chats beyond the limit are sent again without a user ID. With twelve unresolved, ten are
  // opened and two stay as they were.
  size_t n = std::min(unresolved.size(), kMaxLookups);
  for (size_t i = 0; i < n; ++i) {
    // The count shown is of look-ups already behind, so seven chats go from 0 of 7 to 6 of 7. A
    // skipped ID still takes its step.
    setStage(Stage::matching(int64_t(i), int64_t(n)));
    const std::string& webID = unresolved[i];
    if (!IsWebID(webID)) continue;
    auto script = ChatMemberScript(webID, options_.timing);
    auto evaluation = options_.page->evaluate<std::string>(script.source, script.arguments, script.world);
    auto member = co_await evaluation;
    if (stale(generation)) co_return false;
    if (!member || !IsWebID(*member)) continue;  // empty, failed, or not a user ID
    auto row = std::ranges::find_if(rows, [&](const Row& r) { return r.webID == webID; });
    if (row != rows.end()) row->userID = *member;
  }
  auto leave = ChatLeaveScript();
  auto leaving = options_.page->evaluateJSON(leave.source, leave.arguments, leave.world);
  auto left = co_await leaving;
  platform::IgnoreError(std::move(left), "leaving the chat is a courtesy to the page");
  if (stale(generation)) co_return false;
  if (!accountStill(accountID)) {
    finish(kLoggedOut, true);
    co_return true;
  }
  // Sends all the rows again, not just those that were looked up. This answer replaces the first,
  // so the log line below gives its numbers alone.
  auto second = send(rows, generation, answer);
  bool resent = co_await second;
  if (!resent) co_return true;
  writeLog("WebChatImporter:imported " + std::to_string(answer->imported) + ", unresolved " +
           std::to_string(answer->unresolved.size()));
  finish(ReadSummary(rows.size()), false);
  co_return true;
}

// Fills result only when it returns true. The reference must stay valid across the wait, which
// holds as the caller keeps the variable in its own frame while it awaits this.
Task<bool> WebChatImporter::send(std::vector<Row> rows, uint64_t generation, std::optional<ImportResult>& result) {
  setStage(Stage::of(Stage::Kind::saving));
  auto call = bridge::Call(*options_.core, kImportThreads, Params{std::move(rows)});
  auto answer = co_await call;
  if (stale(generation)) co_return false;
  if (!answer) {
    writeLog("WebChatImporter:" + DiagnosticDescription(answer.error()));
    finish(answer.error().Text(), true);
    co_return false;
  }
  result = std::move(*answer);
  co_return true;
}

Task<> WebChatImporter::pollProgress(uint64_t generation) {
  // The loop has no end of its own: it stops when the run goes stale or when readWithPage drops
  // the task. Sleeping first puts the first question half a second after the read began.
  for (;;) {
    platform::mainloop::Sleep pause{env_, std::chrono::duration_cast<platform::mainloop::Env::Duration>(kPollInterval)};
    co_await pause;
    if (stale(generation)) co_return;
    auto script = ChatListProgressScript();
    auto evaluation = options_.page->evaluate<int64_t>(script.source, script.arguments, script.world);
    auto found = co_await evaluation;
    if (stale(generation)) co_return;
    // A failed or negative answer leaves the last count on show.
    if (found && *found >= 0) setStage(Stage::reading(*found));
  }
}

void WebChatImporter::finish(const std::string& summary, bool failed) {
  // Without a stage there is no open run to record, so a second call for the same run files
  // nothing.
  if (!stage_) return;
  // Newest first, so cutting the list at its end drops the oldest record.
  log_.insert(log_.begin(), Record{started_, env_.now(), failed, summary});
  if (log_.size() > kMaxRecords) log_.resize(kMaxRecords);
  stage_.reset();
  activityChanged.Publish();
}

std::vector<ActivityItem> WebChatImporter::activityItems() const {
  std::vector<ActivityItem> items;
  if (stage_) {
    ActivityItem running;
    running.section = ActivityItem::Section::now;
    running.kind = ActivityItem::Kind::running;
    running.title = isLoadingMore_ ? "More chats" : "Encrypted chats";
    running.status = stage_->statusText();
    // The check on total keeps the division from being by zero. Three of seven gives about 0.43;
    // the other stages carry no progress.
    if (stage_->kind == Stage::Kind::matching && stage_->total >= 1) {
      running.progress = double(stage_->done) / double(stage_->total);
    }
    running.date = started_;
    running.name = "Chat List";
    items.push_back(std::move(running));
  }
  for (const auto& r : log_) {
    ActivityItem done;
    done.section = ActivityItem::Section::done;
    done.kind = r.failed ? ActivityItem::Kind::failed : ActivityItem::Kind::done;
    // A record does not keep whether its run was loading more, so finished rows share one title.
    done.title = "Encrypted chats";
    done.status = r.summary;
    done.date = r.ended;
    done.duration = std::chrono::duration<double>(r.ended - r.started).count();
    done.name = "Chat List";
    items.push_back(std::move(done));
  }
  return items;
}

}  // namespace app::web
