// Keeping the hidden page usable over a scripted web view and a fake environment:
// failed first loads are loaded again after a growing wait, an ended web
// content process is loaded again, and a page using too much memory is
// restarted in a new process only when nothing needs it. The /proc reader of
// the footprint runs over a fixture process table.
#include <gtest/gtest.h>

#include <fstream>

#include "app/web/web_process_memory.h"
#include "app/web/web_test_support.h"

namespace app::web {
namespace {

using namespace std::chrono_literals;
using testkit::Drain;
using testkit::RunUntil;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kMessages[] = "https://web.test/messages/new/";

struct FakeProcessMemory : WebProcessMemory {
  std::optional<uint64_t> footprint() const override { return figures.empty() ? std::nullopt : figures.front(); }
  // Each read gives the front figure; the test moves on with next().
  std::vector<std::optional<uint64_t>> figures;
  // The last figure is never removed, so later reads keep returning it.
  void next() {
    if (figures.size() > 1) figures.erase(figures.begin());
  }
};

// Runs each test on a fresh scripted page whose memory figures come from `memory`. The page is
// given a pointer to that member, so TearDown stops the page before the member goes.
struct RecoveryTest : ::testing::Test, ScriptedWebPage {
  void SetUp() override {
    StartScriptedPage([this](SharedWebPageOptions& o) {
      o.processMemory = &memory;
    });
  }
  void TearDown() override { StopScriptedPage(); }

  size_t Loads(const std::string& url = kMessages) { return std::count(page->loads.begin(), page->loads.end(), url); }
  bool Logged(const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  // For lines that carry a figure or other changing text after a fixed beginning.
  size_t LoggedStarting(const std::string& start) {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(start); });
  }
  // A start whose page load the test ends.
  platform::mainloop::Task<bool> PendingStart() {
    // Has to be set before the start, because `page` doesn't exist until the start has created it;
    // the wait below checks for that too.
    prepare = [](ScriptedPageBackend& p) { p.finishLoadsAtOnce = false; };
    auto start = web->start(false);
    EXPECT_TRUE(RunUntil([&] { return page && Loads() == 1; }));
    Drain();  // the start waits for the load now
    return start;
  }

