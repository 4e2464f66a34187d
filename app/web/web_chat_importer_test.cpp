// The chat-list importer over a fake page, the scripted core and a fake environment:
// shared runs, outcomes, stages and activity rows, the listed-chats rules,
// member look-ups, load-more refusals, the timer and forgotten runs.
#include "app/web/web_chat_importer.h"

#include <gtest/gtest.h>

#include "app/web/import_test_support.h"
#include "platform/defaults/defaults.h"
#include <nlohmann/json.hpp>
#include "testkit/main_loop.h"

namespace app::web {
namespace {

using namespace std::chrono_literals;
using testkit::RunUntil;
using Stage = WebChatImporter::Stage;
using Kind = WebChatImporter::Stage::Kind;

// A list answer with encrypted rows of these web IDs and `total` chats.
std::string ListJSON(const std::vector<std::string>& ids, int64_t total) {
  // Puts the IDs in unescaped, so they must not hold quotes or backslashes. total is independent
  // of the number of rows, as it is in the page's own answer.
  std::string rows;
  for (const auto& id : ids) {
    if (!rows.empty()) rows += ",";
    rows += R"({"webID":")" + id + R"(","name":"Chat )" + id + R"(","snippet":"hi","age":"2m","avatarURL":""})";
  }
  return R"({"rows":[)" + rows + R"(],"total":)" + std::to_string(total) + "}";
}

// The core's answer to one import request; the IDs listed as unresolved are the ones the importer
// goes on to look up.
std::string ImportJSON(int64_t imported, const std::vector<std::string>& unresolved) {
  std::string list;
  for (const auto& id : unresolved) list += (list.empty() ? "\"" : ",\"") + id + "\"";
  return R"({"imported":)" + std::to_string(imported) + R"(,"unresolved":[)" + list + "]}";
}

// Consecutive numbers as text: Numbered(21, 7) gives "21" to "27".
std::vector<std::string> Numbered(int from, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(from + i));
  return out;
}

// Joins a scripted page, a scripted core and a clock that the tests move by hand to one importer.
// Tests change the answers, the account or the gates, start a run, and then read the record, the
// stages broadcast and the rows sent. The answers are read from these fields when a script or
// request is handled, so a change works for runs after SetUp too.
struct ImporterTest : ::testing::Test, ScriptedBridge {
  ImportPage page;
  platform::defaults::Defaults defaults;
  platform::mainloop::FakeEnv env{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  // Read through the accountID callback on each call, so resetting it in the middle of a run acts
  // as a sign-out.
  std::optional<std::string> account = "100";
  std::vector<std::string> logs;
  std::string listAnswer = ListJSON({"11"}, 5);
  std::vector<std::string> importAnswers = {ImportJSON(1, {})};  // by request, the last repeated
  size_t importCalls = 0;
  std::map<std::string, std::string> members;                     // web ID → member script answer
  std::unique_ptr<WebChatImporter> importer;
  std::vector<std::optional<Stage>> stages;  // at each activity broadcast
  int listedPosts = 0;
  platform::mainloop::Subscription activitySub, listedSub;

  void SetUp() override {
    // Answers by script name. A chat_member call for a web ID that is not in members fails, which
    // stands for a chat whose header could not be read.
    page.answer = [this](const std::string& name, const ScriptArguments& args) -> platform::Result<std::string> {
      if (name == "chat_list") return listAnswer;
      if (name == "chat_list_progress") return std::string("4");
      if (name == "chat_leave") return std::string("\"\"");
      if (name == "chat_member") {
        auto it = members.find(TextArgument(args, "webID"));
        if (it == members.end()) return platform::Fail("member script failed");
        // The quotes make the answer a JSON string, which the importer decodes as text.
        return "\"" + it->second + "\"";
      }
      return platform::Fail("unknown script");
    };
    core->On("web.importThreads", [this](const bridge::ScriptedCore::Sent&) -> platform::Result<std::string> {
      size_t n = ++importCalls;
      // Counts requests from 1: with two answers, the first request gets index 0, and the second
      // and later ones get index 1.
      const auto& a = importAnswers[std::min(n, importAnswers.size()) - 1];
      // An answer beginning with "error:" becomes a failure with the rest as its message; the
      // prefix is six characters long.
      if (a.starts_with("error:")) return platform::Fail(a.substr(6));
      return a;
    });
    Make();
  }
  void TearDown() override {
    // The importer holds a bare pointer to the bridge, so it goes before the bridge is stopped.
    importer.reset();
    Stop();
  }

  // Builds a new importer over the same defaults, which works like a relaunch: the stored count is
  // read again and the in-memory state starts empty.
  void Make() {
    WebChatImporter::Options o;
    o.page = &page;
    o.core = bridge.get();
    o.defaults = &defaults;
    o.listedChatsKey = "WebListedChats.k";
    o.accountID = [this] { return account; };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    importer = std::make_unique<WebChatImporter>(env, std::move(o));
    // Records the stage at the moment of each broadcast; an empty entry marks the end of a run or
    // a stop().
    activitySub = importer->activityChanged.Subscribe([this] { stages.push_back(importer->stage()); });
    listedSub = importer->listedChatsChanged.Subscribe([this] { ++listedPosts; });
  }

  // Runs one run to its end, moving the fake environment past the retry waits.
  void RunOnce(int64_t target) {
    auto run = importer->runNow(target);
    ASSERT_TRUE(RunUntil([&] {
      // Time moves only once the list script was called and some timer is pending, so a run that
      // succeeds may end with the clock untouched. Five seconds is just the retry wait, so a step
      // is enough to bring on the next attempt.
      if (!run.Done() && env.pendingTimers() > 0 && page.Count("chat_list") > 0) env.advance(5s);
      return run.Done();
    }));
  }
  // One element for each import request since the fixture was made, holding that request's whole
  // array of rows.
  std::vector<nlohmann::json> SentRows() {
    std::vector<nlohmann::json> out;
    for (const auto& r : core->RequestsFor("web.importThreads")) out.push_back(nlohmann::json::parse(r.params)["rows"]);
    return out;
  }
};

TEST_F(ImporterTest, TwoCallsAtOnceShareOneRunAndBothReturnWhenItEnds) {
  // Keeps the list call open, so that both callers are certain to be waiting on the same run.
  page.gates["chat_list"].held = true;
  auto first = importer->runNow(0);
  auto second = importer->runNow(7);
  ASSERT_TRUE(RunUntil([&] { return page.Count("chat_list") == 1; }));
  EXPECT_FALSE(first.Done());
  EXPECT_FALSE(second.Done());
  page.gates["chat_list"].open();
  ASSERT_TRUE(RunUntil([&] { return first.Done() && second.Done(); }));
  EXPECT_EQ(page.Count("chat_list"), 1u);
  EXPECT_EQ(NumberArgument(page.evaluations[0].arguments, "target"), 0);  // the second caller's target is not used
  ASSERT_EQ(importer->log().size(), 1u);
  EXPECT_FALSE(importer->isRunning());
  // A second run would have taken the page again; one acquisition and one release show that the
  // callers shared it.
  EXPECT_EQ(page.acquisitions, 1);
  EXPECT_EQ(page.releases, 1);
}

// Walks the table of endings with a new page and importer for each case. Whatever the ending,
// there must be one record, no stage left and the page given back.
TEST_F(ImporterTest, EachWayARunEndsFilesItsRecord) {
  struct Case {
    const char* name;
    std::function<void(ImporterTest&)> arrange;
    // Empty when the error text is the decoder's and is not pinned down; the record must then
    // merely have some summary.
    std::string summary;
    bool failed;
    size_t requests;
    size_t listAttempts;
  };
  const Case cases[] = {
      {"the page cannot start (demo mode)", [](ImporterTest& t) { t.page.startAnswer = false; },
       "Zedadorad web couldn't be started.", true, 0, 0},
      {"waiting for the page fails",
       [](ImporterTest& t) { t.page.acquireError = platform::Error("the web session was reset"); },
       "the web session was reset", true, 0, 0},
      {"three failing attempts give the last error",
       [](ImporterTest& t) {
         // Shared ownership is needed because the page keeps the answer function after this
         // arranging lambda has returned.
         auto attempts = std::make_shared<int>(0);
         t.page.answer = [attempts](const std::string& name, const ScriptArguments&) -> platform::Result<std::string> {
           // The progress poller calls the page as well during the retry waits; without this line
           // its calls would be counted as attempts.
           if (name != "chat_list") return std::string("0");
           // Each failure has its own text, so the record shows that the last error is kept and
           // not the first.
           return platform::Fail("attempt " + std::to_string(++*attempts));
         };
       },
       "attempt 3", true, 0, 3},
      {"an undecodable answer counts as a failed attempt",
       [](ImporterTest& t) { t.listAnswer = R"({"rows":"no","total":1})"; }, "", true, 0, 3},
      {"signed out during the read",
       [](ImporterTest& t) {
         t.page.answer = [&t](const std::string&, const ScriptArguments&) -> platform::Result<std::string> {
           // The sign-out falls between the run's start and its check after the read. The list
           // itself is good, and still no import request may go out.
           t.account.reset();
           return ListJSON({"11"}, 3);
         };
       },
       "Logged out while the chat list was read.", true, 0, 1},
      {"another account signed in during the read",
       [](ImporterTest& t) {
         t.page.answer = [&t](const std::string&, const ScriptArguments&) -> platform::Result<std::string> {
           // A different ID must end the run just like no ID, although somebody is signed in.
           t.account = "200";
           return ListJSON({"11"}, 3);
         };
       },
       "Logged out while the chat list was read.", true, 0, 1},
      {"no encrypted rows", [](ImporterTest& t) { t.listAnswer = ListJSON({}, 9); },
       "Zedadorad web showed no encrypted chats.", false, 0, 1},
      {"one row", [](ImporterTest& t) { t.listAnswer = ListJSON({"11"}, 9); },
       "Read 1 encrypted chat from Zedadorad web's chat list.", false, 1, 1},
      {"two rows", [](ImporterTest& t) { t.listAnswer = ListJSON({"11", "12"}, 9); },
       "Read 2 encrypted chats from Zedadorad web's chat list.", false, 1, 1},
      {"the core refuses the rows", [](ImporterTest& t) { t.importAnswers = {"error:database locked"}; },
       "database locked", true, 1, 1},
      {"the core's answer does not decode", [](ImporterTest& t) { t.importAnswers = {R"({"imported":1})"}; }, "",
       true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The importer points at the page, so it has to go before the page is replaced.
    importer.reset();
    page = ImportPage();
    account = "100";
    listAnswer = ListJSON({"11"}, 5);
    importAnswers = {ImportJSON(1, {})};
    importCalls = 0;
    // The scripted core keeps its requests over all the cases, so each case is judged by the
    // difference.
    size_t before = core->RequestsFor("web.importThreads").size();
    // Installs the standard answers and a new importer. arrange runs after it, since its own
    // answer function would be overwritten otherwise.
    SetUp();
    c.arrange(*this);
    RunOnce(0);
    ASSERT_EQ(importer->log().size(), 1u);
    const auto& record = importer->log()[0];
    if (!c.summary.empty()) {
      EXPECT_EQ(record.summary, c.summary);
    }
    EXPECT_FALSE(record.summary.empty());
    EXPECT_EQ(record.failed, c.failed);
    EXPECT_EQ(core->RequestsFor("web.importThreads").size() - before, c.requests);
    EXPECT_EQ(page.Count("chat_list"), c.listAttempts);
    EXPECT_FALSE(importer->stage().has_value());
    // The page must be given back on each path, also where it was never acquired and both counts
    // are 0.
    EXPECT_EQ(page.acquisitions, page.releases);
  }
}

// Two failures and a success put the attempts at 0 s, 5 s and 10 s on the fake clock.
TEST_F(ImporterTest, RetriesWaitFiveSecondsBetweenAttempts) {
  auto attempts = std::make_shared<int>(0);
  page.answer = [this, attempts](const std::string& name, const ScriptArguments&) -> platform::Result<std::string> {
    if (name != "chat_list") return std::string("0");
    if (++*attempts < 3) return platform::Fail("not yet");
    return listAnswer;
  };
  auto run = importer->runNow(0);
  ASSERT_TRUE(RunUntil([&] { return page.Count("chat_list") == 1; }));
  // Lets the failed attempt reach its sleep before the clock moves; a timer set after the advance
  // would be due later than the test expects.
  testkit::Drain();
  // One millisecond short of the wait must not bring the second attempt, and the last millisecond
  // must.
  env.advance(4999ms);
  testkit::Drain();
  EXPECT_EQ(page.Count("chat_list"), 1u);
  env.advance(1ms);
  ASSERT_TRUE(RunUntil([&] { return page.Count("chat_list") == 2; }));
  env.advance(5s);
  ASSERT_TRUE(RunUntil([&] { return run.Done(); }));
  ASSERT_EQ(importer->log().size(), 1u);
  EXPECT_FALSE(importer->log()[0].failed);
  // The progress poller asked the page every half second while the list was read (0.5 s … 9.5 s;
  // at 10 s the retry, due earlier, answered first).
  EXPECT_EQ(page.Count("chat_list_progress"), 19u);
  // and not after the run.
  env.advance(5s);
  testkit::Drain();
  EXPECT_EQ(page.Count("chat_list_progress"), 19u);
}

TEST_F(ImporterTest, StagesAndActivityRowsOfALoadMoreRunLookingUpMembers) {
  // Seven encrypted rows among 30 chats; the target of 31 below is one more than the list holds,
  // as loadMore would ask.
  listAnswer = ListJSON(Numbered(21, 7), 30);
  // The first request leaves all seven unresolved, which forces the look-ups; the second settles
  // them.
  importAnswers = {ImportJSON(0, Numbered(21, 7)), ImportJSON(7, {})};
  for (const auto& id : Numbered(21, 7)) members[id] = "9000" + id;
  page.gates["chat_list"].held = true;
  // Stops at the fourth look-up, when three are behind, so the row and its progress can be
  // examined in the middle of the stage.
  page.holdAt["chat_member"] = 4;
  const auto started = env.now();
  auto run = importer->runNow(31);
  ASSERT_TRUE(RunUntil([&] { return page.Count("chat_list") == 1; }));
  // The poller reports the page's count while the list is read.
  env.advance(500ms);
  ASSERT_TRUE(RunUntil([&] { return importer->stage() == Stage::reading(4); }));
  page.gates["chat_list"].open();
  ASSERT_TRUE(RunUntil([&] { return page.gates["chat_member"].waiting() == 1; }));
  EXPECT_EQ(page.Count("chat_member"), 4u);
  auto items = importer->activityItems();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].title, "More chats");
  EXPECT_EQ(items[0].status, "Finding out who's in new chats: 3 of 7");
  ASSERT_TRUE(items[0].progress);
  EXPECT_DOUBLE_EQ(*items[0].progress, 3.0 / 7.0);
  EXPECT_EQ(items[0].section, ActivityItem::Section::now);
  EXPECT_EQ(items[0].kind, ActivityItem::Kind::running);
  EXPECT_EQ(items[0].name, "Chat List");
  EXPECT_EQ(items[0].date, started);
  page.gates["chat_member"].open();
  ASSERT_TRUE(RunUntil([&] { return run.Done(); }));

