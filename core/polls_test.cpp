/*
 * Checks how poll options and votes are stored, how a poll's state is put together from them, and
 * how quoted text is cut out of a message. Each store test writes rows through the public calls
 * and reads them back with pollOptions, with raw SQL where vote times matter, or through
 * storeTestPeer for the calls that are not public. Steps within a test build on the rows left by
 * the steps before, so their order matters. The last test runs two writers at once to check that a
 * replaced voter list is not interleaved with another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/store.h"
#include "core/store_test_util.h"

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StoreTest;

using PollTest = StoreTest;

// Reduces voters to their IDs in list order, so a test can check the order without names and
// pictures.
std::vector<std::string> VoterIDs(const apiPollOption& o) {
  std::vector<std::string> out;
  for (const auto& v : o.voters) out.push_back(v.id);
  return out;
}

TEST_F(PollTest, PutPollOptionKeepsTextAndCreationTime) {
  store_->PutPollOption("p", "o1", "Yes", 10, 100);
  // The empty text and the zero creation time must not erase "Yes" and 100, while the voting time
  // moves on to 20.
  store_->PutPollOption("p", "o1", "", 20, 0);
  auto opts = store_->pollOptions("p");
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].Text, "Yes");
  EXPECT_EQ(opts[0].VotingTS, 20);
  EXPECT_EQ(opts[0].CreationTS, 100);
  // Filled fields do overwrite, even with smaller times: nothing here keeps the larger value.
  store_->PutPollOption("p", "o1", "Yes!", 5, 7);
  opts = store_->pollOptions("p");
  EXPECT_EQ(opts[0].Text, "Yes!");
  EXPECT_EQ(opts[0].VotingTS, 5);
  EXPECT_EQ(opts[0].CreationTS, 7);
  EXPECT_THAT(store_->pollOptions("none"), IsEmpty());
}

TEST_F(PollTest, VotesAndVoters) {
  store_->PutPollOption("p", "o1", "A", 0, 1);
  store_->PutPollOption("p", "o2", "B", 0, 2);
  store_->AddPollVote("p", "o1", "u1", 10);
  store_->AddPollVote("p", "o1", "u2", 30);
  store_->AddPollVote("p", "o1", "u3", 20);
  store_->AddPollVote("p", "ghost-option", "u1", 10);  // no option row: dropped
  auto opts = store_->pollOptions("p");
  ASSERT_EQ(opts.size(), 2u);
  // Newest vote first: u2 at 30, u3 at 20, u1 at 10.
  EXPECT_THAT(opts[0].Voters, ElementsAre("u2", "u3", "u1"));
  EXPECT_THAT(opts[1].Voters, IsEmpty());

  // u1 moves from o1 to o2, because the new map does not name o1; the empty map for u2 withdraws
  // that voter's votes.
  store_->SetPollVotes("p", "u1", {{"o2", 40}});
  store_->SetPollVotes("p", "u2", {});
  opts = store_->pollOptions("p");
  EXPECT_THAT(opts[0].Voters, ElementsAre("u3"));
  EXPECT_THAT(opts[1].Voters, ElementsAre("u1"));
  // Counts all rows of u2, since pollOptions would also hide a vote that was merely left on an
  // unknown option.
  EXPECT_EQ(RawText("SELECT count(*) FROM poll_votes WHERE voter_id = 'u2'"), "0");

  // Voter lists: the same list twice keeps the first times.
  store_->SetOptionVoters("p", "o2", {"a", "b"}, 100);
  // The first list also removed u1, who had voted for o2 before, so only a and b remain to be
  // compared.
  store_->SetOptionVoters("p", "o2", {"a", "b"}, 200);
  EXPECT_EQ(RawText("SELECT group_concat(voter_id || '@' || timestamp) FROM "
                    "(SELECT * FROM poll_votes WHERE option_id = 'o2' ORDER BY voter_id)"),
            "a@100,b@100");
  // a is dropped, b keeps 100 and only c takes the new time.
  store_->SetOptionVoters("p", "o2", {"b", "c"}, 300);
  EXPECT_EQ(RawText("SELECT group_concat(voter_id || '@' || timestamp) FROM "
                    "(SELECT * FROM poll_votes WHERE option_id = 'o2' ORDER BY voter_id)"),
            "b@100,c@300");
  // The vote of u3 on o1 survives, which shows that replacing one option's voters leaves the other
  // options alone.
  EXPECT_EQ(RawText("SELECT count(*) FROM poll_votes WHERE option_id = 'o1'"), "1");
}

// Covers order, counts, rounding and names in one poll of a chat with three members, me, a and b;
// "out" and "stranger" vote without being members.
TEST_F(PollTest, CompletePollCountsPercentagesAndVoters) {
  store_->UpsertContact("me", "Me", "http://me");
  store_->UpsertContact("a", "Ann", "http://a");
  store_->UpsertContact("out", "Outsider", "http://o");
  for (const char* id : {"me", "a", "b"}) store_->EnsureParticipant("t", id);
  // Options sort by creation time, then ID.
  store_->PutPollOption("p", "z1", "one vote", 0, 1);
  store_->PutPollOption("p", "a2", "two votes", 0, 2);
  store_->PutPollOption("p", "b2", "three votes", 0, 2);
  // Written late but created at 0, so it has to come first; a2 and b2 share time 2 and fall back
  // to their IDs.
  store_->PutPollOption("p", "c0", "outsider too", 0, 0);
  store_->PutPollOption("p", "d9", "nobody", 0, 9);
  store_->AddPollVote("p", "z1", "a", 1);
  store_->AddPollVote("p", "a2", "a", 1);
  store_->AddPollVote("p", "a2", "me", 2);
  store_->AddPollVote("p", "b2", "a", 1);
  store_->AddPollVote("p", "b2", "b", 2);
  store_->AddPollVote("p", "b2", "me", 3);
  // Five votes against three members push the share over 100. They all carry the same time, so
  // their order is open and the checks below find voters by ID.
  for (const char* v : {"a", "b", "me", "out", "stranger"}) store_->AddPollVote("p", "c0", v, 1);

  apiPoll poll;
  poll.id = "p";
  poll.question = "Q?";
  poll.buttonTitle = "Vote";
  poll.moreCount = 4;
  // A leftover option and a moreCount of 4 stand for a poll known only in part; both must be gone
  // afterwards, while question and button title stay.
  poll.options = {apiPollOption{"stale", "x", 1, 1, false, {}}};
  storeTestPeer::completePoll(*store_, "t", poll, "me");
  EXPECT_EQ(poll.question, "Q?");
  EXPECT_EQ(poll.buttonTitle, "Vote");
  EXPECT_EQ(poll.moreCount, 0);
  EXPECT_TRUE(poll.isComplete);

  struct Want {
    std::string id;
    int64_t count, percent;
    bool voted;
  };
  // With three members, 1 vote gives 100 / 3 = 33, 2 give 200 / 3 = 66 and 3 give 100; the 5 votes
  // of c0 would give 166 and are capped.
  std::vector<Want> want = {{"c0", 5, 100, true}, {"z1", 1, 33, false}, {"a2", 2, 66, true},
                            {"b2", 3, 100, true}, {"d9", 0, 0, false}};
  ASSERT_EQ(poll.options.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& o = poll.options[i];
    SCOPED_TRACE(o.id);
    EXPECT_EQ(o.id, want[i].id);
    EXPECT_EQ(o.voteCount, want[i].count);
    EXPECT_EQ(o.percent, want[i].percent);
    EXPECT_EQ(o.voted, want[i].voted);
    EXPECT_EQ(o.voters.size(), static_cast<size_t>(want[i].count));
  }
  EXPECT_THAT(VoterIDs(poll.options[3]), ElementsAre("me", "b", "a"));
  const auto& outsider = poll.options[0].voters;
  // Returns an empty participant for an ID that is not found, so a missing voter shows up as a
  // wrong name rather than a crash.
  auto find = [&](const std::string& id) {
    for (const auto& v : outsider)
      if (v.id == id) return v;
    return apiParticipant{};
  };
  EXPECT_EQ(find("a").name, "Ann");
  EXPECT_EQ(find("a").avatarURL, "http://a");
  EXPECT_EQ(find("out").name, "Outsider");
  EXPECT_EQ(find("out").avatarURL, "http://o");
  // With neither a membership nor a contact, the voter is still listed, only without a name.
  EXPECT_EQ(find("stranger").name, "");
  // A false "voted" is left out of the JSON, but an empty voter list is still written as an array.
  EXPECT_EQ(platform::json::Marshal(poll.options[4]).value(),
            R"({"id":"d9","text":"nobody","voteCount":0,"percent":0,"voters":[]})");
}

// Goes through the early returns of completePoll and then the case without members.
TEST_F(PollTest, CompletePollWithoutRowsOrMembers) {
  apiPoll poll;
  poll.id = "p";
  poll.options = {apiPollOption{"keep", "kept", 0, 0, false, {}}};
  // Nothing is stored for "p" yet, so the option the caller supplied has to survive.
  storeTestPeer::completePoll(*store_, "t", poll, "me");
  ASSERT_EQ(poll.options.size(), 1u);
  EXPECT_EQ(poll.options[0].id, "keep");
  EXPECT_FALSE(poll.isComplete);

  store_->PutPollOption("p", "o", "x", 0, 0);
  store_->AddPollVote("p", "o", "v", 0);
  // The chat has no participants: the vote still counts, but the percentage is 0 instead of a
  // division by zero.
  storeTestPeer::completePoll(*store_, "empty-chat", poll, "me");
  ASSERT_EQ(poll.options.size(), 1u);
  EXPECT_EQ(poll.options[0].voteCount, 1);
  EXPECT_EQ(poll.options[0].percent, 0);

  apiPoll noID;
  storeTestPeer::completePoll(*store_, "t", noID, "me");
  EXPECT_FALSE(noID.isComplete);
}

// An empty value marks no card, so p3 is left out, and "pollq:" keys lie outside the range.
TEST_F(PollTest, PollCardMessages) {
  store_->Set("pollcard:p1", "m1");
  store_->Set("pollcard:p2", "m2");
  store_->Set("pollcard:p3", "");
  store_->Set("pollq:p1", "m9");
  auto cards = storeTestPeer::pollCardMessages(*store_);
  EXPECT_EQ(cards, (std::map<std::string, std::string>{{"m1", "p1"}, {"m2", "p2"}}));
}

TEST_F(PollTest, PollCardMessagesTakeExactlyThePrefixRange) {
  store_->Set("pollcard;p4", "m8");  // ";" follows ":": just past the range
  // As a shorter string it sorts before "pollcard:" and so falls below the range.
  store_->Set("pollcard", "m7");
  store_->Set("PollCard:p5", "m5");  // keys compare by case
  // Nothing follows the prefix, so the message maps to an empty poll ID but is still listed.
  store_->Set("pollcard:", "m6");    // the range's first key
  store_->Set("pollcard:p1", "m1");
  EXPECT_EQ(storeTestPeer::pollCardMessages(*store_), (std::map<std::string, std::string>{{"m1", "p1"}, {"m6", ""}}));
}

// The rows cover each family of marks, marks of unlike kinds, quotations that never open or close,
// and trimming, which includes the wide space U+3000.
TEST(QuotedText, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"Poll: \u201CWhere to eat?\u201D", "Where to eat?"},
           {"\u201E Lunch? \u201D", "Lunch?"},
           {"x \"a\" and \"b\" y", "a\" and \"b"},
           {"\u00ABQuoi ?\u00BB", "Quoi ?"},
           {"\u300C\u4F55\u300D", "\u4F55"},
           {"\u300E\u4F55\u300F", "\u4F55"},
           {"\u2018single\u2019", "single"},
           {"\u201Cmixed'", "mixed"},
           {"Let's vote", ""},
           {"\"\"", ""},
           {"no quotes", ""},
           {"closing only\u201D", ""},
           {"\"\u3000 wide \u3000\"", "wide"},
       }) {
    EXPECT_EQ(quotedText(c.in), c.want) << c.in;
  }
}

// Replacing an option's voters from two threads leaves one whole list, never a mix.
TEST_F(PollTest, ConcurrentVoterListsStayWhole) {
  // Needed because pollOptions lists voters only under a stored option; without the row, taking
  // element 0 below would be out of range.
  store_->PutPollOption("p", "o", "x", 0, 1);
  std::vector<std::string> first, second;
  for (int i = 0; i < 10; ++i) {
    first.push_back("a" + std::to_string(i));
    second.push_back("b" + std::to_string(i));
  }
  // From the second round on, the table already holds one of the lists, so both threads may have
  // rows to remove as well as to add.
  for (int round = 0; round < 5; ++round) {
    std::thread t1([&] { store_->SetOptionVoters("p", "o", first, 1); });
    std::thread t2([&] { store_->SetOptionVoters("p", "o", second, 2); });
    t1.join();
    t2.join();
    // Voters of one list share a time and come in no set order, so both sides are sorted before
    // they are compared.
    auto voters = store_->pollOptions("p")[0].Voters;
    std::sort(voters.begin(), voters.end());
    auto a = first, b = second;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_TRUE(voters == a || voters == b) << "round " << round;
  }
}

}  // namespace
}  // namespace core
