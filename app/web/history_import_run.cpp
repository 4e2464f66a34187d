/*
 * Reads one chat's history off the web page and hands it to the core. run() asks the core for the
 * chat's web id and path, starts the page, and reads it through readPage under exclusive access;
 * the messages then go to the core in requests cut by size, and finish() settles coverage and
 * outcome. While the script runs, watchProgress polls it, and the two sides share a Watch whose
 * last change tells a slow script from a stuck one. Cutting and encoding run on a worker that
 * borrows the messages meanwhile.
 */
#include "app/web/history_import_run.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>

#include "app/bridge/core_bridge.h"
#include "app/model/requests.h"
#include "app/web/history_run_rules.h"
#include "app/web/web_chat_importer.h"
#include "app/web/web_scripts.h"
#include "platform/base/context.h"
#include "platform/json/json.h"
#include "platform/json/quoted.h"

namespace app::web {

using platform::Result;
using Importer = WebHistoryImporter;
using Mode = Importer::Mode;
using Kind = Importer::Record::Result;
using Stage = Importer::Stage;

namespace {

constexpr char kRunNotListed[] = "The chat isn't on Zedadorad web's chat list yet.";
constexpr char kRunNotStarted[] = "Zedadorad web couldn't be started.";
constexpr char kRunLoggedOut[] = "Logged out while the chat was read.";
constexpr char kRunStopped[] = "Stopped: the chat was closed.";
constexpr char kRunNoMessages[] = "Zedadorad web shows no messages in this chat.";
constexpr char kRunPrefix[] = "WebHistoryImporter: ";

std::string RunNumber(int64_t n) { return std::to_string(n); }

std::string RunModeText(Mode mode) { return mode == Mode::latest ? "latest" : "earlier"; }

std::string RunJSONList(const std::vector<std::string>& texts) {
  auto json = model::Encode(texts);
  return json ? *json : "[]";
}

}  // namespace

// Builds the call from the run's values. The coverage bounds travel as text, the batch and the
// timings as they are. run() passes 0 and -1 for a chat without coverage, a range whose end lies
// before its start and so holds no time.
ScriptCall ImportScript(const std::string& threadID, Mode mode, int64_t batch, int64_t coverageFrom,
                        int64_t coverageTo, const HistoryScriptSettings& settings, const HistoryScriptTiming& t) {
  ScriptArguments arguments = {
      {"mode", RunModeText(mode)},
      {"batch", batch},
      {"covFrom", std::to_string(coverageFrom)},
      {"covTo", std::to_string(coverageTo)},
      {"prefix", threadID + "@"},
      {"mapHosts", RunJSONList(settings.mapLinkPatterns)},
      {"placeMap", settings.placeMapAddress},
      {"findTries", t.findTries},
      {"findInterval", t.findInterval},
      {"foundWait", t.foundWait},
      {"maxRounds", t.maxRounds},
      {"newsWait", t.newsWait},
      {"newsInterval", t.newsInterval},
      {"renderWait", t.renderWait},
      {"quietRounds", t.quietRounds},
      {"maxSteps", t.maxSteps},
      {"settleStart", t.settleStart},
      {"settleStep", t.settleStep},
      {"settleEnd", t.settleEnd},
      {"settleFirst", t.settleFirst},
      {"settleInterval", t.settleInterval},
  };
  return {"", std::string(BuiltInScript("history_import")), std::move(arguments), ScriptWorld::isolated};
}

std::string ImportSummary(Mode mode, const std::vector<Importer::Message>& messages, bool shownStart, bool overlap,
                          bool reachedStart, int64_t imported, bool hasCoverage) {
  const auto k = static_cast<int64_t>(messages.size());
  const std::string s = k != 1 ? "s" : "";
  std::string summary;
  if (k == 0) {
    summary = mode == Mode::earlier ? "No older messages." : "Up to date, nothing new.";
  } else if (mode == Mode::latest && overlap && hasCoverage) {
    // Three messages of which two were new give "Up to date: read 3 newer messages (2 new).";
    // without overlap or earlier coverage the same run gives "Read 3 messages (2 new)."
    summary = "Up to date: read " + RunNumber(k) + " newer message" + s + " (" + RunNumber(imported) + " new).";
  } else {
    summary = "Read " + RunNumber(k) + " message" + s + " (" + RunNumber(imported) + " new).";
  }
  bool content = std::ranges::any_of(
      messages, [](const Importer::Message& m) { return !m.text.empty() || !m.images.empty() || !m.links.empty(); });
  if (k > 0 && !content) summary = "Only Zedadorad's \u201cend-to-end encrypted\u201d notice, no messages to import.";
  // reachedStart is the checked answer from startReached, shownStart only the page's claim, so the
  // second sentence appears when the page shows a start that the core's older message contradicts.
  if (reachedStart) {
    summary += " Reached the start of the chat.";
  } else if (shownStart) {
    summary += " Zedadorad web stopped loading older messages; scroll to the top to try again.";
  }
  return summary;
}

namespace {

// The length of a message's JSON text, without writing its pictures' data:
// the message is written without it, and the data's quoted lengths are added.
size_t EncodedSize(const Importer::Message& m) {
  // The empty data in shape is already written with its two quotes, so they are taken off here:
  // four plain characters have a quoted length of 6 and add 4.
  auto dataLength = [](const std::string& data) { return platform::json::QuotedLength(data) - 2; };
  // Each field besides the picture data has to be copied into shape. One left out would make the
  // size too small, and ImportBatches would let requests grow past their limit.
  Importer::Message shape;
  shape.domID = m.domID;
  shape.fromMe = m.fromMe;
  shape.text = m.text;
  shape.reactions = m.reactions;
  size_t data = 0;
  for (const auto& image : m.images) {
    shape.images.push_back({{}, image.mimeType, image.width, image.height});
    data += dataLength(image.data);
  }
  for (const auto& link : m.links) {
    Importer::Link l{link.url, link.title, link.description, std::nullopt};
    if (link.image) {
      l.image = Importer::Image{{}, link.image->mimeType, link.image->width, link.image->height};
      data += dataLength(link.image->data);
    }
    shape.links.push_back(std::move(l));
  }
  auto json = model::Encode(shape);
  return (json ? json->size() : 0) + data;
}

// Lets go of the strings of a value of a parsed text that is read no more.
void ReleaseStrings(const platform::json::Node* n) {
  using platform::json::Kind;
  // Only string values are emptied. Keys, node kinds and list lengths stay, so the record can
  // still be walked and read by the same rules afterwards.
  switch (platform::json::KindOf(n)) {
    case Kind::kString: {
      // The parsed text's nodes are not const objects; its owner may empty
      // them. Swapped out, the string's buffer goes (an assignment keeps it).
      std::string gone;
      gone.swap(const_cast<std::string&>(platform::json::GetString(n)));
      break;
    }
    case Kind::kArray:
      for (size_t i = 0; i < platform::json::ArraySize(n); ++i) ReleaseStrings(platform::json::ArrayAt(n, i));
      break;
    case Kind::kObject:
      for (size_t i = 0; i < platform::json::ObjectSize(n); ++i) ReleaseStrings(platform::json::ObjectAt(n, i).second);
      break;
    default:
      break;
  }
}

// Neighbours the core may count as one run of the page's notices for an
// unrestored stretch (picture-less, one text): a request boundary between
// them would hide the run from the core, which sees one request at a time.
bool SameNotice(const Importer::Message& a, const Importer::Message& b) {
  return a.images.empty() && b.images.empty() && !a.text.empty() && a.text == b.text;
}

}  // namespace

platform::Result<Importer::Result> DecodeImportResult(std::string text) {
  using platform::json::Kind;
  auto doc = platform::json::Document::ParseOwned(std::move(text));
  if (!doc) return platform::Fail(doc.error());
  const platform::json::Node* root = doc->Root();
  // The messages first, one at a time, each let go of once read. A failure
  // is left to the whole reading below, which names it.
  std::vector<Importer::Message> messages;
  if (platform::json::KindOf(root) == Kind::kObject) {
    for (size_t m = 0; m < platform::json::ObjectSize(root); ++m) {
      auto [key, value] = platform::json::ObjectAt(root, m);
      if (key != "messages" || platform::json::KindOf(value) != Kind::kArray) continue;
      std::vector<Importer::Message> read(platform::json::ArraySize(value));
      bool ok = true;
      for (size_t i = 0; ok && i < read.size(); ++i) {
        const platform::json::Node* e = platform::json::ArrayAt(value, i);
        ok = model::ReadValue(e, read[i]).has_value();
        if (ok) ReleaseStrings(e);
      }
      if (ok) messages = std::move(read);
    }
  }
  // The whole record by the model's rules; the messages read again are
  // without their strings by now, and the ones read above take their place.
  if (platform::json::KindOf(root) == Kind::kNull) return platform::Fail(model::detail::ReadError("value null"));
  Importer::Result out;
  if (auto st = model::ReadValue(root, out); !st) return platform::Fail(st.error());
  out.messages = std::move(messages);
  return out;
}

std::vector<std::pair<size_t, size_t>> ImportBatches(const std::vector<Importer::Message>& messages,
                                                     const std::string& threadID, size_t limit) {
  model::WebImportMessagesParams empty{threadID, {}};
  auto frame = model::Encode(empty);
  const size_t base = frame ? frame->size() : 0;
  std::vector<size_t> sizes;
  sizes.reserve(messages.size());
  for (const auto& m : messages) sizes.push_back(EncodedSize(m));

  std::vector<std::pair<size_t, size_t>> batches;
  // Ranges are half open and filled greedily. With a base of 50, messages of 30 and a limit of
  // 120, the sizes grow to 80 and 111; the third would make 142, so the first request is [0, 2).
  size_t begin = 0;
  size_t size = base;  // of messages [begin, i)
  auto with = [&](size_t i) { return sizes[i] + (i > begin ? 1 : 0); };  // with the comma before it
  for (size_t i = 0; i < messages.size(); ++i) {
    // The i > begin test lets a single message larger than the limit go out alone instead of
    // cutting an empty range before it.
    if (i > begin && size + with(i) > limit) {
      // Cut before i, or before the run of notices i belongs to when the run
      // does not fill the request from its start.
      size_t cut = i;
      while (cut > begin && SameNotice(messages[cut - 1], messages[cut])) --cut;
      // For an ordinary message followed by three equal notices, a cut at the third notice (i = 3)
      // moves back to 1, so the notices start the next request together. If the run began the
      // request, moving back would leave nothing to send, so the cut stays at i.
      if (cut == begin) cut = i;
      batches.emplace_back(begin, cut);
      begin = cut;
      // Counts again the messages carried over from the cut. begin must already hold the cut,
      // since with() leaves out the comma of the message at begin.
      size = base;
      for (size_t j = cut; j < i; ++j) size += with(j);
      if (i > begin && size + with(i) > limit) {  // a run longer than a request holds
        batches.emplace_back(begin, i);
        begin = i;
        size = base;
      }
    }
    size += with(i);
  }
  // Added without a test, so an empty list still gives one range, (0, 0), and run() sends one
  // request without messages.
  batches.emplace_back(begin, messages.size());
  return batches;
}

Task<Result<std::vector<ImportBatch>>> ImportBatchesOn(images::JobQueue& worker, std::vector<Importer::Message>& messages,
                                                       std::string threadID, size_t limit) {
  using Cut = std::pair<std::vector<Importer::Message>, std::vector<ImportBatch>>;
  // The job owns the messages while it runs, and the caller's vector is empty until they return.
  // The caller keeps that vector alive across the wait, as it is held by reference.
  images::OnJobQueue<std::optional<Cut>> job{
      &worker, [messages = std::move(messages), threadID = std::move(threadID), limit]() mutable {
        auto batches = ImportBatches(messages, threadID, limit);
        return std::optional<Cut>(Cut{std::move(messages), std::move(batches)});
      }};
  auto cut = co_await job;
  if (!cut) co_return platform::Fail(platform::ErrCanceled);
  messages = std::move(cut->first);
  co_return std::move(cut->second);
}

Task<Result<std::string>> EncodeImportRequest(images::JobQueue& worker, std::string threadID,
                                              std::vector<Importer::Message>& messages, ImportBatch batch) {
  const auto first = static_cast<std::ptrdiff_t>(batch.first), last = static_cast<std::ptrdiff_t>(batch.second);
  model::WebImportMessagesParams params{std::move(threadID), {}};
  // Only this batch's messages move out. Their emptied places stay in the vector, so the positions
  // in the other batches remain valid.
  params.messages.assign(std::make_move_iterator(messages.begin() + first),
                         std::make_move_iterator(messages.begin() + last));
  using Written = std::pair<model::WebImportMessagesParams, Result<std::string>>;
  images::OnJobQueue<std::optional<Written>> job{&worker, [params = std::move(params)]() mutable {
                                                   auto json = model::Encode(params);
                                                   return std::optional<Written>(Written{std::move(params), std::move(json)});
                                                 }};
  auto written = co_await job;
  if (!written) co_return platform::Fail(platform::ErrCanceled);
  // The messages go back to where they came from, batch (2, 5) to places 2, 3 and 4, also when the
  // encoding failed: finish() still needs their ids and contents.
  std::ranges::move(written->first.messages, messages.begin() + first);
  co_return std::move(written->second);
}

void ApplyProgress(Importer& importer, const Importer::Progress& p, Mode mode, bool hasCoverage) {
  if (!p.phase) return;
  if (*p.phase == "back") {
    importer.setStage(Stage::scrollingBack(mode, hasCoverage, p.fresh.value_or(0), p.older.value_or(0),
                                           p.skipped.value_or(0)));
  } else if (*p.phase == "forward") {
    importer.setStage(Stage::rendering(p.fraction.value_or(0), p.fresh.value_or(0)));
  } else if (*p.phase == "pictures") {
    importer.setStage(Stage::pictures(p.done.value_or(0), p.total.value_or(0)));
  }
}

// What the run and its progress watcher share while the script runs.
struct WebHistoryRun::Watch {
  std::optional<Importer::Progress> last;
  std::chrono::system_clock::time_point changed;
  // Read by the watcher after each wait, before it touches the importer again.
  bool cancelled = false;
};

WebHistoryRun::WebHistoryRun(platform::mainloop::Env& env, Options options)
    : env_(env), options_(std::move(options)) {}

WebHistoryRun::~WebHistoryRun() { tasks_.CancelAll(); }

bool WebHistoryRun::progressStalled(std::chrono::system_clock::time_point since) const {
  return env_.now() - since > kStallLimit;
}

void WebHistoryRun::writeLog(const std::string& line) {
  if (options_.log) {
    options_.log(line);
  } else {
    options_.core->log(line);
  }
}

Importer::Outcome WebHistoryRun::failWith(const std::string& threadID, const platform::Error& error) {
  std::string line = kRunPrefix + threadID + ": " + DiagnosticDescription(error);
  writeLog(line);
  if (options_.print) {
    options_.print(line);
  } else {
    std::cout << line << std::endl;
  }
  return {Kind::failed, error.Text()};
}

Task<Importer::Outcome> WebHistoryRun::run(Importer& importer, Importer::Job job) {
  const std::string id = job.threadID;
  // Taken before the first wait and compared after the page was read, so messages read across a
  // change of account are not sent on. Without an accountID callback both are empty and the check
  // passes.
  const auto account = options_.accountID ? options_.accountID() : std::nullopt;

  auto askWebID = bridge::Call(*options_.core, model::requests::kWebThreadWebID, model::ThreadParams{id});
  auto webID = co_await askWebID;
  if (!webID) co_return failWith(id, webID.error());
  auto askPath = bridge::Call(*options_.core, model::requests::kWebThreadPath, model::ThreadParams{id});
  auto path = co_await askPath;
  if (!path) co_return failWith(id, path.error());
  if (webID->webID.empty() || path->path.empty()) {
    writeLog(kRunPrefix + std::string("no web chat known for ") + id);
    co_return Outcome{Kind::needsRestore, kRunNotListed};
  }

  importer.setStage(Stage::of(Stage::Kind::startingWebApp));
  auto start = options_.page->start(false);
  bool started = co_await start;
  if (!started) co_return Outcome{Kind::failed, kRunNotStarted};

  // Looked up only now, and the iterator is used up before the next wait, since the saved coverage
  // could change while this is suspended. Later steps get the plain hasCoverage.
  const auto known = importer.saved().coverage.find(id);
  const bool hasCoverage = known != importer.saved().coverage.end();
  writeLog(kRunPrefix + id + " \u2192 web chat " + webID->webID + ", reading " + RunModeText(job.mode));
  importer.setStage(Stage::of(Stage::Kind::waitingForPage));
  auto script = ImportScript(id, job.mode, job.opened ? kOpenedBatch : kBackgroundBatch,
                             hasCoverage ? known->second.oldest : 0, hasCoverage ? known->second.newest : -1,
                             options_.settings, options_.timing);

  // Exclusive access covers the reading alone and ends before any message is sent to the core.
  // job, path and script are copied into the callback; importer is a reference and must outlive
  // the run.
  auto use = options_.page->withExclusiveAccess<ScriptResult>(
      true, [this, &importer, job, target = path->path, script, hasCoverage]() -> Task<Result<ScriptResult>> {
        return readPage(importer, job, target, script, hasCoverage);
      });
  auto used = co_await use;
  if (!used) co_return failWith(id, used.error());
  ScriptResult result = std::move(*used);
  // An error reported by the script itself doesn't end the run here: whatever messages came with
  // it are still sent, and finish() turns the error into the outcome.
  if (result.error) writeLog(kRunPrefix + id + ": " + *result.error);

  const auto accountNow = options_.accountID ? options_.accountID() : std::nullopt;
  if (accountNow != account) co_return Outcome{Kind::failed, kRunLoggedOut};
  // The last look at a stop: run() doesn't ask again once saving has begun.
  if (importer.currentStopped()) co_return Outcome{Kind::failed, kRunStopped};

  // The messages go in page order, in requests of bounded size, each cut
  // and written on the worker: the main thread only hands the texts over.
  const auto n = static_cast<int64_t>(result.messages.size());
  importer.setStage(Stage::saving(n));
  auto cutting = ImportBatchesOn(worker_, result.messages, id, options_.requestLimit);
  auto batches = co_await cutting;
  if (!batches) co_return failWith(id, batches.error());
  int64_t imported = 0;
  int64_t unrestored = 0;
  // One request at a time, in page order. A failure ends the run with the earlier requests already
  // answered by the core, but this run then records no coverage, so a later one doesn't take the
  // chat as read up to here.
  for (const ImportBatch& batch : *batches) {
    auto encoding = EncodeImportRequest(worker_, id, result.messages, batch);
    auto params = co_await encoding;
    auto send = options_.core->sendJSON(std::string(model::requests::kWebImportMessages.method), std::move(params));
    auto response = co_await send;
    if (!response) co_return failWith(id, response.error());
    auto counts = bridge::DecodeResult<model::MessageImportResult>(*response);
    if (!counts) co_return failWith(id, counts.error());
    imported += counts->imported;
    unrestored += counts->unrestored;
  }
  writeLog(kRunPrefix + id + ": collected " + RunNumber(n) + ", imported " + RunNumber(imported) + ", not restored " +
           RunNumber(unrestored));

  if (result.reacted && !result.reacted->empty()) {
    auto send = bridge::Call(*options_.core, model::requests::kWebImportReactions,
                             model::WebImportReactionsParams{id, *result.reacted});
    auto sent = co_await send;
    if (!sent) co_return failWith(id, sent.error());
  }

  auto finishing = finish(importer, job, result, imported, unrestored, hasCoverage);
  auto outcome = co_await finishing;
  if (!outcome) co_return failWith(id, outcome.error());
  co_return *outcome;
}

Task<Result<Importer::Result>> WebHistoryRun::readPage(Importer& importer, Importer::Job job, std::string path,
                                                       ScriptCall script, bool hasCoverage) {
  // The wait for exclusive access may have been long, so a stop is checked for before the page is
  // moved to another chat.
  if (importer.currentStopped()) co_return platform::Fail(platform::ErrCanceled);
  importer.setStage(Stage::of(Stage::Kind::openingChat));
  auto go = options_.page->navigate(path, true);
  co_await go;

  importer.setStage(Stage::of(Stage::Kind::finding));
  auto watch = std::make_shared<Watch>();
  // Set before the evaluation starts: a default time point is the clock's epoch, and
  // progressStalled would give up at its first check.
  watch->changed = env_.now();
  std::optional<Task<>> watcher;
  watcher.emplace(watchProgress(importer, watch, job.mode, hasCoverage));
  // The flag comes first, so a watcher resumed late still finds it and leaves the importer alone.
  auto stopWatcher = [&] {
    watch->cancelled = true;
    watcher.reset();
  };

  // Gives up once no report has changed for longer than kStallLimit, however long the script has
  // run in all; a slow script that keeps reporting new counts goes on.
  auto evaluation = EvaluateGivingUp<ScriptResult>(
      *options_.page, env_, tasks_, worker_, std::move(script.source), std::move(script.arguments),
      [this, watch] { return progressStalled(watch->changed); }, bridge::MakeCoreError(kStoppedAnswering),
      DecodeImportResult);
  auto result = co_await evaluation;
  if (result) {
    stopWatcher();
    co_return result;
  }
  // The page is reloaded while exclusive access is still held, so the next user of the page
  // doesn't meet a script left running. The first error is what gets returned, whatever the reload
  // does.
  writeLog(kRunPrefix + job.threadID + ": " + result.error().Text() + "; reloading the page");
  auto reload = options_.page->reloadPage();
  co_await reload;
  stopWatcher();
  co_return platform::Fail(result.error());
}

Task<> WebHistoryRun::watchProgress(Importer& importer, std::shared_ptr<Watch> watch, Mode mode, bool hasCoverage) {
  for (;;) {
    platform::mainloop::Sleep pause{env_, kPollInterval};
    co_await pause;
    if (watch->cancelled) co_return;
    auto poll = options_.page->evaluate<Importer::Progress>(kImportProgressScript, {}, ScriptWorld::isolated);
    auto record = co_await poll;
    if (watch->cancelled) co_return;
    // A failed poll leaves changed alone, so a page that no longer answers runs into the stall
    // limit.
    if (!record) continue;
    if (!watch->last || *watch->last != *record) {
      watch->last = *record;
      watch->changed = env_.now();
    }
    ApplyProgress(importer, *record, mode, hasCoverage);
  }
}

Task<Result<bool>> WebHistoryRun::startReached(Importer& importer, const std::string& threadID,
                                               const std::vector<Importer::Message>& messages) {
  auto ask = bridge::Call(*options_.core, model::requests::kWebOldestEncrypted, model::ThreadParams{threadID});
  auto oldest = co_await ask;
  if (!oldest) co_return platform::Fail(oldest.error());
  const int64_t core = oldest->timestamp;
  if (core <= 0) co_return true;
  std::optional<int64_t> sent;
  for (const auto& m : messages) {
    if (auto t = MessageTime(m.domID)) sent = sent ? std::min(*sent, *t) : *t;
  }
  std::optional<int64_t> covered;
  if (auto known = importer.saved().coverage.find(threadID); known != importer.saved().coverage.end()) {
    covered = known->second.oldest;
  }
  // Stays at the maximum when neither the messages nor the coverage give a time, so a core time
  // from any real date counts as older and the answer is no.
  int64_t b = std::numeric_limits<int64_t>::max();
  if (sent && covered) {
    b = std::min(*sent, *covered);
  } else if (sent) {
    b = *sent;
  } else if (covered) {
    b = *covered;
  }
  // With messages back to 5000 and coverage back to 3000, b is 3000; a core time of 1000 then
  // means a stall if kStartSlack is below 2000. A gap of exactly the slack still counts as the
  // start.
  if (core < b - kStartSlack) {
    writeLog(kRunPrefix + threadID + ": loading stalled, not the chat's start");
    co_return false;
  }
  co_return true;
}

Task<Result<Importer::Outcome>> WebHistoryRun::finish(Importer& importer, const Importer::Job& job,
                                                      const ScriptResult& result, int64_t imported, int64_t unrestored,
                                                      bool hasCoverage) {
  const std::string& id = job.threadID;
  const auto now = env_.now();
  // This and the next return come before RecordCoverage, so a stretch the page could not show in
  // full isn't marked as covered.
  if (result.error) co_return Outcome{RestoreOutcome(importer, id, now), kRunNoMessages};
  const auto n = static_cast<int64_t>(result.messages.size());
  if (unrestored >= 1) {
    std::string summary = RunNumber(unrestored) + " message" + (unrestored == 1 ? " isn't" : "s aren't") +
                          " restored on Zedadorad web yet.";
    // Three unrestored out of ten give retrying, since the rest did arrive; ten out of ten leave
    // the choice to RestoreOutcome.
    co_return Outcome{unrestored < n ? Kind::retrying : RestoreOutcome(importer, id, now), summary};
  }

  const bool shownStart = result.reachedStart.value_or(false);
  const bool overlap = result.overlap.value_or(false);
  bool reached = false;
  if (shownStart) {
    auto check = startReached(importer, id, result.messages);
    auto answer = co_await check;
    if (!answer) co_return platform::Fail(answer.error());
    reached = *answer;
  }
  std::vector<std::string> ids;
  ids.reserve(result.messages.size());
  for (const auto& m : result.messages) ids.push_back(m.domID);
  RecordCoverage(importer, id, job.mode, ids, overlap, reached);
  std::string summary = ImportSummary(job.mode, result.messages, shownStart, overlap, reached, imported, hasCoverage);

  if (job.mode == Mode::earlier) co_return Outcome{Kind::done, summary};
  auto restored = importer.lastRestoreDate();
  // Only a latest run that brought something new soon after a restore goes on to the comparison
  // below; with no known restore date it is done.
  if (!restored || now - *restored >= Importer::kRecentRestore || imported < 1) co_return Outcome{Kind::done, summary};
  // Shortly after a restore the page may still be loading history: read
  // again until two runs see the same oldest message.
  std::optional<int64_t> smallest;
  for (const auto& m : result.messages) {
    if (auto t = MessageTime(m.domID)) smallest = smallest ? std::min(*smallest, *t) : *t;
  }
  // Kept in the importer so that it lasts from one run to the next. A first run reaching back to
  // 5000 stores that and retries; a second one with 5000 is done, while one with 4000 stores 4000
  // and retries again.
  auto& oldest = importer.mutableOldest();
  if (!smallest) {
    oldest.erase(id);
    co_return Outcome{Kind::retrying, summary};
  }
  if (auto seen = oldest.find(id); seen != oldest.end() && seen->second == *smallest) {
    co_return Outcome{Kind::done, summary};
  }
  oldest[id] = *smallest;
  co_return Outcome{Kind::retrying, summary};
}

}  // namespace app::web