  FakeProcessMemory memory;
};

// The wait doubles from 5 s: four failures give 40 s, and five would give 80 s but are held at 60
// s. The count of 40 checks that a long series of failures stays at that limit.
TEST(ReloadDelay, GrowsFromFiveSecondsToAMinute) {
  const std::pair<int, std::chrono::seconds> cases[] = {{-1, 0s}, {0, 0s},  {1, 5s},  {2, 10s},
                                                        {3, 20s}, {4, 40s}, {5, 60s}, {6, 60s}, {40, 60s}};
  for (auto [failures, delay] : cases) EXPECT_EQ(ReloadDelay(failures), delay) << failures;
}

TEST_F(RecoveryTest, FailedFirstLoadsAreLoadedAgainAfterAGrowingWaitUntilOneSucceeds) {
  auto start = PendingStart();
  // The second 60 s shows that the wait stays at its limit instead of growing on.
  const std::chrono::seconds waits[] = {5s, 10s, 20s, 40s, 60s, 60s};
  int n = 0;
  for (auto wait : waits) {
    SCOPED_TRACE(++n);
    size_t loads = Loads();
    page->failLoad();
    EXPECT_EQ(web->failedLoads(), n);
    EXPECT_EQ(logs.back(), "WebSync: loading failed (ScriptedPage 2, " + std::to_string(n) +
                               " in a row): could not connect");
    // Only the first failure ends the start. It answers true although nothing has loaded, so
    // hasLoaded, not the start's answer, tells whether the page can be used.
    if (n == 1) {
      ASSERT_TRUE(Finish(start)) << "the first failure lets the start's caller go on";
      EXPECT_TRUE(start.Get());
      EXPECT_FALSE(web->hasLoaded());
    }
    // Stopping 1 ms short and then adding that millisecond pins the exact length of the wait.
    env.advance(wait - 1ms);
    EXPECT_EQ(Loads(), loads) << "loaded again too early";
    env.advance(1ms);
    EXPECT_EQ(Loads(), loads + 1);
    EXPECT_EQ(logs.back(), "WebSync: loading Zedadorad again after a failed load");
  }
  // Ends the load begun in the last round. A success clears both the count and any planned reload.
  page->finishLoad();
  EXPECT_TRUE(web->hasLoaded());
  EXPECT_EQ(web->failedLoads(), 0);
  EXPECT_FALSE(web->isReloadScheduled());

  // The next failure of a first load waits 5 s again.
  page->finishLoadsAtOnce = false;
  // Reloading makes the page count as not loaded again, which is why the failure below is counted.
  auto reload = web->reloadPage();
  size_t loads = Loads();
  page->failLoad();
  EXPECT_EQ(web->failedLoads(), 1);
  ASSERT_TRUE(Finish(reload));
  env.advance(5s);
  EXPECT_EQ(Loads(), loads + 1);
}

TEST_F(RecoveryTest, CancelledLoadsAndFailuresOfALoadedPageAreNotCounted) {
  auto start = PendingStart();
  page->failLoad(/*cancelled=*/true);
  Drain();
  EXPECT_FALSE(start.Done()) << "a replaced load's waiters wait for the load that replaced it";
  EXPECT_EQ(web->failedLoads(), 0);
  EXPECT_FALSE(web->isReloadScheduled());
  EXPECT_TRUE(logs.empty());

  // Stands for the load that replaced the cancelled one; when it finishes, the start that was
  // still waiting is released.
  auto replacing = web->reloadPage();
  page->finishLoad();
  ASSERT_TRUE(Finish(start));
  // A failure of an in-page load once the page has loaded.
  page->onLoadFailed(LoadFailure{false, "ScriptedPage", 2, "could not connect"});
  // This failure was not a cancelled one, so it is the page having loaded before that keeps it out
  // of the count.
  EXPECT_EQ(web->failedLoads(), 0);
  EXPECT_FALSE(web->isReloadScheduled());
  EXPECT_TRUE(logs.empty());
}

TEST_F(RecoveryTest, AReloadDueWhileThePageIsHeldWaitsForItAndAResetCancelsIt) {
  auto start = PendingStart();
  page->failLoad();
  ASSERT_TRUE(Finish(start));
  auto use = web->acquireExclusiveAccess();
  ASSERT_TRUE(Finish(use));
  // A reload that falls due under a held page is put off by another wait, not dropped. The second
  // round shows that this repeats.
  for (int round = 0; round < 2; ++round) {
    env.advance(5s);
    EXPECT_EQ(Loads(), 1u) << "not under the page's user";
    EXPECT_TRUE(web->isReloadScheduled());
  }
  // Releasing needs the number that the acquire returned. The reload doesn't follow at once but
  // when the current wait runs out.
  web->releaseExclusiveAccess(*use.Get());
  env.advance(5s);
  EXPECT_EQ(Loads(), 2u);

  page->failLoad();
  EXPECT_TRUE(web->isReloadScheduled());
  auto reset = web->resetSession(false);
  ASSERT_TRUE(Finish(reset));
  EXPECT_FALSE(web->isReloadScheduled());
  // No wait is longer than 60 s, so a reload that had survived the reset would have run by now.
  env.advance(60s);
  EXPECT_EQ(Loads(), 2u);
}

TEST_F(RecoveryTest, AnEndedProcessIsLoadedAgainOnlyWithASession) {
  struct Case {
    const char* name;
    bool session;
    bool logged;
  };
  const Case cases[] = {{"with a session", true, true}, {"without a session", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already started a page, so each case stops it and starts its own. The log is
    // emptied so that lines from the case before can't count.
    StopScriptedPage();
    logs.clear();
    SetUp();
    StartedPage();
    if (!c.session) {
      auto reset = web->resetSession(false);
      ASSERT_TRUE(Finish(reset));
    }
    // Counted after the reset, so only loads caused by the ended process make a difference.
    size_t loads = Loads();
    page->crashProcess();
    EXPECT_EQ(Logged("WebSync: the page's process ended; loading it again"), c.logged);
    EXPECT_EQ(Loads(), loads + (c.session ? 1 : 0));
    if (c.session) {
      EXPECT_FALSE(web->hasLoaded());
      ASSERT_TRUE(RunUntil([&] { return web->hasLoaded(); }));
    }
  }
}

TEST_F(RecoveryTest, ARestartEndsTheProcessThroughTheWebViewAndWaitsForTheNewPage) {
  StartedPage();
  // Keeps the new load open, so that the restart can be seen waiting between the process's end and
  // the finished page.
  page->finishLoadsAtOnce = false;
  auto restart = web->restartPage();
  EXPECT_EQ(page->processesEnded, 1);
  EXPECT_EQ(Loads(), 2u);
  Drain();
  EXPECT_FALSE(restart.Done()) << "it waits for the new page";
  page->finishLoad();
  ASSERT_TRUE(Finish(restart));
  EXPECT_TRUE(web->hasLoaded());
  // The backend reports an end asked for through terminateWebProcess as `requested`, and such an
  // end is not logged as unexpected.
  EXPECT_EQ(LoggedStarting("WebSync: the page's process ended"), 0u) << "our own restart is not an unexpected end";

  // No process to end: a plain reload.
  page->hasProcess = false;
  auto again = web->restartPage();
  EXPECT_EQ(Loads(), 3u);
  page->finishLoad();
  ASSERT_TRUE(Finish(again));
  EXPECT_EQ(page->processesEnded, 1);

  // A restart after the session went is not left waiting for a load that never comes.
  page->hasProcess = true;
  auto reset = web->resetSession(false);
  ASSERT_TRUE(Finish(reset));
  auto late = web->restartPage();
  ASSERT_TRUE(Finish(late));
  // The count is unchanged: without a session the restart finishes without loading anything.
  EXPECT_EQ(Loads(), 3u);
}

TEST_F(RecoveryTest, TheMemoryCheckRestartsABigPageOnlyWhenNothingNeedsIt) {
  struct Case {
    const char* name;
    std::optional<uint64_t> footprint;
    std::function<void(RecoveryTest&)> arrange;
    bool restarts;
  };
  // The limit itself doesn't trigger a restart, only a figure above it. The arranged cases use 900
  // MiB, well over the limit, so nothing but their own condition can hold the restart back.
  const Case cases[] = {
      {"801 MiB", 801 * kMiB, nullptr, true},
      {"exactly 800 MiB", 800 * kMiB, nullptr, false},
      {"no figure (the process can't be told apart)", std::nullopt, nullptr, false},
      {"restore window shown", 900 * kMiB, [](RecoveryTest& t) { t.page->windowVisible = true; }, false},
      {"a call", 900 * kMiB, [](RecoveryTest& t) { t.web->hasCallActivity = [] { return true; }; }, false},
      {"another host", 900 * kMiB, [](RecoveryTest& t) { t.page->url = "https://other.test/messages/new/"; }, false},
      {"not loaded", 900 * kMiB, [](RecoveryTest& t) {
         t.page->finishLoadsAtOnce = false;
         auto reload = t.web->reloadPage();  // left loading
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopScriptedPage();
    logs.clear();
    SetUp();
    StartedPage();
    // The first figure is for the check, the second for the read after the page has loaded again.
    memory.figures = {c.footprint, 300 * kMiB};
    if (c.arrange) c.arrange(*this);
    // Lets the page's own timer run the check instead of calling checkMemory.
    env.advance(kMemoryCheckPeriod);
    if (!c.restarts) {
      Drain();
      EXPECT_EQ(page->processesEnded, 0);
      EXPECT_EQ(LoggedStarting("WebSync: the page uses"), 0u);
      continue;
    }
    // 801 * kMiB is logged as 801 MB, so the log's MB are units of 1024 * 1024 bytes.
    EXPECT_EQ(logs.back(), "WebSync: the page uses 801 MB, loading it again in a new process");
    // Has to come before the loop runs on: the read after the reload would otherwise find 801 MiB
    // again.
    memory.next();
    ASSERT_TRUE(RunUntil([&] { return Logged("WebSync: loaded again, the page uses 300 MB"); }));
    EXPECT_EQ(page->processesEnded, 1);
    EXPECT_TRUE(web->hasLoaded());
    EXPECT_FALSE(web->isBusy()) << "the page is free again";
    EXPECT_EQ(LoggedStarting("WebSync: the page's process ended"), 0u);
  }
}

TEST_F(RecoveryTest, TheMemoryCheckWaitsForAHeldPageAndMoreThanAnHourBetweenRestarts) {
  StartedPage();
  // The only figure stays at 900 MiB even after a restart, so the page is too big at every check,
  // and just the held page or the hour can prevent a restart.
  memory.figures = {900 * kMiB};
  auto use = web->acquireExclusiveAccess();
  ASSERT_TRUE(Finish(use));
  env.advance(kMemoryCheckPeriod);  // at 900 s
  Drain();
  EXPECT_EQ(page->processesEnded, 0) << "never under the page's user";
  web->releaseExclusiveAccess(*use.Get());

  env.advance(kMemoryCheckPeriod);  // at 1800 s: the first restart
  ASSERT_TRUE(RunUntil([&] { return page->processesEnded == 1 && web->hasLoaded() && !web->isBusy(); }));
  const auto restartedAt = env.elapsed();
  struct Step {
    std::chrono::milliseconds after;  // since the restart
    int restarts;                     // in all, after a check then
  };
  // The ticks at 900 s, 1800 s and 2700 s after it fall within the hour as well.
  const Step steps[] = {{3599s, 1}, {3600s, 1}, {3601s, 2}};
  for (auto s : steps) {
    SCOPED_TRACE(s.after.count());
    // The steps count from the restart, so only the remainder is advanced: 3599 s at first, then
    // one second for each further step.
    env.advance(restartedAt + s.after - env.elapsed());
    Drain();
    // The timer's checks fall on multiples of 900 s, so the seconds just before and after the hour
    // need a check of their own. Exactly 3600 s is still too early.
    auto check = web->checkMemory();
    ASSERT_TRUE(RunUntil([&] { return check.Done(); }));
    EXPECT_EQ(page->processesEnded, s.restarts);
  }
}

// ---- the footprint from /proc ----

struct ProcTable {
  struct Process {
    pid_t pid;
    pid_t parent;
    std::string command;  // its "comm" (in brackets in "stat")
    std::string argv0;
    std::optional<uint64_t> pssKB;
  };
  explicit ProcTable(const std::vector<Process>& processes) {
    for (const auto& p : processes) {
      auto dir = folder.path() / std::to_string(p.pid);
      std::filesystem::create_directories(dir);
      // The order is that of the real file: number, command in brackets, state, parent. The
      // numbers after the parent are only filler.
      std::ofstream(dir / "stat") << p.pid << " (" << p.command << ") S " << p.parent << " 1 1 0 -1 4194560";
      // Arguments in "cmdline" each end with a zero byte, so the program's path stops at the first
      // one.
      std::ofstream(dir / "cmdline") << p.argv0 << '\0' << "7" << '\0';
      if (p.pssKB) {
        // The Rss line before and the Pss_Anon line after make sure that the reader takes the
        // figure of "Pss:" and no similar one.
        std::ofstream(dir / "smaps_rollup") << "55d0-7fff ---p 00000000 00:00 0 [rollup]\nRss: 900000 kB\nPss:  "
                                            << *p.pssKB << " kB\nPss_Anon: 1 kB\n";
      }
    }
    std::filesystem::create_directories(folder.path() / "self");  // not a process number
  }
  testkit::TempDir folder{"orvane-proc"};
};

TEST(ProcWebProcessMemory, ReadsTheOneWebContentProcessBelowThisOne) {
  using P = ProcTable::Process;
  const std::string web = "/usr/libexec/webkitgtk-6.0/WebKitWebProcess";
  const P self{100, 1, "orvane", "/usr/bin/orvane", 10};
  // The kernel cuts a command name to 15 characters, hence the shortened names here; only the
  // first argument has the full one.
  const P network{200, 100, "WebKitNetworkPr", "/usr/libexec/webkitgtk-6.0/WebKitNetworkProcess", 5000};
  const P sandbox{300, 100, "bwrap", "bwrap", 10};
  // Its parent is the sandbox, not process 100 itself, so the reader has to follow the parents
  // upwards. The figure is 1 kB more than 800 MiB.
  const P sandboxed{301, 300, "WebKitWebProces", web, 819201};
  const P another{400, 1, "WebKitWebProces", web, 2000};  // another program's
  const P second{302, 300, "WebKitWebProces", web, 3000};
  // Taking the first ")" as the end of the command would give parent 1 and miss this process; with
  // the last ")" the parent is 100.
  const P oddName{500, 100, "a) S 1 (b", web, 4000};
  struct Case {
    const char* name;
    std::vector<P> table;
    std::optional<uint64_t> bytes;
  };
  // With two matching processes there is no telling which one shows the page, so the answer is
  // none rather than a sum or a guess. Figures are in kB and come back as bytes.
  const Case cases[] = {
      {"one, in a sandbox", {self, network, sandbox, sandboxed, another}, 819201ull * 1024},
      {"two of ours", {self, network, sandbox, sandboxed, second}, std::nullopt},
      {"none of ours", {self, network, another}, std::nullopt},
      {"a command with brackets and spaces", {self, oddName}, 4000ull * 1024},
      {"no smaps_rollup", {self, {301, 100, "WebKitWebProces", web, std::nullopt}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTable proc(c.table);
    EXPECT_EQ(ProcWebProcessMemory(proc.folder.path(), 100).footprint(), c.bytes);
  }
  // A process table that can't be opened gives no figure instead of an exception.
  EXPECT_EQ(ProcWebProcessMemory("/nonexistent/proc", 100).footprint(), std::nullopt);
}

}  // namespace
}  // namespace app::web