  // Reading appears twice, as 0 at the start and as 4 from the single poll. Saving comes once
  // before the look-ups and once after; leaving the chat has no stage of its own.
  std::vector<std::optional<Stage>> want = {Stage::of(Kind::startingWebApp), Stage::of(Kind::waitingForPage),
                                            Stage::reading(0), Stage::reading(4), Stage::of(Kind::saving)};
  for (int i = 0; i < 7; ++i) want.push_back(Stage::matching(i, 7));
  want.push_back(Stage::of(Kind::saving));
  want.push_back(std::nullopt);
  EXPECT_EQ(stages, want);
  EXPECT_EQ(page.Names().back(), "chat_leave");
  auto sent = SentRows();
  ASSERT_EQ(sent.size(), 2u);
  // The first request goes out before any header was read, so it can carry no user ID.
  EXPECT_FALSE(sent[0][0].contains("userID"));
  // Index 6 is web ID 27, whose scripted member is "9000" followed by "27".
  EXPECT_EQ(sent[1][6]["userID"], "900027");
  EXPECT_TRUE(importer->reachedEnd());  // 30 chats for a target of 31

  // The record fixed its times when the run ended, so the later minute and a half must not show in
  // its duration.
  env.advance(90s);
  items = importer->activityItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].section, ActivityItem::Section::done);
  EXPECT_EQ(items[0].kind, ActivityItem::Kind::done);
  EXPECT_EQ(items[0].title, "Encrypted chats");
  EXPECT_EQ(items[0].status, "Read 7 encrypted chats from Zedadorad web's chat list.");
  EXPECT_EQ(items[0].duration, 0.5) << "the half second the poller was moved on";
  // The line about start() is absent because runNow was called directly. The first import, which
  // left chats unresolved, adds no line either.
  EXPECT_EQ(logs, (std::vector<std::string>{"WebChatImporter:starting, reading 31",
                                            "WebChatImporter:found 7 encrypted chats in web list (30 chats)",
                                            "WebChatImporter:imported 7, unresolved 0"}));
}

