// The reading of one chat's history over a fake page (the script's answer,
// the progress polls), the scripted core (the five requests) and a fake
// environment: how a run starts, its outcomes and summaries, the start
// check, the give-up on a page that stops moving, the watcher, sign-out and
// stop, and the size-capped import requests.
#include "app/web/history_import_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/web/history_run_rules.h"
#include "app/web/import_test_support.h"
#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"

namespace app::web {
namespace history_import_run_test {

using namespace std::chrono_literals;
using testkit::RunUntil;
using Importer = WebHistoryImporter;
using Mode = Importer::Mode;
using Kind = Importer::Record::Result;
using Message = Importer::Message;

// IDAt shifts a time left by 22 bits, so this one becomes about 7.34e18, which fits in 64 bits. A
// test time must stay below 2^42 ms, about 4.39e12, or its top bits are lost in the ID.
constexpr int64_t kBase = 1'750'000'000'000;  // a message time (Unix ms)

// A page message ID carrying `ms`.
std::string IDAt(int64_t ms) { return "mid." + std::to_string((static_cast<uint64_t>(ms) << 22) + 7); }

// The default text is the same for each call, and ImportBatches tries to keep neighbours with one
// text and no pictures together. A test that needs a cut between two of these must give them
// different texts.
Message Text(int64_t ms, std::string text = "hi") {
  Message m;
  m.domID = IDAt(ms);
  m.text = std::move(text);
  return m;
}

// `bytes` is the length of the base64 text as it stands in the JSON, not of the decoded picture.
// The letter A needs no escaping, so a request grows by just that many bytes plus the fields
// around it. The message text stays empty.
Message Picture(int64_t ms, size_t bytes) {
  Message m;
  m.domID = IDAt(ms);
  m.images.push_back({std::string(bytes, 'A'), "image/jpeg", 10, 10});
  return m;
}

// The answer is encoded with the app's own model, so it has the shape the run decodes. Error and
// stopped are left unset here; tests that need them write the JSON by hand.
std::string ResultJSON(const std::vector<Message>& messages, bool reachedStart = false, bool overlap = false,
                       std::vector<Importer::Reacted> reacted = {}) {
  Importer::Result r;
  r.messages = messages;
  r.reachedStart = reachedStart;
  r.overlap = overlap;
  r.reacted = std::move(reacted);
  return *model::Encode(r);
}

// The core's answer to one import request. The run adds up the counts of its requests, so a chat
// sent in three requests with Counts(2, 0) for each reports 6 new messages.
std::string Counts(int64_t imported, int64_t unrestored) {
  return R"({"imported":)" + std::to_string(imported) + R"(,"unrestored":)" + std::to_string(unrestored) + "}";
}

// Files each outcome of the real run as the worker gets it.
struct RecordingRun : Importer::HistoryRun {
  // Not owned. Make sets it again after each new run is built, because the run it pointed to
  // before is destroyed there.
  WebHistoryRun* inner = nullptr;
  std::vector<Importer::Outcome> outcomes;
  Task<Importer::Outcome> run(Importer& importer, Importer::Job job) override {
    auto one = inner->run(importer, std::move(job));
    auto outcome = co_await one;
    // The outcome is copied before it goes back to the importer, so a test that starts a job
    // through chatOpened can still see how the run ended.
    outcomes.push_back(outcome);
    co_return outcome;
  }
};

// Holds the fake page, the scripted core and the fake clock around a real run and importer. The
// handlers read the answer fields when they are called, so a test may change a field between two
// runs or while a run waits at a held gate.
struct RunTest : ::testing::Test, ScriptedBridge {
  ImportPage page;
  platform::defaults::Defaults defaults;
  // The clock moves only when a test advances it, so polls, give-up checks and the age of a
  // restore are exact. It starts at 1.8e9 s, which is 50 million seconds after kBase.
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(1'800'000'000s)};
  // The run's accountID callback reads this field at each call, so resetting it in the middle of a
  // run acts as a sign-out.
  std::optional<std::string> account = "100";
  std::vector<std::string> logs, printed;
  // Both are pasted into JSON without escaping, so a value with a quote or a backslash would make
  // the core's answer unreadable.
  std::string webID = "55", path = "/messages/e2ee/t/55/";
  std::string scriptAnswer = ResultJSON({Text(kBase)});
  std::string progressAnswer = "{}";
  // In Unix ms. 0 stands for a core that holds no encrypted message of the chat, and then the
  // start check has nothing older to compare with.
  int64_t oldestEncrypted = 0;
  std::vector<platform::Result<std::string>> importAnswers = {Counts(1, 0)};  // by request, the last repeated
  // Counts requests over the whole test, not per run. Set it back to 0 when importAnswers gets a
  // new list of several answers, or the next run begins at the last of them.
  size_t importCalls = 0;
  // Copied into the options by Make, so a new value takes effect only with the next Make or Fresh.
  size_t requestLimit = WebHistoryRun::kRequestLimit;
  // The importer points to `recording`, which points to this run. The importer is declared last
  // and so goes first, before what it uses.
  std::unique_ptr<WebHistoryRun> run;
  RecordingRun recording;
  std::unique_ptr<Importer> importer;

  void SetUp() override {
    // Scripts are told apart by name, and the progress poll by its whole text. An unknown script
    // gets an error instead of an empty answer, so an unexpected evaluation shows up in the test.
    page.answer = [this](const std::string& name, const ScriptArguments&) -> platform::Result<std::string> {
      if (name == "history_import") return scriptAnswer;
      if (name == kImportProgressScript) return progressAnswer;
      if (name == Importer::kStopScript) return std::string("true");
      return platform::Fail("unknown script " + name);
    };
    core->On("web.threadWebID", [this](const auto&) -> platform::Result<std::string> {
      return R"({"webID":")" + webID + R"("})";
    });
    core->On("web.threadPath", [this](const auto&) -> platform::Result<std::string> {
      return R"({"path":")" + path + R"("})";
    });
    core->On("web.importMessages", [this](const auto&) -> platform::Result<std::string> {
      // Picks the answer by request number and stays on the last one: with two answers, five
      // requests take 0, 1, 1, 1, 1. The list must not be empty, as size() - 1 would wrap round
      // and the index would run past the end.
      size_t k = std::min(importCalls++, importAnswers.size() - 1);
      return importAnswers[k];
    });
    core->On("web.importReactions", [](const auto&) -> platform::Result<std::string> { return std::string("{}"); });
    core->On("web.oldestEncrypted", [this](const auto&) -> platform::Result<std::string> {
      return R"({"timestamp":)" + std::to_string(oldestEncrypted) + "}";
    });
    Make();
  }
  // Drops the importer before the run, since the importer's options lead to the run through
  // `recording`. Page, defaults, clock and core stay the same objects, so what they have stored or
  // recorded carries over.
  void Make() {
    importer.reset();
    run.reset();
    WebHistoryRun::Options o;
    o.page = &page;
    o.core = bridge.get();
    o.accountID = [this] { return account; };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    o.print = [this](const std::string& line) { printed.push_back(line); };
    o.requestLimit = requestLimit;
    run = std::make_unique<WebHistoryRun>(env, std::move(o));
    recording.inner = run.get();
    Importer::Options io;
    io.defaults = &defaults;
    io.run = &recording;
    io.page = &page;
    importer = std::make_unique<Importer>(env, std::move(io));
  }
  // A new run and importer over a page that has seen nothing.
  void Fresh() {
    // Tests read evaluations[0] as the import script, which holds only if earlier evaluations are
    // cleared. The core's record of requests is not cleared here, so Imports() goes on counting
    // across a Fresh.
    page.evaluations.clear();
    page.navigations.clear();
    page.starts = 0;
    page.startAnswer = true;
    Make();
  }
  // The run holds plain pointers to the core and the page, so the importer and the run must be
  // gone before the bridge is stopped.
  void TearDown() override {
    importer.reset();
    run.reset();
    Stop();
  }

  // Runs one job to its end (the page's and core's answers come at once).
  Importer::Outcome Run(Mode mode = Mode::latest, bool opened = true) {
    // Calls the run directly, past the importer's own job handling and past `recording`. The
    // outcome comes back to the test, and `outcomes` stays empty.
    auto task = run->run(*importer, Importer::Job{"t1", mode, opened});
    EXPECT_TRUE(RunUntil([&] { return task.Done(); }));
    // A run that hangs has already failed the expectation above. This made-up outcome lets the
    // calling test go on to its own checks without reading a result that isn't there.
    if (!task.Done()) return {Kind::failed, "never ended"};
    return task.Get();
  }
  // Writes the restore time under the importer's own key, counted back from the fake clock: 600s
  // means ten minutes before env.now(). The assertion leaves only this helper when it fails, not
  // the calling test.
  void RestoredAgo(std::chrono::seconds ago) {
    ASSERT_TRUE(defaults.SetJson(importer->restoredAtKey(), *model::Encode(SecondsSince2001(env.now() - ago))));
  }
  // Returns the import requests since the test began, over its earlier runs too. Tests with
  // several runs take the size before a run and compare the difference.
  std::vector<bridge::ScriptedCore::Sent> Imports() { return core->RequestsFor("web.importMessages"); }
  // Joins the message IDs of the sent requests in sending order, so comparing with the page's
  // order shows lost, doubled and swapped messages at once.
  std::vector<std::string> SentIDs() {
    std::vector<std::string> ids;
    for (const auto& r : Imports()) {
      auto params = model::Decode<model::WebImportMessagesParams>(r.params);
      EXPECT_TRUE(params) << params.error().Text();
      if (params) {
        for (const auto& m : params->messages) ids.push_back(m.domID);
      }
    }
    return ids;
  }
  // Matches part of a line, so a caller must pass enough text to tell two similar log lines apart.
  bool Logged(std::string_view text) const {
    return std::ranges::any_of(logs, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST_F(RunTest, HowARunStarts) {
  struct Case {
    const char* name;
    std::string webID, path;
    bool starts;
    bool opened;
    std::optional<Importer::Coverage> coverage;
    Kind kind;
    std::string summary;
    int pageStarts;
    int64_t batch;  // -1: no script
    std::string from, to;
  } cases[] = {
      {"no web ID", "", "/p/", true, true, {}, Kind::needsRestore, "The chat isn't on Zedadorad web's chat list yet.", 0, -1, "", ""},
      {"no path", "55", "", true, true, {}, Kind::needsRestore, "The chat isn't on Zedadorad web's chat list yet.", 0, -1, "", ""},
      {"page not started", "55", "/p/", false, true, {}, Kind::failed, "Zedadorad web couldn't be started.", 1, -1, "", ""},
      {"opened, no coverage", "55", "/p/", true, true, {}, Kind::done, "Read 1 message (1 new).", 1, 400, "0", "-1"},
      {"background, with coverage", "55", "/p/", true, false, Importer::Coverage{kBase - 10'000, kBase - 5'000},
       Kind::done, "Read 1 message (1 new).", 1, 40, std::to_string(kBase - 10'000), std::to_string(kBase - 5'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    webID = c.webID;
    path = c.path;
    page.startAnswer = c.starts;
    // Set after Fresh, because Fresh builds a new importer and a value put into the old one would
    // be gone with it.
    if (c.coverage) importer->mutableSaved().coverage["t1"] = *c.coverage;
    logs.clear();
    auto outcome = Run(Mode::latest, c.opened);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.summary, c.summary);
    // A page that refuses to start still counts one start, while a chat without a web ID or path
    // ends before the page is touched and counts none.
    EXPECT_EQ(page.starts, c.pageStarts);
    if (c.batch < 0) {
      EXPECT_EQ(page.Count("history_import"), 0u);
      // This works because the cases without a script stand first in the table. After a case that
      // imports, the core's record would no longer be empty.
      EXPECT_TRUE(Imports().empty());
      continue;
    }
    ASSERT_EQ(page.Count("history_import"), 1u);
    // The import script is the first evaluation, since the watcher waits half a second before its
    // first poll and the clock stands still here.
    const auto& args = page.evaluations[0].arguments;
    EXPECT_EQ(NumberArgument(args, "batch"), c.batch);
    EXPECT_EQ(TextArgument(args, "covFrom"), c.from);
    EXPECT_EQ(TextArgument(args, "covTo"), c.to);
    EXPECT_EQ(TextArgument(args, "prefix"), "t1@");
    EXPECT_EQ(TextArgument(args, "mode"), "latest");
    EXPECT_EQ(page.navigations, std::vector<std::string>{c.path + " fresh"});
    for (const auto& e : page.evaluations) EXPECT_EQ(e.world, ScriptWorld::isolated) << e.name;
    EXPECT_TRUE(Logged("WebHistoryImporter: t1 \u2192 web chat 55, reading latest"));
  }
  // No web chat: L2, nothing started.
  Fresh();
  webID = "";
  logs.clear();
  Run();
  EXPECT_EQ(logs, std::vector<std::string>{"WebHistoryImporter: no web chat known for t1"});
}

// Whatever a thread ID or setting holds, the script's text is the built-in
// one: values reach it as arguments only.
TEST(ImportScript, ValuesTravelAsArgumentsOnly) {
  // Holds characters that would end a string, a template or a script element if the ID were pasted
  // into the source. The check that the source equals the built-in script shows that it isn't.
  const std::string id = "t1\"'`);window.x=1;//${y}</script>";
  HistoryScriptSettings settings;
  settings.placeMapAddress = "http://maps.test/\"';";
  settings.mapLinkPatterns = {"^a\"b"};
  auto script = ImportScript(id, Mode::earlier, 7, -5, 9, settings);
  EXPECT_EQ(script.source, BuiltInScript("history_import"));
  EXPECT_EQ(script.world, ScriptWorld::isolated);
  EXPECT_EQ(TextArgument(script.arguments, "prefix"), id + "@");
  EXPECT_EQ(TextArgument(script.arguments, "mode"), "earlier");
  EXPECT_EQ(NumberArgument(script.arguments, "batch"), 7);
  // The coverage bounds travel as text, unlike the batch, which is a number. The negative value
  // shows that the sign is kept.
  EXPECT_EQ(TextArgument(script.arguments, "covFrom"), "-5");
  EXPECT_EQ(TextArgument(script.arguments, "covTo"), "9");
  EXPECT_EQ(TextArgument(script.arguments, "placeMap"), settings.placeMapAddress);
  // The patterns go as one text holding a JSON array, so the quote inside the pattern comes out
  // escaped: ^a"b becomes ["^a\"b"].
  EXPECT_EQ(TextArgument(script.arguments, "mapHosts"), R"(["^a\"b"])");
}

TEST_F(RunTest, AFailedCoreRequestFailsTheRunWithItsError) {
  // Takes the place of the handler from SetUp, so the run fails at its request for the path.
  core->On("web.threadPath", [](const auto&) -> platform::Result<std::string> { return platform::Fail("no such chat"); });
  auto outcome = Run();
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.summary, "no such chat");
  EXPECT_EQ(printed, std::vector<std::string>{"WebHistoryImporter: t1: CoreError(\"no such chat\")"});
  EXPECT_TRUE(Logged("WebHistoryImporter: t1: CoreError(\"no such chat\")"));
  // The path is asked for before the page is started, so a core that fails here leaves the page
  // alone.
  EXPECT_EQ(page.starts, 0);
}

TEST_F(RunTest, OutcomesAfterTheImport) {
  // Five messages 1 ms apart, small enough for one request. The single answer in importAnswers
  // therefore gives the counts for the whole run.
  const std::vector<Message> five = {Text(kBase), Text(kBase + 1), Text(kBase + 2), Text(kBase + 3), Text(kBase + 4)};
  struct Case {
    const char* name;
    std::string script;
    std::string counts;
    std::optional<std::chrono::seconds> restoredAgo;
    Kind kind;
    std::string summary;
  } cases[] = {
      {"no messages shown, never restored", R"({"messages":[],"error":"no messages shown for this chat"})",
       Counts(0, 0), {}, Kind::needsRestore, "Zedadorad web shows no messages in this chat."},
      {"no messages shown, restored 10 min ago", R"({"messages":[],"error":"no messages shown for this chat"})",
       Counts(0, 0), 600s, Kind::retrying, "Zedadorad web shows no messages in this chat."},
      {"2 of 5 unrestored", ResultJSON(five), Counts(3, 2), {}, Kind::retrying,
       "2 messages aren't restored on Zedadorad web yet."},
      {"1 of 5 unrestored", ResultJSON(five), Counts(4, 1), {}, Kind::retrying,
       "1 message isn't restored on Zedadorad web yet."},
      {"5 of 5 unrestored, never restored", ResultJSON(five), Counts(0, 5), {}, Kind::needsRestore,
       "5 messages aren't restored on Zedadorad web yet."},
      {"5 of 5 unrestored, restored 10 min ago", ResultJSON(five), Counts(0, 5), 600s, Kind::retrying,
       "5 messages aren't restored on Zedadorad web yet."},
      {"all imported", ResultJSON(five), Counts(5, 0), {}, Kind::done, "Read 5 messages (5 new)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one importer, without Fresh in between. A restore time or coverage left by
    // the case before would change the outcome of the next, so both are cleared.
    defaults.Remove(importer->restoredAtKey());
    importer->mutableSaved() = {};
    if (c.restoredAgo) RestoredAgo(*c.restoredAgo);
    scriptAnswer = c.script;
    importAnswers = {c.counts};
    importCalls = 0;
    size_t before = Imports().size();
    logs.clear();
    auto outcome = Run();
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.summary, c.summary);
    EXPECT_EQ(Imports().size(), before + 1) << "the messages, even none, go to the core";
    // Read from the JSON text of the case. This error comes with an empty list of messages and
    // leads to a restore or a retry, not to a failed run.
    bool error = c.script.find("\"error\"") != std::string::npos;
    EXPECT_EQ(Logged("WebHistoryImporter: t1: no messages shown for this chat"), error);
    // Looks for the exact text that Counts writes, so a change to the spacing or key there must be
    // made here as well.
    bool unrestored = c.counts.find("\"unrestored\":0") == std::string::npos;
    EXPECT_EQ(importer->saved().coverage.contains("t1"), !error && !unrestored) << "coverage only after a clean import";
  }
  // The logs are cleared before each case, so this line can come only from the last one, where 5
  // messages were imported and none was left unrestored.
  EXPECT_TRUE(Logged("WebHistoryImporter: t1: collected 5, imported 5, not restored 0"));
}

// "Up to date: read" needs three things together: latest mode, an overlap and earlier coverage;
// without one of them the plain "Read" is used. The ending depends on shownStart, and reachedStart
// then picks between the chat's start and a page that stopped loading.
TEST(ImportSummary, Texts) {
  const std::vector<Message> none;
  const std::vector<Message> one = {Text(kBase)};
  // Twelve copies of one message with the same ID. The summary counts entries of the list, not
  // different IDs, so it says 12.
  const std::vector<Message> twelve(12, Text(kBase));
  // No text, picture or link, just a reaction. A list made up of such messages gets the notice
  // summary even though the case passes 2 as imported.
  Message notice;
  notice.domID = IDAt(kBase);
  notice.reactions.push_back({{"👍"}, 1});
  const std::vector<Message> onlyNotices = {notice, notice};
  struct Case {
    Mode mode;
    const std::vector<Message>* messages;
    bool shownStart, overlap, reachedStart;
    int64_t imported;
    bool hasCoverage;
    std::string want;
  } cases[] = {
      {Mode::earlier, &none, false, false, false, 0, true, "No older messages."},
      {Mode::latest, &none, false, false, false, 0, true, "Up to date, nothing new."},
      {Mode::earlier, &one, false, false, false, 1, true, "Read 1 message (1 new)."},
      {Mode::latest, &twelve, true, true, true, 3, true,
       "Up to date: read 12 newer messages (3 new). Reached the start of the chat."},
      {Mode::latest, &twelve, false, true, false, 3, false, "Read 12 messages (3 new)."},  // no coverage before
      {Mode::latest, &twelve, false, false, false, 3, true, "Read 12 messages (3 new)."},  // no overlap
      {Mode::latest, &onlyNotices, false, false, false, 2, false,
       "Only Zedadorad's \u201cend-to-end encrypted\u201d notice, no messages to import."},
      {Mode::earlier, &one, true, false, false, 1, true,
       "Read 1 message (1 new). Zedadorad web stopped loading older messages; scroll to the top to try again."},
      {Mode::earlier, &one, true, false, true, 1, true, "Read 1 message (1 new). Reached the start of the chat."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImportSummary(c.mode, *c.messages, c.shownStart, c.overlap, c.reachedStart, c.imported, c.hasCoverage),
              c.want);
  }
}

TEST_F(RunTest, ALatestRunSoonAfterARestoreRepeatsUntilTheOldestMessageHoldsStill) {
  RestoredAgo(600s);
  // Nothing is known about the oldest message yet, so the first run can only note kBase + 1000 and
  // ask for another. The second finds kBase, which is older, and repeats again; the third finds
  // kBase once more and ends.
  scriptAnswer = ResultJSON({Text(kBase + 1000), Text(kBase + 2000)});
  EXPECT_EQ(Run().kind, Kind::retrying);
  EXPECT_EQ(importer->oldest().at("t1"), kBase + 1000);
  scriptAnswer = ResultJSON({Text(kBase), Text(kBase + 2000)});
  EXPECT_EQ(Run().kind, Kind::retrying) << "an older message appeared";
  EXPECT_EQ(Run().kind, Kind::done) << "the same oldest twice";
  importAnswers = {Counts(0, 0)};
  importCalls = 0;
  // With the noted oldest message gone, the comparison can't end the run. That it ends all the
  // same is due to the core importing nothing new.
  importer->mutableOldest().clear();
  EXPECT_EQ(Run().kind, Kind::done) << "nothing new imported";
  EXPECT_EQ(Run(Mode::earlier).kind, Kind::done);
  // Here the restore no longer counts as recent, so a latest run that imports 2 new messages is
  // done at once.
  RestoredAgo(1800s);
  importAnswers = {Counts(2, 0)};
  EXPECT_EQ(Run().kind, Kind::done) << "1800 s after the restore";
}

// The script's word that it reached the start holds unless the core has a message more than
// kStartSlack (5000 ms) older than the oldest one read. Against kBase, kBase - 6000 is too old and
// kBase - 4000 is within the slack.
TEST_F(RunTest, TheStartCheckAgainstTheCoresOldestMessage) {
  struct Case {
    const char* name;
    int64_t core;  // the core's oldest encrypted message
    bool reached;
    std::string ending;
  } cases[] = {
      {"core holds none", 0, true, " Reached the start of the chat."},
      {"6 s older in the core", kBase - 6000, false,
       " Zedadorad web stopped loading older messages; scroll to the top to try again."},
      {"4 s older in the core", kBase - 4000, true, " Reached the start of the chat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importer->mutableSaved() = {};
    // The mark is set before the run, so the case that doesn't reach the start also shows that an
    // earlier mark is taken away.
    importer->mutableSaved().reachedStart.insert("t1");
    oldestEncrypted = c.core;
    // The newer message comes first on purpose: the oldest time has to be found by comparing, not
    // by taking the first message. The coverage checked below is {kBase, kBase + 100}.
    scriptAnswer = ResultJSON({Text(kBase + 100), Text(kBase)}, /*reachedStart=*/true);
    logs.clear();
    auto outcome = Run();
    EXPECT_EQ(outcome.kind, Kind::done);
    EXPECT_TRUE(outcome.summary.ends_with(c.ending)) << outcome.summary;
    EXPECT_EQ(importer->saved().reachedStart.contains("t1"), c.reached);
    EXPECT_EQ(Logged("WebHistoryImporter: t1: loading stalled, not the chat's start"), !c.reached);
    EXPECT_EQ(importer->saved().coverage.at("t1"), (Importer::Coverage{kBase, kBase + 100}));
  }
  // Without message times the saved coverage's oldest counts: 6 s older than it is not the start.
  importer->mutableSaved() = {};
  importer->mutableSaved().coverage["t1"] = {kBase, kBase + 50};
  Message untimed;
  // This ID carries no time, so the run can't get an oldest message from the page and falls back
  // on the saved coverage.
  untimed.domID = "local-1";
  untimed.text = "x";
  scriptAnswer = ResultJSON({untimed}, true);
  oldestEncrypted = kBase - 6000;
  Run();
  EXPECT_FALSE(importer->saved().reachedStart.contains("t1"));
  EXPECT_EQ(importer->saved().coverage.at("t1"), (Importer::Coverage{kBase, kBase + 50})) << "no times: unchanged";
  // A failing check fails the run.
  core->On("web.oldestEncrypted", [](const auto&) -> platform::Result<std::string> { return platform::Fail("gone"); });
  scriptAnswer = ResultJSON({Text(kBase)}, true);
  auto failed = Run();
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.summary, "gone");
}

// Each case starts from the saved stretch kBase to kBase + 100 with the start mark set. A latest
// run without overlap may leave a gap after that stretch, so the new one replaces it and the mark
// goes. With overlap, or when reading earlier messages, the two are joined and the mark stays.
TEST_F(RunTest, CoverageAfterARun) {
  struct Case {
    const char* name;
    Mode mode;
    bool overlap;
    std::vector<Message> messages;
    Importer::Coverage want;
    bool startMarkKept;
  } cases[] = {
      {"latest without overlap replaces", Mode::latest, false, {Text(kBase + 5000), Text(kBase + 6000)},
       {kBase + 5000, kBase + 6000}, false},
      {"latest with overlap widens", Mode::latest, true, {Text(kBase + 5000)}, {kBase, kBase + 5000}, true},
      {"earlier widens", Mode::earlier, false, {Text(kBase - 5000)}, {kBase - 5000, kBase + 100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importer->mutableSaved() = {};
    importer->mutableSaved().coverage["t1"] = {kBase, kBase + 100};
    importer->mutableSaved().reachedStart.insert("t1");
    scriptAnswer = ResultJSON(c.messages, false, c.overlap);
    Run(c.mode);
    EXPECT_EQ(importer->saved().coverage.at("t1"), c.want);
    EXPECT_EQ(importer->saved().reachedStart.contains("t1"), c.startMarkKept);
  }
}

TEST_F(RunTest, ReactionsInsideTheImportedStretchGoToTheCore) {
  Importer::Reacted r{IDAt(kBase), true, {{{"❤"}, 2}}};
  // The reaction belongs to the message at kBase, which is not among the messages sent in this
  // run. It reaches the core through a request of its own.
  scriptAnswer = ResultJSON({Text(kBase + 10)}, false, true, {r});
  EXPECT_EQ(Run().kind, Kind::done);
  auto sent = core->RequestsFor("web.importReactions");
  ASSERT_EQ(sent.size(), 1u);
  auto params = model::Decode<model::WebImportReactionsParams>(sent[0].params);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->reacted, std::vector<Importer::Reacted>{r});
  scriptAnswer = ResultJSON({Text(kBase + 10)});
  Run();
  // The count covers both runs, so 1 means that the second run, which saw no reactions, added no
  // request.
  EXPECT_EQ(core->RequestsFor("web.importReactions").size(), 1u) << "none seen: nothing sent";
}

TEST_F(RunTest, ProgressRecordsSetTheStage) {
  using Stage = Importer::Stage;
  const Stage before = Stage::of(Stage::Kind::finding);
  struct Case {
    const char* json;
    Mode mode;
    bool hasCoverage;
    Stage want;
    bool posted;
  } cases[] = {
      {R"({"phase":"back","fresh":5,"older":2,"skipped":1})", Mode::earlier, true,
       Stage::scrollingBack(Mode::earlier, true, 5, 2, 1), true},
      {R"({"phase":"back"})", Mode::latest, false, Stage::scrollingBack(Mode::latest, false, 0, 0, 0), true},
      {R"({"phase":"forward","fresh":9,"fraction":0.25})", Mode::latest, true, Stage::rendering(0.25, 9), true},
      {R"({"phase":"pictures","done":3,"total":8})", Mode::latest, false, Stage::pictures(3, 8), true},
      {R"({"phase":"pictures"})", Mode::latest, false, Stage::pictures(0, 0), true},
      {R"({"phase":"finding"})", Mode::latest, false, before, false},
      {R"({})", Mode::latest, false, before, false},
  };
  int posts = 0;
  // The subscription is kept in a local for the whole loop. The counter is set to 0 after setStage
  // in each case, so a post made by that call isn't counted.
  auto subscription = importer->activityChanged.Subscribe([&] { ++posts; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    importer->setStage(before);
    posts = 0;
    auto progress = model::Decode<Importer::Progress>(c.json);
    ASSERT_TRUE(progress) << progress.error().Text();
    // Called directly, without a page or a run, so the stage can change only through the record.
    // The unknown phase and the empty record must leave both the stage and the post count as they
    // were.
    ApplyProgress(*importer, *progress, c.mode, c.hasCoverage);
    EXPECT_EQ(importer->stage(), c.want);
    EXPECT_EQ(posts > 0, c.posted);
  }
}

TEST_F(RunTest, APageThatStopsMovingIsGivenUpAfterMoreThan120Seconds) {
  // Holds back the script's answer, so the run can end only by giving up.
  page.gates["history_import"].held = true;
  auto task = run->run(*importer, Importer::Job{"t1", Mode::latest, true});
  ASSERT_TRUE(RunUntil([&] { return page.Count("history_import") == 1; }));
  env.advance(500ms);  // the first poll: an empty record
  ASSERT_TRUE(RunUntil([&] { return page.Count(kImportProgressScript) == 1; }));
  // The poll at 1 s, after that second's give-up check, sees another record
  // (a change): the stall is counted from then, on the checks' whole seconds.
  progressAnswer = R"({"phase":"back","fresh":3,"older":0,"skipped":0})";
  env.advance(500ms);
  ASSERT_TRUE(RunUntil([&] { return page.Count(kImportProgressScript) == 2; }));
  EXPECT_EQ(importer->stage(), Importer::Stage::scrollingBack(Mode::latest, false, 3, 0, 0));
  // The last change was seen at 1.0 s and the clock now stands at 121.0 s, a difference of exactly
  // 120 s. progressStalled asks for more than that, so the run must still be waiting.
  env.advance(120s);  // a give-up check at exactly 120.0 s after the change
  testkit::Drain();
  EXPECT_FALSE(task.Done()) << "exactly 120 s is not more than 120 s";
  EXPECT_EQ(page.reloads, 0);
  // At 122.0 s the difference is 121 s, and the next check gives up and reloads the page once.
  env.advance(1s);
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Get().kind, Kind::failed);
  EXPECT_EQ(task.Get().summary, "Zedadorad web stopped answering");
  EXPECT_EQ(page.reloads, 1);
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "WebHistoryImporter: t1: Zedadorad web stopped answering; reloading the page");
  EXPECT_EQ(logs.back(), "WebHistoryImporter: t1: CoreError(\"Zedadorad web stopped answering\")");
  EXPECT_TRUE(Imports().empty());
  // The script ending later resumes nobody and sends nothing.
  page.gates["history_import"].open();
  testkit::Drain();
  EXPECT_TRUE(Imports().empty());
  // A watcher still alive would poll every 500 ms, about ten times in the five seconds that
  // follow, so an unchanged count shows that it has ended.
  size_t polls = page.Count(kImportProgressScript);
  env.advance(5s);
  testkit::Drain();
  EXPECT_EQ(page.Count(kImportProgressScript), polls) << "the watcher ended with the evaluation";
}

// The script's answer is decoded on the run's worker thread: while that
// thread is busy the main loop goes on (the watcher polls, a stalled page is
// given up) and nothing is sent, and the run goes on once the answer is decoded.
TEST_F(RunTest, TheScriptsAnswerIsDecodedOffTheMainThread) {
  // The blocking job keeps its own copy of the shared future. If an assertion leaves the test
  // early, the promise is destroyed, which also makes the future ready, so the worker isn't held
  // until the deadline.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = std::make_shared<std::atomic<bool>>(false);
  // The queue has a single thread, so this one job holds up whatever is submitted after it.
  ASSERT_TRUE(run->worker().Submit([released, busy] {
    *busy = true;
    released.wait_for(testkit::kWaitDeadline);
  }));
  // The run may start only once the thread is really taken; otherwise the decoding could slip in
  // before the blocking job.
  ASSERT_TRUE(RunUntil([&] { return busy->load(); }));
  auto task = run->run(*importer, Importer::Job{"t1", Mode::latest, true});
  ASSERT_TRUE(RunUntil([&] { return page.Count("history_import") == 1; }));
  testkit::Drain();
  env.advance(500ms);
  ASSERT_TRUE(RunUntil([&] { return page.Count(kImportProgressScript) == 1; }))
      << "the watcher polls while the answer waits to be decoded";
  // The poll returned an empty record, which changes nothing, so the stage is still the one set
  // before the script ran.
  EXPECT_EQ(importer->stage(), Importer::Stage::of(Importer::Stage::Kind::finding));
  EXPECT_TRUE(Imports().empty());
  EXPECT_FALSE(task.Done());
  release.set_value();
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Get().kind, Kind::done);
  EXPECT_EQ(SentIDs().size(), 1u);
}

// The import requests are cut and written on the run's worker thread too:
// with that thread kept busy once the first request is in, the run takes the
// first answer and writes nothing more on the main thread; the next request
// goes, in page order, once the thread is free.
TEST_F(RunTest, TheImportRequestsAreWrittenOffTheMainThread) {
  std::vector<Message> messages;
  // Each picture is 3,145,728 bytes. Two make 6,291,456, below the limit of 8,388,608, while three
  // make 9,437,184 and pass it, so the four messages need two requests.
  for (int i = 0; i < 4; ++i) messages.push_back(Picture(kBase + i, 3 << 20));  // two to a request of 8 MiB
  std::vector<std::string> order;
  for (const auto& m : messages) order.push_back(m.domID);
  scriptAnswer = ResultJSON(messages);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = std::make_shared<std::atomic<bool>>(false);
  core->On("web.importMessages", [this, released, busy](const auto&) -> platform::Result<std::string> {
    // Only the first request blocks the worker, and it does so before its answer is returned. The
    // job that writes the second request therefore has to wait behind it.
    if (importCalls++ == 0) {
      EXPECT_TRUE(run->worker().Submit([released, busy] {
        *busy = true;
        released.wait_for(testkit::kWaitDeadline);
      }));
    }
    return Counts(2, 0);
  });
  auto task = run->run(*importer, Importer::Job{"t1", Mode::latest, true});
  // Waits until no answer is pending on the bridge, so the first request is fully dealt with.
  // Without this the count of 1 below could just mean that the run hadn't got that far.
  ASSERT_TRUE(RunUntil([&] { return busy->load() && Imports().size() == 1 && bridge->pendingCount() == 0; }))
      << "the first answer is taken and the second request waits for the worker";
  testkit::Drain();
  EXPECT_EQ(Imports().size(), 1u);
  // The stage carries the number of messages in the whole import, 4, and not the 2 of the request
  // just sent.
  EXPECT_EQ(importer->stage(), Importer::Stage::saving(4));
  EXPECT_FALSE(task.Done());
  release.set_value();
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Get().kind, Kind::done);
  EXPECT_EQ(task.Get().summary, "Read 4 messages (4 new).");
  EXPECT_EQ(Imports().size(), 2u);
  EXPECT_EQ(SentIDs(), order);
}

TEST_F(RunTest, AChangingProgressRecordKeepsTheRunAlive) {
  page.gates["history_import"].held = true;
  // Goes up with each poll, so no two progress records are alike and the stall is counted afresh
  // each time.
  int64_t fresh = 0;
  page.answer = [&](const std::string& name, const ScriptArguments&) -> platform::Result<std::string> {
    if (name == kImportProgressScript) return R"({"phase":"back","fresh":)" + std::to_string(++fresh) + "}";
    return scriptAnswer;
  };
  auto task = run->run(*importer, Importer::Job{"t1", Mode::latest, true});
  ASSERT_TRUE(RunUntil([&] { return page.Count("history_import") == 1; }));
  // Moves in steps of one second so that the watcher and the give-up check both get their turn in
  // between. The total of 300 s is well over the limit of 120 s.
  for (int second = 0; second < 300; ++second) {
    env.advance(1s);
    testkit::Drain();
  }
  EXPECT_FALSE(task.Done()) << "five minutes, but moving";
  page.gates["history_import"].open();
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Get().kind, Kind::done);
}

TEST_F(RunTest, APollInFlightWhenTheScriptEndsLeavesTheStageAlone) {
  page.gates["history_import"].held = true;
  // Both scripts are held, so the test decides which ends first: the import script does, while the
  // poll is still on its way.
  page.gates[kImportProgressScript].held = true;
  progressAnswer = R"({"phase":"pictures","done":1,"total":2})";
  auto task = run->run(*importer, Importer::Job{"t1", Mode::latest, true});
  ASSERT_TRUE(RunUntil([&] { return page.Count("history_import") == 1; }));
  env.advance(500ms);
  ASSERT_TRUE(RunUntil([&] { return page.Count(kImportProgressScript) == 1; }));
  page.gates["history_import"].open();
  // The run ends without waiting for the poll that is still held.
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  page.gates[kImportProgressScript].open();
  testkit::Drain();
  // The late record speaks of pictures, 1 of 2. Had it been applied, the stage would have gone
  // back from saving to pictures.
  EXPECT_EQ(importer->stage(), Importer::Stage::saving(1));
}

TEST_F(RunTest, SigningOutDuringThePageWorkSendsNothing) {
  page.gates["history_import"].held = true;
  auto task = run->run(*importer, Importer::Job{"t1", Mode::latest, true});
  ASSERT_TRUE(RunUntil([&] { return page.Count("history_import") == 1; }));
  // The run began with account 100 and finds none when the script returns, so what was read must
  // not go to the core.
  account.reset();
  page.gates["history_import"].open();
  ASSERT_TRUE(RunUntil([&] { return task.Done(); }));
  EXPECT_EQ(task.Get().kind, Kind::failed);
  EXPECT_EQ(task.Get().summary, "Logged out while the chat was read.");
  EXPECT_TRUE(Imports().empty());
  EXPECT_FALSE(importer->saved().coverage.contains("t1"));
}

TEST_F(RunTest, ClosingTheChatStopsItsRun) {
  page.gates["history_import"].held = true;
  // Starts the job through the importer, not with Run, because chatLeft can stop only a job that
  // the importer itself has started. The outcome is then read from `recording`.
  importer->chatOpened("t1");
  ASSERT_TRUE(RunUntil([&] { return page.Count("history_import") == 1; }));
  importer->chatLeft("t1");
  ASSERT_TRUE(RunUntil([&] { return page.Count(Importer::kStopScript) == 1; }));
  scriptAnswer = R"({"messages":[],"stopped":true})";
  page.gates["history_import"].open();
  ASSERT_TRUE(RunUntil([&] { return recording.outcomes.size() == 1; }));
  EXPECT_EQ(recording.outcomes[0].kind, Kind::failed);
  EXPECT_EQ(recording.outcomes[0].summary, "Stopped: the chat was closed.");
  EXPECT_TRUE(Imports().empty());
  EXPECT_TRUE(importer->log().empty()) << "a stopped job is not filed";
}

TEST_F(RunTest, AScriptErrorReloadsThePageAndFailsTheRun) {
  // This answer has no list of messages at all, unlike the empty list in OutcomesAfterTheImport.
  // It fails the run and reloads the page instead of asking for a restore.
  scriptAnswer = R"({"error":"no messages key"})";
  auto outcome = Run();
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(page.reloads, 1);
  EXPECT_TRUE(Logged("; reloading the page"));
  EXPECT_EQ(printed.size(), 1u);
  EXPECT_TRUE(Imports().empty());
}

TEST_F(RunTest, MessagesGoToTheCoreInSizeCappedRequestsInPageOrder) {
  // Ten messages with 3 MiB pictures: 30 MiB in requests of at most 8 MiB.
  std::vector<Message> messages;
  for (int i = 0; i < 10; ++i) messages.push_back(Picture(kBase + i, 3 << 20));
  // At 9,437,184 bytes it is over the limit by itself. It goes in after four others, so the pair
  // before it must be sent first and the three pairs after it later.
  messages.insert(messages.begin() + 4, Picture(kBase + 100, 9 << 20));  // too large for any request: alone
  std::vector<std::string> order;
  for (const auto& m : messages) order.push_back(m.domID);
  scriptAnswer = ResultJSON(messages);
  importAnswers = {Counts(2, 0)};
  auto outcome = Run();
  EXPECT_EQ(outcome.kind, Kind::done);
  auto sent = Imports();
  // The cuts come out as pairs around the large message: 2, 2, 1, 2, 2, 2, which is six requests.
  // The checks below work from the number sent, so they don't depend on exactly six.
  ASSERT_GE(sent.size(), 5u);
  bool lone = false;
  for (const auto& r : sent) {
    auto params = model::Decode<model::WebImportMessagesParams>(r.params);
    ASSERT_TRUE(params);
    if (r.params.size() > WebHistoryRun::kRequestLimit) {
      EXPECT_EQ(params->messages.size(), 1u);
      lone = true;
    }
  }
  EXPECT_TRUE(lone);
  EXPECT_EQ(SentIDs(), order);
  // The fake core reports 2 new for each request whatever it holds, so six requests give 12 new
  // out of 11 messages. What is tested is the sum.
  EXPECT_EQ(outcome.summary, "Read 11 messages (" + std::to_string(2 * sent.size()) + " new).");

  // The counts of all requests are summed.
  importer->mutableSaved() = {};
  importAnswers = {Counts(2, 0), Counts(1, 1)};
  importCalls = 0;
  logs.clear();
  size_t before = Imports().size();
  auto partly = Run();
  // With six requests the first answers 2 and 0 and the other five 1 and 1. That makes 7 imported,
  // or k + 1, and 5 not restored, or k - 1.
  const size_t k = Imports().size() - before;
  ASSERT_GE(k, 3u);
  EXPECT_EQ(partly.kind, Kind::retrying);
  EXPECT_EQ(partly.summary, std::to_string(k - 1) + " messages aren't restored on Zedadorad web yet.");
  EXPECT_TRUE(Logged("WebHistoryImporter: t1: collected 11, imported " + std::to_string(k + 1) + ", not restored " +
                     std::to_string(k - 1)));
  EXPECT_FALSE(importer->saved().coverage.contains("t1"));

  // A failing second request fails the run; the coverage stays.
  importer->mutableSaved() = {};
  // The first request has been imported by the time the second fails, and still no coverage is
  // saved, so the stretch isn't taken as read.
  importAnswers = {Counts(2, 0), platform::Fail("disk full")};
  importCalls = 0;
  auto failed = Run();
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.summary, "disk full");
  EXPECT_FALSE(importer->saved().coverage.contains("t1"));
}

// The script's answer, read from a handed-over text, is the record the app's
// JSON model reads, or fails with the same error.
TEST(DecodeImportResult, ReadsAsTheModelReads) {
  // One message with the harder parts of the format: escaped characters, an emoji written as a
  // surrogate pair, a link with a null image and one with a picture, and a nested key that the
  // model doesn't know.
  const std::string message =
      R"({"domID":"a.1","fromMe":true,"text":"x\"\u00e9<\n","images":[{"data":"AAE=","mimeType":"image/png",)"
      R"("width":1,"height":1}],"links":[{"url":"u","title":"t","description":"","image":null},{"url":"v",)"
      R"("title":"","description":"d","image":{"data":"QUJD","mimeType":"image/gif","width":2,"height":3}}],)"
      R"("reactions":[{"emojis":["\ud83d\udc4d"],"count":2}],"extra":[[{"deep":"x"}]]})";
  const std::string other = R"({"domID":"b.2","fromMe":false,"text":"","images":[],"links":[],"reactions":[]})";
  const std::string cases[] = {
      R"({"messages":[)" + message + "," + other + R"(],"reachedStart":true,"overlap":false,"reacted":[]})",
      R"({"messages":[],"error":"no messages shown for this chat"})",
      R"({"messages":[],"stopped":true})",
      R"({"messages":[)" + other + R"(],"messages":[)" + message + "]}",  // the last wins
      R"({"messages":[)" + message + R"(],"messages":null})",
      R"({"messages":[)" + message + R"(,{"domID":"c.3"}]})",  // fails at the second
      R"({"messages":[)" + message + R"(],"reacted":[{"domID":"a.1"}]})",
      R"({"messages":"none"})",
      R"({"error":"x"})",
      R"(null)",
      R"([])",
      R"({"messages":[)",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto want = model::Decode<Importer::Result>(text);
    // The function takes its text by value and may empty it while reading. It works on a copy
    // here, so the case's own text stays whole.
    auto got = DecodeImportResult(text);
    // When just one side fails, the message shows that side's error: if the model could read the
    // text, the error is the one from DecodeImportResult.
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().Text() : want.error().Text());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  }
}

TEST(ImportBatches, CutsWhereTheNextMessageWouldPassTheLimit) {
  // Some of these characters take more bytes in JSON than in the string, so a batch sized by plain
  // string length would miss the exact limits tested below.
  Message a = Picture(kBase, 120);
  a.text = "<b>&\"quoted\"\n\u2028";  // escaped when written
  Message b = Picture(kBase + 1, 60);
  b.images[0].data = "<&>\x01" + std::string(40, 'A');  // not base64: written as the writer writes it
  b.links.push_back({"https://x.test/", "t", "d", Importer::Image{"QUJD", "image/png", 1, 1}});
  b.links.push_back({"https://y.test/", "", "", std::nullopt});
  Message c = Text(kBase + 2, std::string(300, 'c'));
  const std::vector<Message> messages = {a, b, c, Text(kBase + 3, "d")};
  // Encodes a real request with the same thread ID, so a limit taken from it is exact to the byte,
  // with the field names and the ID included.
  auto sizeOf = [](std::vector<Message> part) { return model::Encode(model::WebImportMessagesParams{"t1", std::move(part)})->size(); };
  using Batches = std::vector<std::pair<size_t, size_t>>;
  // Exactly the size of the first two together: they share a request.
  EXPECT_EQ(ImportBatches(messages, "t1", sizeOf({a, b}))[0], (std::pair<size_t, size_t>{0, 2}));
  // One byte less: they do not.
  EXPECT_EQ(ImportBatches(messages, "t1", sizeOf({a, b}) - 1)[0], (std::pair<size_t, size_t>{0, 1}));
  // Too small for any: each alone, in order.
  EXPECT_EQ(ImportBatches(messages, "t1", 10), (Batches{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  EXPECT_EQ(ImportBatches(messages, "t1", sizeOf(messages)), (Batches{{0, 4}}));
  // No messages still give one batch, the empty range {0, 0}. This is how a run that read nothing
  // sends its one empty request to the core.
  EXPECT_EQ(ImportBatches({}, "t1", 100), (Batches{{0, 0}}));

  // Neighbours without pictures with one text stay in one request, so that
  // the core sees a run of the page's notices whole.
  const std::string notice = "This message couldn't be restored yet";
  Message n0 = Text(kBase + 10, notice), n1 = Text(kBase + 11, notice), n2 = Text(kBase + 12, notice);
  // A picture that takes up most of the first request, so the notices after it don't all fit there
  // with it.
  Message p = Picture(kBase + 9, 200);
  Message pictured = Picture(kBase + 13, 10);
  pictured.text = notice;  // a picture: no notice
  // By index: the picture is 0, the notices are 1 to 3 and the last text is 4. A limit for the
  // picture and two notices would cut at 3, inside the notices, so the cut moves back to 1. The
  // remaining four short messages are smaller than that limit and go together as {1, 5}.
  const std::vector<Message> run = {p, n0, n1, n2, Text(kBase + 14, "after")};
  // Room for the picture and two notices: the cut goes before the run.
  EXPECT_EQ(ImportBatches(run, "t1", sizeOf({p, n0, n1})), (Batches{{0, 1}, {1, 5}}));
  // A run that does not fit a request from its start is cut where it fills one.
  EXPECT_EQ(ImportBatches({n0, n1, n2}, "t1", sizeOf({n0, n1})), (Batches{{0, 2}, {2, 3}}));
  // A picture or another text ends the run.
  EXPECT_EQ(ImportBatches({p, n0, pictured, n2}, "t1", sizeOf({p, n0, pictured})), (Batches{{0, 3}, {3, 4}}));
  // The text of c is not the notice, so the run of notices ends at index 3, right where the
  // request is full, and the cut can stay there.
  EXPECT_EQ(ImportBatches({p, n0, n1, c}, "t1", sizeOf({p, n0, n1})), (Batches{{0, 3}, {3, 4}}));
}

}  // namespace history_import_run_test
}  // namespace app::web
