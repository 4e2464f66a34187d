// The poll card's rules as tables: the content key, the option widths and the
// optimistic toggle; and the facepile and tool tip texts.
#include <gtest/gtest.h>

#include "app/cells/poll_bubbles_view.h"

namespace app::cells {
namespace {

using model::Participant;
using model::Poll;

// An empty name turns into "Name " plus the id, so this helper can't make a nameless voter. A test
// that needs one clears the name afterwards.
Participant Voter(std::string id, std::string name = "") {
  Participant p;
  p.id = std::move(id);
  p.name = name.empty() ? "Name " + p.id : std::move(name);
  return p;
}

// The vote count and the voter list are set apart, so a case can hold 5 votes with no voters. With
// voted false the optional stays empty instead of holding false, so the tables also cover options
// that carry no voted value.
Poll::Option Opt(std::string id, int64_t votes = 0, bool voted = false, std::vector<Participant> voters = {}) {
  Poll::Option o;
  o.id = id;
  o.text = "Text " + id;
  o.voteCount = votes;
  if (voted) o.voted = true;
  o.voters = std::move(voters);
  return o;
}

// Each call builds a fresh poll, so a case can change its own and still compare it with an
// unchanged one.
Poll RulesPoll() {
  Poll p;
  p.id = "p1";
  p.question = "Lunch?";
  p.options = {Opt("a", 2, true, {Voter("me"), Voter("u1")}), Opt("b", 1, false, {Voter("u2")})};
  return p;
}

TEST(PollRules, ContentKeyHoldsWhatTheCardShows) {
  // The key joins id, text, voted, count and the voters' ids with bars. The ids are joined by
  // commas in list order, which is why swapping two voters counts as a change below.
  EXPECT_EQ(PollBubblesView::optionKey(RulesPoll().options[0]), "a|Text a|true|2|me,u1");
  EXPECT_EQ(PollBubblesView::contentKey(RulesPoll()),
            (std::vector<std::string>{"a|Text a|true|2|me,u1", "b|Text b|false|1|u2", "Lunch?"}));
  Poll none;
  // The question always has the last entry, even when it is absent, so a poll without options or
  // question gives one empty string and not an empty list.
  EXPECT_EQ(PollBubblesView::contentKey(none), std::vector<std::string>{""});
  struct Case {
    const char* what;
    void (*change)(Poll&);
    // True when the change must leave the key equal, false when the key must differ.
    bool same;
  } cases[] = {
      {"percent", [](Poll& p) { p.options[0].percent = 66; }, true},
      {"voter name", [](Poll& p) { p.options[0].voters[1].name = "Renamed"; }, true},
      {"voter picture", [](Poll& p) { p.options[0].voters[1].avatarURL = "file:///a.png"; }, true},
      {"poll id, more count, button, complete",
       [](Poll& p) {
         p.id = "p2";
         p.moreCount = 3;
         p.buttonTitle = "See all";
         p.isComplete = true;
       },
       true},
      {"absent voted is false", [](Poll& p) { p.options[1].voted = false; }, true},
      {"voted", [](Poll& p) { p.options[1].voted = true; }, false},
      {"count", [](Poll& p) { p.options[1].voteCount = 2; }, false},
      {"voter list", [](Poll& p) { p.options[1].voters.push_back(Voter("u3")); }, false},
      {"voter order", [](Poll& p) { std::swap(p.options[0].voters[0], p.options[0].voters[1]); }, false},
      {"text", [](Poll& p) { p.options[1].text = "Soup"; }, false},
      {"question", [](Poll& p) { p.question.reset(); }, false},
      {"option order", [](Poll& p) { std::swap(p.options[0], p.options[1]); }, false},
  };
  for (const auto& c : cases) {
    Poll changed = RulesPoll();
    c.change(changed);
    // Only equality counts here, not the key's exact form, so a new part in the key needs a row in
    // the table to be covered.
    EXPECT_EQ(PollBubblesView::contentKey(changed) == PollBubblesView::contentKey(RulesPoll()), c.same) << c.what;
  }
}

// The text width is rounded up first: 50.2 counts as 51, and an unvoted option without voters gets
// 51 + 34 + 34 = 119. Without faces the 10 beside them is left out too.
TEST(PollRules, WidthsFollowTheVotes) {
  // Natural width: text + 20 + 14 + faces (+10) + ring room (12 voted, 34 not).
  EXPECT_EQ(PollBubblesView::naturalOptionWidth(50.2, Opt("a")), 51 + 34 + 34);
  // One face of 24 brings its gap of 10, and a voted option keeps 12 instead of 34: 130 in all.
  EXPECT_EQ(PollBubblesView::naturalOptionWidth(50, Opt("a", 1, true, {Voter("me")})), 50 + 34 + 24 + 10 + 12);
  // Five voters take the room of three faces, 24 + 2 × 15.6 = 55.2. The sum holds fractions that
  // binary doubles can't store exactly, hence the tolerance.
  EXPECT_NEAR(PollBubblesView::naturalOptionWidth(50, Opt("a", 5, false, std::vector<Participant>(5, Voter("x")))),
              50 + 34 + 55.2 + 10 + 34, 1e-9);
  struct Case {
    const char* what;
    std::vector<int64_t> votes;
    std::vector<double> natural;
    double maxWidth;
    std::vector<double> want;
  } cases[] = {
      {"no votes: all at the widest natural width", {0, 0, 0}, {120, 150, 90}, 340, {150, 150, 150}},
      {"no votes, the widest beyond the cap", {0, 0}, {120, 400}, 340, {340, 340}},
      {"the most voted at the cap, the others in proportion", {4, 2, 0, 1}, {120, 150, 90, 100}, 340,
       {340, 245, 150, 197.5}},
      {"a natural width above its share", {4, 1}, {300, 320}, 340, {340, 325}},
      {"a smaller card", {3, 0}, {120, 150}, 200, {200, 150}},
  };
  for (const auto& c : cases) {
    std::vector<Poll::Option> options;
    int64_t maxVotes = 0;
    double widest = 0;
    for (size_t i = 0; i < c.votes.size(); ++i) {
      options.push_back(Opt("o" + std::to_string(i), c.votes[i]));
      maxVotes = std::max(maxVotes, c.votes[i]);
      widest = std::max(widest, c.natural[i]);
    }
    // The last argument is the floor: the widest natural width, held at the cap. An option gets
    // floor + (cap − floor) × votes / most votes. For votes 4, 2, 0, 1 with floor 150 and cap 340
    // that is 340, 150 + 190 × 2/4 = 245, 150 and 150 + 190 × 1/4 = 197.5. With no votes at all,
    // every option stays at the floor.
    EXPECT_EQ(PollBubblesView::distributeOptionWidths(options, c.natural, maxVotes, c.maxWidth,
                                                      std::min(c.maxWidth, widest)),
              c.want)
        << c.what;
  }
}

// The count moves by one whatever the voter list does: voting without a user record goes from 1 to
// 2 with the list unchanged, and an unvote that removes two entries of the user goes from 3 to 2.
TEST(PollRules, ToggleChangesOneOption) {
  const Participant me = Voter("me", "Me");
  struct Case {
    const char* what;
    Poll::Option before;
    std::optional<Participant> me;
    bool voted;
    int64_t count;
    std::vector<std::string> voters;
  } cases[] = {
      {"vote without a user record", Opt("a", 1, false, {Voter("u1")}), std::nullopt, true, 2, {"u1"}},
      {"vote puts me first", Opt("a", 1, false, {Voter("u1")}), me, true, 2, {"me", "u1"}},
      {"unvote removes every entry of me", Opt("a", 3, true, {Voter("me"), Voter("u1"), Voter("me")}), me, false, 2,
       {"u1"}},
      {"unvote at a count of 0 stays 0", Opt("a", 0, true), me, false, 0, {}},
      {"unvote without a user record keeps the voters", Opt("a", 1, true, {Voter("me")}), std::nullopt, false, 0,
       {"me"}},
  };
  for (const auto& c : cases) {
    Poll base;
    // The second option is already voted, so each case also shows that a click on one option
    // leaves the vote on another in place.
    base.options = {c.before, Opt("b", 7, true)};
    // The percentage must come through the toggle as it was, though the count it belongs to has
    // changed.
    base.options[0].percent = 40;
    auto after = PollBubblesView::toggled(base, "a", c.me);
    ASSERT_TRUE(after) << c.what;
    const auto& a = after->options[0];
    EXPECT_EQ(a.voted.value_or(false), c.voted) << c.what;
    EXPECT_EQ(a.voteCount, c.count) << c.what;
    std::vector<std::string> ids;
    for (const auto& v : a.voters) ids.push_back(v.id);
    EXPECT_EQ(ids, c.voters) << c.what;
    EXPECT_EQ(a.percent, 40) << c.what;
    // Compares the whole option, so a stray change to its count, voters or vote fails here.
    EXPECT_EQ(after->options[1], base.options[1]) << c.what;
    // The selection sent is the whole set after the click.
    EXPECT_EQ(PollBubblesView::votedOptionIDs(*after),
              (c.voted ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b"}))
        << c.what;
  }
  // An id that no option has gives an empty result, not an unchanged poll.
  EXPECT_FALSE(PollBubblesView::toggled(RulesPoll(), "gone", me));
}

TEST(PollRules, FacepileWidthsAndToolTips) {
  EXPECT_EQ(pollFacepileWidth(0, 24), 0);
  EXPECT_EQ(pollFacepileWidth(1, 24), 24);
  // Each face after the first adds 0.65 of its side: 24 + 15.6 = 39.6. From the third voter on the
  // width stays at 55.2.
  EXPECT_NEAR(pollFacepileWidth(2, 24), 39.6, 1e-9);
  EXPECT_NEAR(pollFacepileWidth(3, 24), 55.2, 1e-9);
  EXPECT_NEAR(pollFacepileWidth(5, 24), 55.2, 1e-9);
  struct Case {
    Poll::Option option;
    const char* want;
  } cases[] = {
      {Opt("a"), "0 votes"},
      {Opt("a", 1, true), "1 vote"},
      {Opt("a", 5, false,
           {Voter("u1", "Ann"), Voter("u2", "Bob"), Voter("u3", "Cy"), Voter("u4", "Dee"), Voter("u5", "Eve")}),
       "5 votes: Ann, Bob, Cy, Dee, Eve"},
      {Opt("a", 2, false, {Voter("u1", "Ann"), Voter("u2", "")}), "2 votes: Ann"},
  };
  // Voter() has filled in "Name u2", so the name is blanked here. The index is the row's place in
  // the table: a row added before it must move the index too.
  cases[3].option.voters[1].name = "";
  for (const auto& c : cases) EXPECT_EQ(pollOptionToolTip(c.option), c.want);
}

}  // namespace
}  // namespace app::cells