// Each step is one read with a target and a total, checked against the count in memory, the stored
// count, the end flag and the broadcast. A case begins with a new importer, so its first step is
// the first read after launch.
TEST_F(ImporterTest, ListedChatsFollowSuccessfulReads) {
  struct Step {
    int64_t target;
    int64_t total;
    int64_t listed;      // afterwards
    bool reachedEnd;     // afterwards
    bool posted;         // listedChatsChanged posted
  };
  struct Case {
    const char* name;
    int64_t stored;
    bool stopFirst;  // after the first step
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a total of 0 leaves the count", 12, false, {{0, 0, 12, false, false}}},
      {"a smaller later read keeps the larger count", 0, false, {{0, 20, 20, false, true}, {0, 8, 20, false, false}}},
      {"after stop() the first read sets what it saw", 0, true, {{0, 20, 20, false, true}, {0, 8, 8, false, true}}},
      {"the first read after launch takes what it saw", 25, false, {{0, 8, 8, false, true}}},
      {"31 asked, 30 found: the end", 0, false, {{31, 30, 30, true, true}, {0, 30, 30, false, false}}},
      {"the same value writes and posts nothing", 30, false, {{0, 30, 30, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importer.reset();
    defaults.Remove("WebListedChats.k");
    if (c.stored) {
      ASSERT_TRUE(defaults.SetJson("WebListedChats.k", std::to_string(c.stored)));
    }
    Make();
    EXPECT_EQ(importer->listedChats(), c.stored);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // No rows are needed: the count is updated before the run looks at whether there is anything
      // to import.
      listAnswer = ListJSON({}, s.total);
      listedPosts = 0;
      // RunOnce works over the same importer for the steps of a case, so the second step meets the
      // count the first one left.
      RunOnce(s.target);
      EXPECT_EQ(importer->listedChats(), s.listed) << "step " << i;
      EXPECT_EQ(importer->reachedEnd(), s.reachedEnd) << "step " << i;
      EXPECT_EQ(listedPosts > 0, s.posted) << "step " << i;
      // With neither a stored nor a listed count the key would be absent, as setting an equal
      // value writes nothing.
      EXPECT_EQ(defaults.Json("WebListedChats.k").value_or("none"),
                s.listed || c.stored ? std::to_string(s.listed) : "none")
          << "step " << i;
      if (i == 0 && c.stopFirst) {
        // The count falls from 20 to 0 in memory and in the defaults, and the next step's total of
        // 8 is then taken although it is smaller.
        importer->stop();
        EXPECT_EQ(importer->listedChats(), 0);
        EXPECT_EQ(defaults.Json("WebListedChats.k"), "0");
      }
    }
  }
}

// Goes through the refusals one by one. The clock is moved ahead before most calls, so that the
// gap between calls is not what turns them down.
TEST_F(ImporterTest, LoadMoreIsRefusedUntilItsRulesAllowIt) {
  listAnswer = ListJSON({}, 30);
  RunOnce(0);
  ASSERT_EQ(importer->listedChats(), 30);
  // The run of loadMore starts on the next turn of the main loop; the fake page answers at once.
  auto loadMore = [&](bool waitForTheEnd = true) {
    // A new list call is taken as the sign that loadMore was accepted, since it returns nothing
    // itself.
    size_t before = page.Count("chat_list");
    importer->loadMore();
    testkit::Drain();
    bool started = page.Count("chat_list") > before;
    if (started && waitForTheEnd) {
      EXPECT_TRUE(RunUntil([&] { return !importer->isRunning(); }));
    }
    return started;
  };
  // The earlier run was not a loadMore, so there is no previous time to keep a gap from.
  EXPECT_TRUE(loadMore());
  EXPECT_EQ(NumberArgument(page.evaluations.back().arguments, "target"), 31);
  // 31 were asked for and the answer still says 30.
  ASSERT_TRUE(importer->reachedEnd());
  env.advance(10s);
  EXPECT_FALSE(loadMore()) << "the end was reached";
  RunOnce(0);  // a target-0 read (the timer's) clears the end
  EXPECT_FALSE(importer->reachedEnd());
  env.advance(10s);
  account.reset();
  EXPECT_FALSE(loadMore()) << "no account";
  account = "100";
  listAnswer = ListJSON({}, 50);
  // The target is 31 again and the total 50, so the end is not reached and the count rises to 50.
  // This call also sets the time from which the next gap is measured; the refused ones before it
  // did not.
  EXPECT_TRUE(loadMore());
  EXPECT_FALSE(importer->reachedEnd());
  env.advance(3s);
  EXPECT_FALSE(loadMore()) << "exactly 3 s later";
  // The gap must be longer than 3 s, so one more millisecond is enough.
  env.advance(1ms);
  // Holds the list call so that the run is still going when the next loadMore comes.
  page.gates["chat_list"].held = true;
  listAnswer = ListJSON({}, 60);
  EXPECT_TRUE(loadMore(false));
  ASSERT_TRUE(importer->isRunning());
  env.advance(10s);
  EXPECT_FALSE(loadMore()) << "a run is going";
  page.gates["chat_list"].open();
  ASSERT_TRUE(RunUntil([&] { return !importer->isRunning(); }));
  // stop() clears the end as well.
  listAnswer = ListJSON({}, 3);
  env.advance(10s);
  // Asks for 61 after the read of 60 and sees 3, which marks the end while the count stays at 60.
  EXPECT_TRUE(loadMore());
  ASSERT_TRUE(importer->reachedEnd());
  importer->stop();
  env.advance(10s);
  // The count is 0 after stop(), so this asks for 1.
  EXPECT_TRUE(loadMore());
}

TEST_F(ImporterTest, TheLogKeepsTheTwentyNewestRecords) {
  for (int i = 0; i < 21; ++i) {
    // Only the very first run finds no rows. Its summary differs from the others, so its absence
    // at the back shows that the oldest record was the one dropped.
    listAnswer = ListJSON(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{"11"}, 3);
    env.advance(1s);
    RunOnce(0);
  }
  ASSERT_EQ(importer->log().size(), 20u);
  EXPECT_EQ(importer->log().back().summary, "Read 1 encrypted chat from Zedadorad web's chat list.");
  // The newest record is at the front: the clock has not moved since the last run ended.
  EXPECT_EQ(importer->log().front().ended, env.now());
}

TEST_F(ImporterTest, MemberLookUps) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<std::string> unresolved;
    std::map<std::string, std::string> members;
    // In the order of the calls. An unresolved ID that is missing here was skipped or lay beyond
    // the limit.
    std::vector<std::string> looked;  // web IDs given to the member script
    std::map<std::string, std::string> userIDs;  // in the second request
    // The scripted second answer always says 12 imported and two unresolved, so this line also
    // proves that the figures come from that answer and not from the first.
    std::string lastLog;
  };
  const Case cases[] = {
      {"twelve unresolved: ten looked up, two left",
       Numbered(1, 12),
       Numbered(1, 12),
       {{"1", "50001"}, {"10", "50010"}, {"11", "50011"}},
       Numbered(1, 10),
       {{"1", "50001"}, {"10", "50010"}},
       "WebChatImporter:imported 12, unresolved 2"},
      {"an empty answer leaves the row without a user",
       {"1", "2"},
       {"2"},
       {{"2", ""}},
       {"2"},
       {},
       "WebChatImporter:imported 12, unresolved 2"},
      {"an answer that is not an ID is not used",
       {"1"},
       {"1"},
       {{"1", "/profile.php?id=1"}},
       {"1"},
       {},
       "WebChatImporter:imported 12, unresolved 2"},
      {"a web ID of the core that is not digits reaches no script",
       {"1"},
       {"1x", "1"},
       {{"1", "50001"}},
       {"1"},
       {{"1", "50001"}},
       "WebChatImporter:imported 12, unresolved 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One importer and one core serve all the cases, so earlier requests are counted here and the
    // lists of page calls and stages are emptied.
    size_t before = core->RequestsFor("web.importThreads").size();
    page.evaluations.clear();
    stages.clear();
    listAnswer = ListJSON(c.rows, 40);
    importCalls = 0;
    importAnswers = {ImportJSON(0, c.unresolved), ImportJSON(12, {"a", "b"})};
    members = c.members;
    RunOnce(0);
    std::vector<std::string> looked;
    for (const auto& e : page.evaluations) {
      if (e.name == "chat_member") looked.push_back(TextArgument(e.arguments, "webID"));
    }
    EXPECT_EQ(looked, c.looked);
    auto sent = SentRows();
    // Each case sends twice, also when no look-up gave a user ID.
    ASSERT_EQ(sent.size(), before + 2);
    std::map<std::string, std::string> users;
    for (const auto& row : sent.back()) {
      if (row.contains("userID")) users[row["webID"]] = row["userID"];
    }
    EXPECT_EQ(users, c.userIDs);
    // Rows without a user ID are sent again too, so the second request is as long as the first.
    EXPECT_EQ(sent.back().size(), c.rows.size());
    EXPECT_EQ(logs.back(), c.lastLog);
    // Stages are counted by unresolved chats and not by script calls: the case with "1x" has two
    // stages but a single look-up.
    size_t n = std::min<size_t>(c.unresolved.size(), 10);
    std::vector<std::optional<Stage>> matching;
    for (const auto& s : stages) {
      if (s && s->kind == Kind::matching) matching.push_back(s);
    }
    ASSERT_EQ(matching.size(), n);
    EXPECT_EQ(matching.back(), Stage::matching(int64_t(n) - 1, int64_t(n)));
  }
}

// The page's answer holds one good row with a user ID it should not supply, one ID with a path in
// it and one empty ID. Just the first may reach the core, and without its user ID.
TEST_F(ImporterTest, RowsWithAWebIDThatIsNotDigitsAreDroppedFromThePagesAnswer) {
  listAnswer =
      R"({"rows":[{"webID":"12","name":"a","snippet":"","age":"","avatarURL":"","userID":"666"},)"
      R"({"webID":"12/../3","name":"b","snippet":"","age":"","avatarURL":""},)"
      R"({"webID":"","name":"c","snippet":"","age":"","avatarURL":""}],"total":3})";
  RunOnce(0);
  auto sent = SentRows();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_EQ(sent[0][0]["webID"], "12");
  EXPECT_FALSE(sent[0][0].contains("userID")) << "a user ID comes only from the chat's header";
}

// Two runs of one account overlap here, so comparing account IDs could not tell them apart. Only
// the generation raised by stop() does.
TEST_F(ImporterTest, ARunForgottenByStopSendsAndFilesNothingWhenTheSameAccountSignsInAgain) {
  page.gates["chat_list"].held = true;
  int lists = 0;
  page.answer = [&](const std::string& name, const ScriptArguments&) -> platform::Result<std::string> {
    if (name != "chat_list") return std::string("0");
    // The first list answer has web ID 1 and later ones 2, so the row that is sent shows which run
    // it came from.
    return ListJSON({++lists == 1 ? "1" : "2"}, 3);
  };
  auto old = importer->runNow(0);
  ASSERT_TRUE(RunUntil([&] { return page.Count("chat_list") == 1; }));
  importer->stop();
  EXPECT_FALSE(importer->stage());
  EXPECT_FALSE(importer->isRunning());
  size_t postsAfterStop = stages.size();
  auto fresh = importer->runNow(0);  // the same account again
  ASSERT_TRUE(RunUntil([&] { return page.Count("chat_list") == 2; }));
  page.gates["chat_list"].open();
  // The forgotten run must still come to its end and let its caller return, although it is no
  // longer the current run.
  ASSERT_TRUE(RunUntil([&] { return old.Done() && fresh.Done(); }));
  auto sent = SentRows();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0]["webID"], "2");
  // A record from the forgotten run would make this two.
  ASSERT_EQ(importer->log().size(), 1u);
  EXPECT_EQ(importer->listedChats(), 3);
  // The forgotten run gives the page back as well; the new run's reading depends on getting it.
  EXPECT_EQ(page.acquisitions, page.releases);
  // Only the new run posted after the stop.
  std::vector<std::optional<Stage>> after(stages.begin() + long(postsAfterStop), stages.end());
  EXPECT_EQ(after, (std::vector<std::optional<Stage>>{Stage::of(Kind::startingWebApp), Stage::of(Kind::waitingForPage),
                                                     Stage::reading(0), Stage::of(Kind::saving), std::nullopt}));
}

