// The history run's rules over a real importer (in-memory defaults, a fake
// environment): message times in page IDs, the outcome of a page
// that showed nothing usable, and the saved coverage.
#include "app/web/history_run_rules.h"

#include <gtest/gtest.h>

#include "app/web/import_test_support.h"
#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"

namespace app::web {
namespace history_run_rules_test {

using namespace std::chrono_literals;
using Importer = WebHistoryImporter;
using Mode = Importer::Mode;
using Result = Importer::Record::Result;

// The two 2010 cases sit on either side of the limit: 1262304000000 << 22 plus 4194303 is the last
// value refused, and the next number shifts down to 1262304000001.
TEST(HistoryRunRules, MessageTimes) {
  struct Case {
    const char* id;
    std::optional<int64_t> want;
  } cases[] = {
      {"mid7130316800000012345", std::nullopt},          // no "."
      {"mid.", std::nullopt},                           // nothing after it
      {"mid.+", std::nullopt},
      {"mid.+7130316800000012345", 1700000000000},      // a leading "+"
      {"mid.7130316800000012345", 1700000000000},
      {"a.b.7130316800000012345", 1700000000000},       // after the last "."
      {"mid.5294486716420194303", std::nullopt},        // the start of 2010 and all within its millisecond
      {"mid.5294486716420194304", 1262304000001},       // the next millisecond
      {"mid.-7130316800000012345", std::nullopt},
      {"mid.71303168000000123x", std::nullopt},
      {"mid. 7130316800000012345", std::nullopt},
      {"mid.99999999999999999999", std::nullopt},       // beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(MessageTime(c.id), c.want) << c.id;
}

// Gives each test its own importer, with its own defaults and a clock that stands still. The
// importer gets plain pointers to the defaults, the run and the page, so they are declared before
// it and outlive it.
struct RulesTest : ::testing::Test {
  platform::defaults::Defaults defaults;
  platform::mainloop::FakeEnv env{DateFromSecondsSince2001(800'000'000)};
  ScriptedHistoryRun run;
  ImportPage page;
  std::unique_ptr<Importer> importer;

  void SetUp() override {
    Importer::Options o;
    o.defaults = &defaults;
    o.run = &run;
    o.page = &page;
    importer = std::make_unique<Importer>(env, std::move(o));
  }
  // Destroys the importer while the objects it points to still exist, then lets the main loop
  // finish what is queued.
  void TearDown() override {
    importer.reset();
    testkit::Drain();
  }
  // Writes the date under the importer's own key, counted back from the fake clock, so no restore
  // has to run. A later call replaces the earlier date.
  void RestoredAgo(std::chrono::seconds ago) {
    ASSERT_TRUE(defaults.SetJson(importer->restoredAtKey(), *model::Encode(SecondsSince2001(env.now() - ago))));
  }
  // Builds the count through recordOutcome, one retrying outcome per try. The assertion needs an
  // ID that has no tries yet.
  void Tries(const std::string& id, int n) {
    for (int i = 0; i < n; ++i) importer->recordOutcome({id, Mode::latest, false}, Result::retrying, "");
    ASSERT_EQ(importer->tries().at(id), n);
  }
};

TEST_F(RulesTest, RestoreOutcome) {
  EXPECT_EQ(RestoreOutcome(*importer, "a", env.now()), Result::needsRestore) << "no restore ever";
  RestoredAgo(10min);
  EXPECT_EQ(RestoreOutcome(*importer, "a", env.now()), Result::retrying) << "a restore 10 minutes ago";
  // At exactly 1800 s the restore is no longer recent, so the tries decide: "a" has none, and 0 +
  // 1 is below the limit.
  RestoredAgo(1800s);
  EXPECT_EQ(RestoreOutcome(*importer, "a", env.now()), Result::retrying) << "1800 s ago, no tries";
  RestoredAgo(2h);
  Tries("four", 4);
  Tries("five", 5);
  EXPECT_EQ(RestoreOutcome(*importer, "four", env.now()), Result::retrying);
  EXPECT_EQ(RestoreOutcome(*importer, "five", env.now()), Result::needsRestore);
  // The same five tries that gave needsRestore a moment ago now give retrying, because the recent
  // restore is looked at first.
  RestoredAgo(1799s);
  EXPECT_EQ(RestoreOutcome(*importer, "five", env.now()), Result::retrying) << "within 1800 s, whatever the tries";
}

TEST_F(RulesTest, Coverage) {
  // Page IDs of the times 1700000000000 + n ms.
  auto id = [](int64_t n) { return "mid." + std::to_string((int64_t{1700000000000} + n) << 22); };
  // `startMark` tells whether the mark is expected afterwards, and `saves` whether the stored
  // state should have been written at all.
  struct Case {
    const char* name;
    Mode mode;
    std::vector<std::string> ids;
    bool overlap, reachedStart;
    std::optional<Importer::Coverage> want;
    bool startMark;
    bool saves = true;
  };
  // The cases are built around this range of 100 to 200: 250 to 300 lies beyond it, 150 to 300
  // runs past its newest end, and 50 to 120 reaches below its oldest.
  const Importer::Coverage known{1700000000000 + 100, 1700000000000 + 200};
  std::vector<Case> cases = {
      {"latest without overlap replaces it and drops the start mark", Mode::latest, {id(300), id(250), "x"}, false,
       false, Importer::Coverage{1700000000000 + 250, 1700000000000 + 300}, false},
      {"latest meeting the coverage widens it", Mode::latest, {id(150), id(300)}, true, false,
       Importer::Coverage{1700000000000 + 100, 1700000000000 + 300}, true},
      {"earlier widens it", Mode::earlier, {id(50), id(120)}, false, true,
       Importer::Coverage{1700000000000 + 50, 1700000000000 + 200}, true},
      {"no message times leave it", Mode::latest, {"x", "mid.1"}, false, false, known, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same coverage and start mark. They are set in memory only, so the
    // store changes only if RecordCoverage saves.
    importer->mutableSaved() = {};
    importer->mutableSaved().coverage["t"] = known;
    importer->mutableSaved().reachedStart = {"t"};
    ASSERT_TRUE(defaults.SetJson(importer->stateKey(), "{}"));  // what the rule saves shows
    RecordCoverage(*importer, "t", c.mode, c.ids, c.overlap, c.reachedStart);
    EXPECT_EQ(importer->saved().coverage.at("t"), *c.want);
    EXPECT_EQ(importer->saved().reachedStart.contains("t"), c.startMark);
    auto stored = defaults.Json(importer->stateKey());
    ASSERT_TRUE(stored);
    if (!c.saves) {
      // "x" has no dot and the value in "mid.1" is far below the 2010 limit, so no bound was found
      // and the text put there before the call is still in place.
      EXPECT_EQ(*stored, "{}") << "nothing to save";
    } else {
      EXPECT_EQ(Importer::DecodeSaved(*stored).value(), importer->saved()) << "saved";
    }
  }
  // A chat without coverage gets its first; reaching the start marks it.
  RecordCoverage(*importer, "new", Mode::latest, {id(7)}, false, true);
  // A single message is both the oldest and the newest.
  EXPECT_EQ(importer->saved().coverage.at("new"), (Importer::Coverage{1700000000000 + 7, 1700000000000 + 7}));
  EXPECT_TRUE(importer->saved().reachedStart.contains("new"));
}

}  // namespace history_run_rules_test
}  // namespace app::web
