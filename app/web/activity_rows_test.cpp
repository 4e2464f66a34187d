// The Activity window's rules: sections and their order, row identities, the
// start of an animated change, the state labels and the detail texts.
#include "app/web/activity_rows.h"

#include <gtest/gtest.h>

#include "app/text/date_texts.h"
#include "app/web/web_history_importer.h"
#include "platform/ui/row_changes.h"

namespace app::web {
namespace activity_rows_test {

using namespace std::chrono_literals;
using Section = ActivityItem::Section;
using Kind = ActivityItem::Kind;
using TimePoint = std::chrono::system_clock::time_point;

// Wednesday, 16 December 2026, 15:00 UTC.
constexpr int64_t kNowMillis = 1797433200000;
const TimePoint kNow = TimePoint(std::chrono::milliseconds(kNowMillis));
// The narrow no-break space that the expected times have before "PM".
const std::string kSp = "\u202f";

// Gives the item a kind that suits its section. Row building and identities read only the section,
// so the kind matters just where a test looks at the state label.
ActivityItem Item(Section section, std::optional<std::string> thread, std::string title = "t") {
  ActivityItem i;
  i.section = section;
  i.kind = section == Section::upNext ? Kind::queued : section == Section::now ? Kind::running : Kind::done;
  i.threadID = std::move(thread);
  i.title = std::move(title);
  return i;
}
ActivityItem Done(const std::string& thread, std::optional<TimePoint> date, std::string title = "t") {
  auto i = Item(Section::done, thread, std::move(title));
  i.date = date;
  return i;
}

// Flattens the rows to strings that a failed comparison can print: "# " and the title for a
// heading, else the chat, or "-" without one, and the item's title.
std::vector<std::string> Describe(const std::vector<ActivityRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.header ? "# " + *r.header : r.item.threadID.value_or("-") + " " + r.item.title);
  return out;
}

TEST(ActivityRows, SectionsInTheirOrder) {
  EXPECT_TRUE(BuildActivityRows({}).empty());
  // The items are mixed across the sections. "x" and "w" share a date, so they must keep their
  // given order, and the undated "y" stands before "z" in the input but must end up last.
  const TimePoint ten = kNow - 5h, twelve = kNow - 3h;
  std::vector<ActivityItem> items = {
      Done("x", ten, "10:00"),       Item(Section::upNext, "a"), Item(Section::now, "n1"), Done("y", std::nullopt, "undated"),
      Item(Section::upNext, "b"),    Done("z", twelve, "12:00"),  Item(Section::upNext, "c"), Item(Section::now, "n2"),
      Done("w", ten, "10:00 again"),
  };
  EXPECT_EQ(Describe(BuildActivityRows(items)),
            (std::vector<std::string>{"# Up Next", "c t", "b t", "a t", "# Now", "n1 t", "n2 t", "# Done", "z 12:00",
                                      "x 10:00", "w 10:00 again", "y undated"}));
  // A section without items has no heading.
  EXPECT_EQ(Describe(BuildActivityRows({Item(Section::now, "n")})), (std::vector<std::string>{"# Now", "n t"}));
}

TEST(ActivityRows, Identities) {
  auto chatList = Item(Section::now, std::nullopt);
  chatList.name = "Chat List";
  // Has neither a chat nor a name, so its key is empty and its identity is just "live|". It comes
  // before "q" in the result because Up Next is reversed.
  auto nameless = Item(Section::upNext, std::nullopt);
  // Three equal records of "d" bring out the "#2" and "#3" suffixes. The fraction .25 is exact in
  // binary, so its text is short and predictable. The undated "e" gets 0.0 in its identity and
  // sorts after "f", which is dated 12 seconds into 2001.
  std::vector<ActivityItem> items = {
      Item(Section::upNext, "q"), nameless,
      chatList,
      Done("d", DateFromSecondsSince2001(787'000'000.25)), Done("d", DateFromSecondsSince2001(787'000'000.25)),
      Done("d", DateFromSecondsSince2001(787'000'000.25)), Done("e", std::nullopt), Done("f", DateFromSecondsSince2001(12)),
  };
  EXPECT_EQ(ActivityRowIDs(BuildActivityRows(items)),
            (std::vector<std::string>{"header|Up Next", "live|", "live|q", "header|Now", "live|Chat List", "header|Done",
                                      "done|d|787000000.25", "done|d|787000000.25#2", "done|d|787000000.25#3",
                                      "done|f|12.0", "done|e|0.0"}));
  // Whole numbers gain ".0", while 1e300 already has an exponent and stays as it is.
  EXPECT_EQ(ShortestDoubleText(0), "0.0");
  EXPECT_EQ(ShortestDoubleText(-3), "-3.0");
  EXPECT_EQ(ShortestDoubleText(0.1), "0.1");
  EXPECT_EQ(ShortestDoubleText(1e300), "1e+300");
}

TEST(ActivityRows, AFinishedJobMovesFromNowToDone) {
  // Before: X runs, Y is queued, an older record of X is done. After: X is done again.
  std::vector<std::string> from = {"header|Up Next", "live|Y", "header|Now", "live|X", "header|Done", "done|X|10.0"};
  std::vector<std::string> to = {"header|Up Next", "live|Y", "header|Done", "done|X|20.0", "done|X|10.0"};
  // "live|X" is missing from the new list, so it looks for a done row of X. "done|X|20.0" is new
  // and is taken; "done|X|10.0" was there before and keeps its own place.
  auto start = AnimationStart(from, to);
  EXPECT_EQ(start, (std::vector<std::string>{"header|Up Next", "live|Y", "header|Now", "done|X|20.0", "header|Done",
                                             "done|X|10.0"}));
  // Runs the real planner on the result, since the start list is only useful if the plan made from
  // it keeps the row.
  auto plan = platform::ui::PlanRowChanges(start, to);
  // X's row is kept (moved or passed by a move), never removed and inserted.
  bool moved = false;
  for (const auto& op : plan) {
    EXPECT_NE(op.kind, platform::ui::RowOp::Kind::Insert) << op.id;
    // No step may name X's row at all. The move expected below must therefore be that of another
    // row: the "Done" heading goes above X's row once "Now" is removed.
    EXPECT_NE(op.id, "done|X|20.0");
    EXPECT_FALSE(op.kind == platform::ui::RowOp::Kind::Remove && op.id.starts_with("live|X"));
    moved = moved || op.kind == platform::ui::RowOp::Kind::Move;
  }
  EXPECT_TRUE(moved);
  // Without the start, the plan would remove X's row and insert a new one.
  bool inserted = false;
  // The same change planned from the unaltered list has to bring in "done|X|20.0" as a new row,
  // which shows that the start list makes the difference.
  for (const auto& op : platform::ui::PlanRowChanges(from, to)) inserted = inserted || op.id == "done|X|20.0";
  EXPECT_TRUE(inserted);

  // A live row that stays, or a done row that existed before, is not taken.
  EXPECT_EQ(AnimationStart({"live|A", "done|A|1.0"}, {"live|A", "done|A|1.0"}),
            (std::vector<std::string>{"live|A", "done|A|1.0"}));
  // "live|A" is gone here, but the only done row of A is already in the old list, so the live row
  // keeps its identity and the plan is left to remove it.
  EXPECT_EQ(AnimationStart({"live|A", "done|A|1.0"}, {"done|A|1.0"}), (std::vector<std::string>{"live|A", "done|A|1.0"}));
  // Two live rows of one chat take two different done rows.
  EXPECT_EQ(AnimationStart({"live|A", "live|A#2"}, {"done|A|2.0", "done|A|1.0"}),
            (std::vector<std::string>{"done|A|2.0", "live|A#2"}));
}

TEST(ActivityRows, StateLabels) {
  struct Case {
    Kind kind;
    std::optional<double> progress;
    ActivityState state;
  };
  using Tone = ActivityState::Tone;
  // A progress of 0.0 is a known value and gives "0%"; only a missing one gives "Working". The
  // 0.999 case would read "100%" if the percentage were rounded.
  std::vector<Case> cases = {
      {Kind::running, std::nullopt, {"Working", Tone::accent}},
      {Kind::running, 0.999, {"99%", Tone::accent}},
      {Kind::running, 0.0, {"0%", Tone::accent}},
      {Kind::running, 1.0, {"100%", Tone::accent}},
      {Kind::queued, std::nullopt, {"Queued", Tone::secondary}},
      {Kind::waiting, std::nullopt, {"Waiting", Tone::secondary}},
      {Kind::done, std::nullopt, {"Done", Tone::secondary}},
      {Kind::retrying, std::nullopt, {"Will Check Again", Tone::secondary}},
      {Kind::needsRestore, std::nullopt, {"Needs PIN", Tone::orange}},
      {Kind::failed, std::nullopt, {"Failed", Tone::red}},
  };
  for (const auto& c : cases) {
    ActivityItem i;
    i.kind = c.kind;
    i.progress = c.progress;
    EXPECT_EQ(ActivityStateOf(i), c.state) << c.state.text;
  }
}

TEST(ActivityRows, DetailTexts) {
  // 59.4 and 59.5 lie on either side of the rounding step: the first stays at 59 s, the second
  // becomes 60 and takes the form with minutes. There is no form with hours, so 3600 reads as 60
  // minutes.
  for (auto [seconds, text] : std::vector<std::pair<double, std::string>>{
           {59.4, "took 59 s"}, {59.5, "took 1 min 0 s"}, {125, "took 2 min 5 s"}, {0.4, "took 0 s"}, {3600, "took 60 min 0 s"}}) {
    EXPECT_EQ(ActivityDurationText(seconds), text) << seconds;
  }
  // A fixed locale and time zone keep the expected texts independent of the machine.
  text::DateTexts dates("en_US", "UTC");
  auto running = Item(Section::now, "a", "Newest messages");
  running.date = kNow - 2h;  // 13:00 today
  EXPECT_EQ(ActivityDetailText(running, dates, kNowMillis), "Newest messages \u00b7 started 1:00" + kSp + "PM");
  // Exactly 24 hours earlier is the day before, so the date appears as well as the time. Outside
  // Now there is no "started" before it.
  auto done = Done("a", kNow - 24h, "Older messages");
  done.duration = 125;
  EXPECT_EQ(ActivityDetailText(done, dates, kNowMillis),
            "Older messages \u00b7 12/15/26, 3:00" + kSp + "PM \u00b7 took 2 min 5 s");
  // With neither a date nor a duration, the title stands alone and no separator is added.
  auto queued = Item(Section::upNext, "a", "Older messages");
  EXPECT_EQ(ActivityDetailText(queued, dates, kNowMillis), "Older messages");
}

}  // namespace activity_rows_test
}  // namespace app::web