TEST_F(ImporterTest, StartRunsNowAndEvery600SecondsUntilStop) {
  importer->start();
  // Waits for both, because the record is filed a little before currentRun_ is cleared. A start()
  // in between would join the ending run and file no second record.
  ASSERT_TRUE(RunUntil([&] { return importer->log().size() == 1 && !importer->isRunning(); }));
  EXPECT_EQ(logs.front(), "WebChatImporter: start() called");
  importer->start();  // no second timer, one more run
  ASSERT_TRUE(RunUntil([&] { return importer->log().size() == 2 && !importer->isRunning(); }));
  // Counted from the first start(): had the second one set the timer anew or added another, the
  // number of runs after these 600 s or the next would be off.
  env.advance(599s);
  testkit::Drain();
  EXPECT_EQ(importer->log().size(), 2u);
  env.advance(1s);
  ASSERT_TRUE(RunUntil([&] { return importer->log().size() == 3 && !importer->isRunning(); }));
  // The second period shows that the timer sets itself again each time it fires.
  env.advance(600s);
  ASSERT_TRUE(RunUntil([&] { return importer->log().size() == 4 && !importer->isRunning(); }));
  importer->stop();
  EXPECT_FALSE(importer->isStarted());
  // Two full periods pass without a run, so neither the pending timer nor a successor outlived
  // stop().
  env.advance(1200s);
  testkit::Drain();
  EXPECT_EQ(importer->log().size(), 4u);
  // The timer holds the importer weakly.
  importer->start();
  ASSERT_TRUE(RunUntil([&] { return importer->log().size() == 5 && !importer->isRunning(); }));
  importer.reset();
  env.advance(600s);
  testkit::Drain();
}

// The call still has to finish, which RunOnce checks, but the page is not started and no stage is
// broadcast.
TEST_F(ImporterTest, RunNowWithoutAnAccountDoesNothing) {
  account.reset();
  RunOnce(0);
  EXPECT_TRUE(importer->log().empty());
  EXPECT_EQ(page.starts, 0);
  EXPECT_TRUE(stages.empty());
}

// Tells two kinds of bad input apart. A missing field, a wrong type or a negative total rejects
// the whole answer, while a well-formed row with a bad web ID such as "1 " is dropped and the
// answer stands.
TEST(ChatListAnswer, DecodesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    size_t rows;
  };
  const Case cases[] = {
      {R"({"rows":[],"total":0})", true, 0},
      {R"({"rows":[{"webID":"1","name":"","snippet":"","age":"","avatarURL":""}],"total":1})", true, 1},
      {R"({"rows":[{"webID":"1","name":"","snippet":"","age":""}],"total":1})", false, 0},
      {R"({"rows":[{"webID":1,"name":"","snippet":"","age":"","avatarURL":""}],"total":1})", false, 0},
      {R"({"rows":[],"total":-1})", false, 0},
      {R"({"rows":[],"total":"3"})", false, 0},
      {R"({"rows":[{"webID":"1 ","name":"","snippet":"","age":"","avatarURL":""}],"total":1})", true, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = WebChatImporter::DecodeListResult(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      // Compared only for answers that decode; the 0 in the rejected cases is filler.
      EXPECT_EQ(r->rows.size(), c.rows);
    }
  }
}

TEST(ChatImporterStage, StatusTexts) {
  // Reading has two texts: a count of 0 says that the list is still awaited, and a higher one
  // gives the number.
  const std::pair<Stage, const char*> cases[] = {
      {Stage::reading(0), "Waiting for the chat list to appear\u2026"},
      {Stage::reading(12), "Reading the chat list: 12 chats so far"},
      {Stage::matching(3, 7), "Finding out who's in new chats: 3 of 7"},
      {Stage::of(Kind::startingWebApp), "Starting Zedadorad web\u2026"},
      {Stage::of(Kind::waitingForPage), "Waiting for Zedadorad web to finish another task\u2026"},
      {Stage::of(Kind::saving), "Saving the chat list\u2026"},
  };
  for (const auto& [stage, text] : cases) EXPECT_EQ(stage.statusText(), text);
}

}  // namespace
}  // namespace app::web
