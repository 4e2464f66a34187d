/*
 * Checks the rows a chat shows by filling a Chat helper with messages and state, building its rows
 * and comparing their Describe texts, or single payload fields, with what is expected. The
 * incremental paths, mergeRows and extendRows, are held to a stronger rule: whatever the change or
 * the slice size, the rows must end equal to those of a full build over the same messages.
 * SeedMergeChat and MergeCases supply the chat and the changes for this, and they depend on each
 * other, since the changes pick messages by position in the seeded order. The last tests cover
 * single lookups, layout values and the use of rows as hash keys.
 */
#include "app/chat/chat_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "app/chat/chat_test_support.h"
#include "app/chat/row_keys.h"

namespace app::chat {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using V = std::vector<std::string>;

// Pins both limits from each side. A run breaks at a gap of 300,000 ms or more, so 299,999 still
// groups, while a separator needs strictly more than 3,600,000 ms, so exactly an hour only breaks
// the run. The first message has a separator in every case because nothing comes before it. A
// system message between two of ann's messages ends her run even though the sender and the gap
// would allow it to go on.
TEST(ChatRows, GroupingAndSeparatorsFollowGapsAndNeighbours) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    V rows;
  };
  const std::vector<Case> cases = {
      {"just under the grouping gap",
       {Text("a", "ann", kT0), Text("b", "ann", kT0 + 299'999)},
       {"separator", "a first", "b last"}},
      {"exactly the grouping gap starts a new group without a separator",
       {Text("a", "ann", kT0), Text("b", "ann", kT0 + 300'000)},
       {"separator", "a first last", "b first last"}},
      {"exactly an hour brings no separator",
       {Text("a", "ann", kT0), Text("b", "ann", kT0 + 3'600'000)},
       {"separator", "a first last", "b first last"}},
      {"more than an hour brings a separator",
       {Text("a", "ann", kT0), Text("b", "ann", kT0 + 3'600'001)},
       {"separator", "a first last", "separator", "b first last"}},
      {"another sender",
       {Text("a", "ann", kT0), Text("b", "bob", kT0 + kMinute), Text("c", "bob", kT0 + 2 * kMinute)},
       {"separator", "a first last", "b first", "c last"}},
      {"a system message before starts a group, one after ends it",
       {Text("a", "ann", kT0), System("s", kT0 + kMinute, "Ann named the group"), Text("b", "ann", kT0 + 2 * kMinute),
        Text("c", "ann", kT0 + 3 * kMinute), System("s2", kT0 + 4 * kMinute, "Bob left")},
       {"separator", "a first last", "caption: Ann named the group", "b first", "c last", "caption: Bob left"}},
      {"a run of three",
       {Text("a", "bob", kT0), Text("b", "bob", kT0 + kMinute), Text("c", "bob", kT0 + 2 * kMinute)},
       {"separator", "a first", "b", "c last"}},
  };
  // A new Chat for each case keeps messages and settings from leaking into the next one; the case
  // name in the failure text tells which table entry broke.
  for (const auto& c : cases) {
    Chat chat;
    chat.messages = c.messages;
    EXPECT_THAT(Describe(chat.rows()), ElementsAreArray(c.rows)) << c.name;
  }
}

// Changes of a chat's messages, each merged into the rows built before it
// unless `merges` is false, over the chat `SeedMergeChat` makes.
struct MergeCase {
  const char* name;
  // Runs after the first rows are built, and may change the messages, the participants or the
  // other inputs, so a case can move rows without touching any message.
  std::function<void(Chat&)> change;
  bool merges = true;  // false: the rows are built anew
  // A build in slices may take the change by building anew: the rows it
  // touches may lie outside the messages built so far.
  bool mayBuildAnewInSlices = false;
};

// Gives a reference into the chat's messages with no bounds check. The changes below use positions
// up to 7, which the 15 seeded messages cover.
ChatMessage& Nth(Chat& c, size_t i) { return c.messages[i]; }

// The positions and IDs used here are those SeedMergeChat lays down: 0 to 8 are m0 to m8, then p,
// pu0, q0, q1, pu and m9. Reordering the seed silently changes what these cases exercise. The
// three cases that end in false change the day, the layout width or a sender's name, which message
// rows took from outside the messages, so a merge has to refuse them.
std::vector<MergeCase> MergeCases() {
  return {
      {"a message appended", [](Chat& c) { c.messages.push_back(Text("n1", "ann", c.messages.back().timestamp + kMinute)); }},
      {"mine appended to my run", [](Chat& c) { c.messages.push_back(Mine("n1", c.messages.back().timestamp + kMinute)); }},
      {"two appended after an hour", [](Chat& c) {
         // Two hours is above the separator gap, so the change brings a separator as well as
         // message rows; m9, the old last message, becomes the message before it.
         const int64_t t = c.messages.back().timestamp + 2 * 3'600'000;
         c.messages.push_back(Text("n1", "bob", t));
         c.messages.push_back(Mine("n2", t + kMinute, ChatMessage::Status::pending));
       }},
      {"one inserted in the middle", [](Chat& c) {
         // Lands between m4 and m5, both from ann, one millisecond after m4, so it joins the
         // middle of an existing run instead of starting one.
         c.messages.insert(c.messages.begin() + 5, Text("n1", "ann", c.messages[4].timestamp + 1));
       }},
      {"an edit", [](Chat& c) {
         // m6 is bob's only message between two of ann's runs, so the edit alters its content
         // without changing how its neighbours are grouped.
         Nth(c, 6).text = "edited";
         Nth(c, 6).isEdited = true;
       }},
      {"an unsend", [](Chat& c) { Nth(c, 3).isUnsent = true; }},
      {"a reaction", [](Chat& c) { Nth(c, 7).reactions.push_back(model::Reaction{"ann", "\U0001F44D", std::nullopt}); }},
      {"a removal in the middle", [](Chat& c) { c.messages.erase(c.messages.begin() + 4); }},
      {"the first removed", [](Chat& c) { c.messages.erase(c.messages.begin()); }},
      {"the last removed", [](Chat& c) { c.messages.pop_back(); }},
      {"a page in front", [](Chat& c) {
         std::vector<ChatMessage> older;
         // The older messages run from ten to six kMinute before kT0, oldest first, as the
         // thread's order requires. m0 is then no longer the first message, so the separator it
         // had only for being first has to go: the merge must rebuild a message that did not
         // change itself.
         for (int i = 0; i < 5; ++i) older.push_back(Text("o" + std::to_string(i), i % 2 ? "ann" : "bob", kT0 - (10 - i) * kMinute));
         c.messages.insert(c.messages.begin(), older.begin(), older.end());
       }},
      {"a reader moves far down", [](Chat& c) { c.conversation.participants[2].readWatermark = c.messages.back().timestamp; },
       true, true},
      {"my last message delivered", [](Chat& c) { c.conversation.participants[1].deliveredWatermark = c.messages.back().timestamp; }},
      {"someone types", [](Chat& c) { c.typing.insert("ann"); }},
      {"the history runs out", [](Chat& c) { c.in.hasMoreHistory = false; }},
      {"nothing", [](Chat&) {}},
      {"a poll update appended", [](Chat& c) { c.messages.push_back(PollMessage("n1", c.messages.back().timestamp + kMinute, "p1", 0)); }},
      {"the shown poll update removed, an earlier one shows again", [](Chat& c) {
         // With pu gone, pu0 becomes the latest update of p1 and has to gain a row, although pu0
         // itself is unchanged and lies three places further up. Rebuilding only the direct
         // neighbours of the removed message would miss it.
         std::erase_if(c.messages, [](const ChatMessage& m) { return m.id == "pu"; });
       }},
      {"an update of a poll not shown yet", [](Chat& c) { c.messages.push_back(PollMessage("n1", c.messages.back().timestamp + kMinute, "p2", 0)); }},
      {"another day", [](Chat& c) { c.in.now += 24 * 60 * kMinute; }, false},
      {"another width", [](Chat& c) { c.in.contentWidth = 400; }, false},
      {"a sender renamed", [](Chat& c) { c.conversation.participants[1].name = "Annie"; }, false},
  };
}

// Fills the chat the merge and slice tests start from. The two read watermarks equal the times of
// m2 and m3, so read receipts sit well above the end and have room to move down.
void SeedMergeChat(Chat& c) {
  c.conversation.participants[1].readWatermark = kT0 + 2 * kMinute;
  c.conversation.participants[2].readWatermark = kT0 + 3 * kMinute;
  c.in.hasMoreHistory = true;
  // Every third message is bob's, which gives the pattern bob, ann, ann: runs of one and of two,
  // so that changes meet both kinds of run edge.
  for (int i = 0; i < 9; ++i) c.messages.push_back(Text("m" + std::to_string(i), i % 3 ? "ann" : "bob", kT0 + i * kMinute));
  // Two options make this the message that shows the poll card; the later messages of p1 are made
  // with none and so count as updates of it.
  c.messages.push_back(PollMessage("p", kT0 + 20 * kMinute, "p1", 2));
  c.messages.push_back(PollMessage("pu0", kT0 + 20 * kMinute + 10'000, "p1", 0));  // not shown: "pu" is later
  c.messages.push_back(Text("q0", "ann", kT0 + 20 * kMinute + 20'000));
  c.messages.push_back(Text("q1", "bob", kT0 + 20 * kMinute + 30'000));
  c.messages.push_back(PollMessage("pu", kT0 + 21 * kMinute, "p1", 0));
  // The user's own message comes last so that the send status under it is part of the rows being
  // merged.
  c.messages.push_back(Mine("m9", kT0 + 22 * kMinute));
}

// The unchanged messages at each end of a change.
std::pair<size_t, size_t> UnchangedEnds(const std::vector<ChatMessage>& was, const std::vector<ChatMessage>& now) {
  // The front is counted first and the back may take only what is left, so no message counts at
  // both ends. With nothing changed the 15 messages give {15, 0}, not {15, 15}; with m4 removed
  // they give {4, 10}.
  size_t front = 0, back = 0;
  while (front < std::min(was.size(), now.size()) && was[front] == now[front]) ++front;
  while (back < std::min(was.size(), now.size()) - front && was[was.size() - 1 - back] == now[now.size() - 1 - back]) ++back;
  return {front, back};
}

// A change of the chat's messages merged into the rows built before gives
// the rows of a full build, and says which rows it replaced; with the
// unchanged ends as the store reports them or shorter.
TEST(ChatRows, MergedChangesEqualAFullBuild) {
  const std::vector<MergeCase> cases = MergeCases();
  auto seed = SeedMergeChat;
  for (const auto& c : cases) {
    // The second pass reports fewer unchanged messages than there are. That is a valid call, as
    // the counts only promise that those ends are the same, and it must lead to the same rows.
    for (bool shortEnds : {false, true}) {
      Chat chat;
      seed(chat);
      RowsMemo memo;
      std::vector<Row> rows = buildRows(chat.inputs(), memo);
      // A copy is needed because mergeRows changes the rows in place; the hunks' old positions
      // refer to this earlier state.
      const std::vector<Row> shown = rows;
      const std::vector<ChatMessage> was = chat.messages;
      c.change(chat);
      auto [front, back] = UnchangedEnds(was, chat.messages);
      // Both counts are lowered, each by at most its own value, so the unsigned numbers cannot
      // wrap below zero. For an appended message {15, 0} becomes {13, 0}.
      if (shortEnds) front -= std::min<size_t>(front, 2), back -= std::min<size_t>(back, 3);
      auto merge = mergeRows(rows, memo, chat.inputs(), front, back);
      const std::vector<Row> full = chat.rows();
      ASSERT_EQ(merge.has_value(), c.merges) << c.name;
      if (!merge) {
        // A refused merge must leave the rows as they were, because the caller may still be
        // showing them. The checks below need a merge, so the case ends here.
        EXPECT_EQ(rows, shown) << c.name << ": untouched";
        continue;
      }
      // The short texts are compared first because they make a readable failure; the full
      // comparison after them also catches differences in layout or payload that the texts leave
      // out.
      EXPECT_EQ(Describe(rows), Describe(full)) << c.name;
      EXPECT_TRUE(rows == full) << c.name;
      // Outside the hunks the rows are those shown; the hunks' old rows are the removed ones.
      size_t oldAt = 0, newAt = 0, removedAt = 0;
      // Between hunks the old and new positions advance together, and at a hunk they part: the old
      // one steps through the removed rows while the new one jumps to the hunk's end. With a hunk
      // {5, 6, 5, 7}, old row 5 is checked against the removed rows, and old row 6 is next
      // compared with new row 7.
      for (const auto& h : merge->hunks) {
        for (; oldAt < h.oldBegin; ++oldAt, ++newAt) EXPECT_TRUE(shown[oldAt] == rows[newAt]) << c.name << " row " << newAt;
        EXPECT_EQ(newAt, h.newBegin) << c.name;
        for (; oldAt < h.oldEnd; ++oldAt, ++removedAt) EXPECT_TRUE(shown[oldAt] == merge->removed.at(removedAt)) << c.name;
        newAt = h.newEnd;
      }
      // The rows after the last hunk must match too. The two counts that follow prove that the
      // hunks account for every new row and that no removed row is left over.
      for (; oldAt < shown.size(); ++oldAt, ++newAt) EXPECT_TRUE(shown[oldAt] == rows.at(newAt)) << c.name << " row " << newAt;
      EXPECT_EQ(newAt, rows.size()) << c.name;
      EXPECT_EQ(removedAt, merge->removed.size()) << c.name;
      // The status and readers rows follow the hunks to where a full build has them.
      KeyCounts counts(shown);
      // Starts from the counts of the old rows and applies only the merge, so it needs the removed
      // rows as well as the new ones to agree with counts taken from the full build.
      counts.merge(rows, *merge);
      EXPECT_TRUE(counts == KeyCounts(full)) << c.name;
      MarkedRows marked(shown);
      // Needs the hunks but not the removed rows. Its positions must shift for rows added or
      // dropped above them, which is why the indices are compared and not only the keys.
      marked.merge(rows, merge->hunks);
      EXPECT_EQ(marked.indices(), MarkedRows(full).indices()) << c.name;
      EXPECT_EQ(marked.statusKeys(rows), statusKeys(full)) << c.name;
      EXPECT_EQ(marked.readerPositions(rows), readerPositions(full)) << c.name;
      // And a second change merges into the merged rows as well.
      chat.messages.push_back(Text("n9", "bob", chat.messages.back().timestamp + kMinute));
      // All messages but the new one are unchanged, hence size minus one in front and none behind.
      // This passes only if the first merge also brought the memo up to date, which comparing the
      // rows alone would not show.
      auto second = mergeRows(rows, memo, chat.inputs(), chat.messages.size() - 1, 0);
      ASSERT_TRUE(second) << c.name;
      EXPECT_TRUE(rows == chat.rows()) << c.name << ", then one more";
      marked.merge(rows, second->hunks);
      counts.merge(rows, *second);
      EXPECT_TRUE(counts == KeyCounts(rows)) << c.name << ", then one more";
      EXPECT_EQ(marked.indices(), MarkedRows(rows).indices()) << c.name << ", then one more";
    }
  }
}

// Rows built for a stretch of messages and extended in slices (in front,
// then behind) equal a full build once the slices reach both ends: each
// slice adds one hunk of rows at the top or after the rows built, and the
// rows so far are a stretch of the full build's; the memo then merges as a
// full build's does.
TEST(ChatRows, ABuildInSlicesEqualsAFullBuild) {
  Chat chat;
  SeedMergeChat(chat);
  const std::vector<Row> full = chat.rows();
  RowsMemo fullMemo;
  // Called only to fill fullMemo; its rows are the same as those in full.
  buildRows(chat.inputs(), fullMemo);
  const size_t n = chat.messages.size();
  // The full build's rows of messages [from, end), with the rows above and under them at the ends.
  auto stretch = [&](size_t from, size_t end) {
    // The starts are counted from the first message's rows, so top has to be added to get a
    // position in the full list. A stretch from message 0 begins at row 0 instead, to take in the
    // row above the messages, and one that ends at n runs to the end, to take in the rows under
    // them.
    const size_t a = from == 0 ? 0 : fullMemo.top + fullMemo.starts[from];
    const size_t b = end == n ? full.size() : fullMemo.top + fullMemo.starts[end];
    return std::vector<Row>(full.begin() + static_cast<std::ptrdiff_t>(a), full.begin() + static_cast<std::ptrdiff_t>(b));
  };
  // Includes stretches that grow only in front, only behind or on both sides, and the empty ones
  // {n, n} and {5, 5}, where the first slice has no built rows to attach to. The stretch {9, 11}
  // ends on pu0, which has no row of its own.
  const std::vector<std::pair<size_t, size_t>> stretches = {{1, n}, {4, n}, {10, n}, {n - 1, n}, {n, n},
                                                            {0, 1}, {0, 9}, {3, 9}, {9, 11}, {5, 5}};
  for (const auto& [from, end] : stretches) {
    for (size_t count : {size_t{1}, size_t{3}, n}) {
      const std::string name = "[" + std::to_string(from) + ", " + std::to_string(end) + ") by " + std::to_string(count);
      RowsMemo memo;
      std::vector<Row> rows = buildRows(chat.inputs(), memo, from, end);
      EXPECT_EQ(memo.from, from) << name;
      EXPECT_EQ(memo.unbuiltBack, n - end) << name;
      size_t slices = 0, builtFrom = from, builtEnd = end;
      while (memo.from > 0 || memo.unbuiltBack > 0) {
        // Rows at the edge of a stretch must already look as they do in the full build, for
        // instance in their place in a run, though the neighbouring message has no rows yet.
        // Otherwise a later slice would have to correct them and could not be a pure insertion.
        ASSERT_TRUE(rows == stretch(builtFrom, builtEnd)) << name << ": the full build's rows of " << builtFrom << "-" << builtEnd;
        const size_t before = rows.size();
        auto extended = extendRows(rows, memo, chat.inputs(), count);
        ASSERT_TRUE(extended) << name;
        ++slices;
        // Slices go in front until message 0 is built, and only then behind. A slice in front is
        // inserted at row 0, one behind at the old row count.
        const size_t at = builtFrom > 0 ? 0 : before;
        if (builtFrom > 0) {
          builtFrom -= std::min(count, builtFrom);
        } else {
          builtEnd += std::min(count, n - builtEnd);
        }
        // A slice can cover messages that show nothing: with a count of 1, the slice holding only
        // pu0 adds no row. It must still succeed, with no hunk, or the loop would stop before
        // everything is built.
        ASSERT_EQ(extended->hunks.size(), rows.size() > before ? 1u : 0u) << name;
        if (!extended->hunks.empty()) {
          // The old range is empty, since a slice replaces nothing: 4 rows put in front give {0,
          // 0, 0, 4}.
          EXPECT_EQ(extended->hunks.front(), (RowsHunk{at, at, at, at + rows.size() - before})) << name;
        }
      }
      // Each side is rounded up separately, because a slice does not go on from the front to the
      // back. For {3, 9} by 3 that is 1 slice for the 3 messages in front and 2 for the 6 behind.
      EXPECT_EQ(slices, (from + count - 1) / count + (n - end + count - 1) / count) << name;
      EXPECT_EQ(Describe(rows), Describe(full)) << name;
      EXPECT_TRUE(rows == full) << name;
      // Equal rows are not enough: the memo must match the full build's as well, since later
      // merges find their positions through it.
      EXPECT_EQ(memo.top, fullMemo.top) << name;
      EXPECT_EQ(memo.starts, fullMemo.starts) << name;
      EXPECT_EQ(memo.pollUpdates, fullMemo.pollUpdates) << name;
      EXPECT_EQ(memo.latestPollUpdate, fullMemo.latestPollUpdate) << name;
      EXPECT_FALSE(extendRows(rows, memo, chat.inputs(), count)) << name << ": nothing left to build";
      chat.messages.push_back(Text("n9", "bob", chat.messages.back().timestamp + kMinute));
      ASSERT_TRUE(mergeRows(rows, memo, chat.inputs(), n, 0)) << name;
      EXPECT_TRUE(rows == chat.rows()) << name << ", then one more";
      // The chat is shared by all the stretches and counts, so the extra message has to go again;
      // n, full and fullMemo describe the 15 messages without it.
      chat.messages.pop_back();
    }
  }
}

// A change while the rows are built in slices: merged into the rows built
// when it (with the rows it brings in) lies within the messages built,
// refused with the rows untouched otherwise or when they must be built anew,
// which starts the slices anew; either way they end with a full build's rows.
TEST(ChatRows, ChangesDuringABuildInSlicesEqualAFullBuild) {
  for (const auto& c : MergeCases()) {
    for (const auto& [from, end] : std::vector<std::pair<size_t, size_t>>{{2, 15}, {4, 15}, {9, 15}, {0, 9}, {3, 12}}) {
      const std::string name = std::string(c.name) + ", built [" + std::to_string(from) + ", " + std::to_string(end) + ")";
      Chat chat;
      SeedMergeChat(chat);
      const size_t n = chat.messages.size();
      // The stretches above are written as plain numbers, with 15 standing for the end of the
      // chat, so a change of the seed has to fail here first.
      ASSERT_EQ(n, 15u);
      RowsMemo memo;
      std::vector<Row> rows = buildRows(chat.inputs(), memo, from, end);
      const std::vector<Row> shown = rows;
      const std::vector<ChatMessage> was = chat.messages;
      c.change(chat);
      auto [front, back] = UnchangedEnds(was, chat.messages);
      auto merge = mergeRows(rows, memo, chat.inputs(), front, back);
      // The messages built again: the changed ones and their neighbours.
      const size_t lo = front > 0 && front < n ? front - 1 : front, hi = n - back + (back > 0 ? 1 : 0);
      // An edge counts only where messages are still unbuilt beyond it. The stretch {0, 9} has
      // none in front, so a page added there can be merged, whereas an appended message lies past
      // its end at 9 and is refused.
      const bool reaches = (from > 0 && lo < from) || (end < n && hi > end);
      // A change that must be refused is checked strictly, and so is one that fits. A case with
      // mayBuildAnewInSlices that seems to fit may go either way, because a read receipt can move
      // to an unbuilt message while no message changes; the end result is checked all the same.
      if (!c.merges || reaches) {
        EXPECT_FALSE(merge) << name;
      } else if (!c.mayBuildAnewInSlices) {
        EXPECT_TRUE(merge) << name << ": within the messages built";
      }
      if (!merge) {
        EXPECT_TRUE(rows == shown) << name << ": untouched";
        const size_t size = chat.messages.size();
        // The bounds are cut to the present size because a removal leaves 14 messages, fewer than
        // the end of 15. After an append the end stays at 15 and the slices add the new message.
        rows = buildRows(chat.inputs(), memo, std::min(from, size), std::min(end, size));  // started anew
      }
      while (memo.from > 0 || memo.unbuiltBack > 0) ASSERT_TRUE(extendRows(rows, memo, chat.inputs(), 1)) << name;
      const std::vector<Row> full = chat.rows();
      EXPECT_EQ(Describe(rows), Describe(full)) << name;
      EXPECT_TRUE(rows == full) << name;
    }
  }
}

TEST(ChatRows, SeparatorsReadTheMessageTimeRelativeToNow) {
  Chat chat;
  // The two hours between the messages force a second separator, so the rows are separator, a,
  // separator, b, and the separators are at 0 and 2.
  chat.messages = {Text("a", "ann", kT0), Text("b", "ann", kT0 + 2 * 3'600'000)};
  auto rows = chat.rows();
  ASSERT_EQ(rows[0].kind(), Row::Kind::separator);
  EXPECT_EQ(rows[0].as<Row::Separator>()->text, chat.dates.messageTimeText(kT0, chat.in.now));
  ASSERT_EQ(rows[2].kind(), Row::Kind::separator);
  EXPECT_EQ(rows[2].as<Row::Separator>()->text, chat.dates.messageTimeText(kT0 + 2 * 3'600'000, chat.in.now));
  EXPECT_NE(rows[0].as<Row::Separator>()->text, rows[2].as<Row::Separator>()->text);
}

// The cases fix which reason wins when several apply. A pending import shows loading even in a
// request, while a request suppresses the loading row that more history would bring. A needed
// restore comes before more history. Without any loaded message, more history alone gives no row.
// The notice of a request stands at the bottom and does not depend on the row at the top.
TEST(ChatRows, TopRowFollowsImportRequestEncryptionAndHistory) {
  struct Case {
    const char* name;
    bool withMessages;
    // A plain function pointer is enough because none of the cases' lambdas captures anything.
    void (*set)(Chat&);
    V rows;
  };
  const std::vector<Case> cases = {
      {"pending import, even in a request", false,
       [](Chat& c) {
         c.in.isPending = true;
         c.conversation.requestList = model::RequestList::mayKnow;
         c.conversation.isGroup = true;
       },
       {"loading", "caption: " + requestNotice(Chat().conversation, "me")}},
      {"message request with more history", true,
       [](Chat& c) {
         c.conversation.requestList = model::RequestList::spam;
         c.in.hasMoreHistory = true;
       },
       {"separator", "a first last", "caption: " + requestNotice(Chat().conversation, "me")}},
      {"encrypted without messages", false, [](Chat& c) { c.conversation.isEncrypted = true; }, {"restore"}},
      {"encrypted with messages and a restore needed", true,
       [](Chat& c) {
         c.conversation.isEncrypted = true;
         c.in.needsRestore = true;
         c.in.hasMoreHistory = true;
       },
       {"restore", "separator", "a first last"}},
      {"encrypted with messages, restored", true, [](Chat& c) { c.conversation.isEncrypted = true; },
       {"separator", "a first last"}},
      {"more history", true, [](Chat& c) { c.in.hasMoreHistory = true; }, {"loading", "separator", "a first last"}},
      {"more history but nothing loaded", false, [](Chat& c) { c.in.hasMoreHistory = true; }, {}},
      {"earlier web history", true, [](Chat& c) { c.in.canImportEarlier = true; },
       {"loading", "separator", "a first last"}},
      {"none", true, [](Chat&) {}, {"separator", "a first last"}},
      {"none and nothing loaded", false, [](Chat&) {}, {}},
  };
  for (const auto& c : cases) {
    Chat chat;
    if (c.withMessages) chat.messages = {Text("a", "ann", kT0)};
    c.set(chat);
    EXPECT_THAT(Describe(chat.rows()), ElementsAreArray(c.rows)) << c.name;
  }
}

TEST(ChatRows, NoThreadOrUnknownConversationGivesNoRows) {
  Chat chat;
  chat.messages = {Text("a", "ann", kT0)};
  chat.typing = {"ann"};
  // The inputs are put together by hand so that one of the two required values can be left out at
  // a time; the message is there both times, so the empty result comes from the missing value.
  RowInputs in;
  in.threadID = "t1";
  in.messages = chat.messages;
  in.dateTexts = &chat.dates;
  EXPECT_TRUE(buildRows(in).empty());  // no conversation
  in.threadID.reset();
  in.conversation = &chat.conversation;
  EXPECT_TRUE(buildRows(in).empty());  // no thread
}

// The linger is given relative to the chat's now and compared strictly: an end 1 ms ahead still
// shows the row, an end equal to now does not. Someone typing is enough without any linger.
TEST(ChatRows, TypingRowWhileSomeoneTypesOrTheLingerRuns) {
  struct Case {
    std::set<std::string> typing;
    std::optional<int64_t> lingerFromNow;
    bool shown;
  };
  const std::vector<Case> cases = {
      {{"ann"}, std::nullopt, true},
      {{}, 1, true},
      {{}, 0, false},  // the linger ends at its time
      {{}, -1'000, false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.typing = c.typing;
    if (c.lingerFromNow) chat.in.typingLingerUntil = chat.in.now + *c.lingerFromNow;
    auto rows = chat.rows();  // no messages: the typing row alone
    EXPECT_EQ(Describe(rows), c.shown ? V{"typing"} : V{}) << ::testing::PrintToString(c.lingerFromNow);
  }
}

// The newest update is chosen per poll: u3 replaces u1 and u2 of p1, while the only update of p2
// stays, as a caption without a card because it has no options. The message that created the poll
// has options, so it is no update and keeps both its caption and its card.
TEST(ChatRows, PollUpdatesKeepOnlyTheNewestAndCreationShowsItsCard) {
  Chat chat;
  chat.messages = {
      PollMessage("created", kT0, "p1", 2),      Text("a", "ann", kT0 + kMinute),
      PollMessage("u1", kT0 + 2 * kMinute, "p1", 0), PollMessage("other", kT0 + 3 * kMinute, "p2", 0),
      PollMessage("u2", kT0 + 4 * kMinute, "p1", 0), Text("b", "ann", kT0 + 5 * kMinute),
      PollMessage("u3", kT0 + 6 * kMinute, "p1", 0),
  };
  auto rows = chat.rows();
  // The dropped updates still part "a" from "b", as system neighbours.
  EXPECT_THAT(Describe(rows), ElementsAre("separator", "caption: text of created", "poll created p1",
                                          "a first last", "caption: text of other", "b first last",
                                          "caption: text of u3"));
  ASSERT_EQ(rows[2].kind(), Row::Kind::pollCard);
  EXPECT_EQ(rows[2].as<Row::PollCard>()->poll.options.size(), 2u);
}

// The chat is set up with a request, more history, someone typing and a read receipt, and none of
// them may add a row to search results. The two results are only two kMinute apart, yet each has
// its own separator and stands as a group of one, since messages between them may be left out, as
// b is here.
TEST(ChatRows, SearchResultsStandAloneUnderDatedSeparators) {
  Chat chat;
  chat.conversation.requestList = model::RequestList::mayKnow;
  chat.in.hasMoreHistory = true;
  chat.typing = {"ann"};
  chat.conversation.participants[1].readWatermark = kT0 + 10 * kMinute;
  chat.messages = {Text("a", "ann", kT0), Mine("b", kT0 + kMinute), Mine("c", kT0 + 2 * kMinute)};
  chat.searchResults = std::vector{Text("a", "ann", kT0), Mine("c", kT0 + 2 * kMinute)};
  auto rows = chat.rows();
  EXPECT_THAT(Describe(rows), ElementsAre("separator", "a first last", "separator", "c first last"));
  // Search separators use dateAtTimeText, which takes no now, where the normal rows use the text
  // relative to now.
  EXPECT_EQ(rows[0].as<Row::Separator>()->text, chat.dates.dateAtTimeText(kT0));
  const auto& ann = rows[1].as<Row::Message>()->layout;
  EXPECT_TRUE(ann.showSenderName && ann.showAvatar && ann.reserveAvatarSpace);
  EXPECT_EQ(ann.senderName, "Name of ann");
  const auto& mine = rows[3].as<Row::Message>()->layout;
  EXPECT_FALSE(mine.showSenderName || mine.showAvatar || mine.reserveAvatarSpace);

  // An empty result list is not the same as none: it shows no rows at all and does not fall back
  // to the thread's messages.
  chat.searchResults = std::vector<ChatMessage>{};
  EXPECT_TRUE(chat.rows().empty());
}

// The notice names the first participant who is not the signed-in account. Signed out, nobody is
// left out, so the first one, me, is named; with no one else in the chat, "The chat" takes the
// place of the name. A group's notice names nobody.
TEST(ChatRows, RequestNoticeNamesTheOtherPerson) {
  struct Case {
    const char* name;
    bool group;
    std::vector<Participant> participants;
    std::optional<std::string> account;
    std::string text;
  };
  const std::string person = " can also call you and see info like your Active status and when you've read their messages.";
  const std::vector<Case> cases = {
      {"group", true, {Person("me"), Person("ann")}, "me",
       "If you accept, the chat moves to your chats, and its members can see when you've read their messages."},
      {"person", false, {Person("me"), Person("ann")}, "me", "If you accept, Name of ann" + person},
      {"no other participant", false, {Person("me")}, "me", "If you accept, The chat" + person},
      {"no account", false, {Person("me"), Person("ann")}, std::nullopt, "If you accept, Name of me" + person},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.conversation.isGroup = c.group;
    chat.conversation.participants = c.participants;
    chat.conversation.requestList = model::RequestList::mayKnow;
    chat.accountID = c.account;
    chat.messages = {Text("a", "ann", kT0)};
    EXPECT_THAT(Describe(chat.rows()), ElementsAre("separator", "a first last", "caption: " + c.text)) << c.name;
  }
}

TEST(ChatRows, LayoutOfSenderWidthThemeAndEdits) {
  Chat chat;
  chat.conversation.participants[1].realName = "Ann Real";
  chat.conversation.participants[1].avatarURL = "https://example.test/ann.png";
  // The middle entry is not a colour and must be dropped without losing the valid ones around it;
  // the other two also show that hex digits of either case are read.
  chat.conversation.bubbleColors = std::vector<std::string>{"#ff0000", "bad", "#0000FF"};
  chat.expandedEdits = {"b"};
  // The stranger is not among the participants, which leads to the fallback name below. The user's
  // own message between the others also keeps d from joining ann's run.
  chat.messages = {Text("a", "ann", kT0), Text("b", "ann", kT0 + kMinute), Mine("c", kT0 + 2 * kMinute),
                   Text("d", "stranger", kT0 + 3 * kMinute)};
  auto rows = chat.rows();
  ASSERT_THAT(Describe(rows),
              ElementsAre("separator", "a first", "b last", "c first last", "d first last"));

  const auto& a = rows[1].as<Row::Message>()->layout;
  EXPECT_TRUE(a.showSenderName);
  EXPECT_FALSE(a.showAvatar);  // the avatar sits at the run's last message
  EXPECT_TRUE(a.reserveAvatarSpace);
  EXPECT_EQ(a.senderName, "Name of ann");
  EXPECT_EQ(a.senderRealName, "Ann Real");
  EXPECT_EQ(a.avatarURL, "https://example.test/ann.png");
  // The bubble takes 0.68 of the content width, here 408, which lies between the limits that
  // BubbleWidthIsClamped checks.
  EXPECT_EQ(a.maxWidth, 0.68 * 600);
  EXPECT_THAT(a.outgoingColors, ElementsAre(cells::Rgba{1, 0, 0, 1}, cells::Rgba{0, 0, 1, 1}));
  EXPECT_FALSE(a.showsEditHistory);

  const auto& b = rows[2].as<Row::Message>()->layout;
  EXPECT_FALSE(b.showSenderName);
  EXPECT_TRUE(b.showAvatar);
  EXPECT_TRUE(b.showsEditHistory);

  const auto& own = rows[3].as<Row::Message>()->layout;
  EXPECT_FALSE(own.showSenderName || own.showAvatar || own.reserveAvatarSpace);
  EXPECT_EQ(own.senderName, "");

  const auto& unknown = rows[4].as<Row::Message>()->layout;
  EXPECT_EQ(unknown.senderName, "Unknown");
  EXPECT_EQ(unknown.senderRealName, std::nullopt);
  EXPECT_EQ(unknown.avatarURL, std::nullopt);
  EXPECT_TRUE(unknown.showSenderName && unknown.showAvatar && unknown.reserveAvatarSpace);

  // The same messages are built again, so only the kind of chat differs: the name, avatar and
  // reserved space go even for ann, whose data is still set.
  chat.conversation.isGroup = false;  // one-to-one: no sender, no reserved space
  for (const auto& row : chat.rows()) {
    if (const auto* m = row.as<Row::Message>()) {
      EXPECT_EQ(m->layout.senderName, "") << m->message.id;
      EXPECT_FALSE(m->layout.showSenderName || m->layout.showAvatar || m->layout.reserveAvatarSpace);
      EXPECT_EQ(m->layout.avatarURL, std::nullopt);
    }
  }
}

TEST(ChatRows, BubbleWidthIsClamped) {
  // 0.68 of 100 is 68, raised to 220; of 500 it is 340, kept as it is; of 1000 it is 680, lowered
  // to 520.
  for (auto [content, width] : std::vector<std::pair<double, double>>{{100, 220}, {500, 340}, {1000, 520}}) {
    Chat chat;
    chat.in.contentWidth = content;
    chat.messages = {Text("a", "ann", kT0)};
    EXPECT_DOUBLE_EQ(chat.rows()[1].as<Row::Message>()->layout.maxWidth, width) << content;
  }
}

TEST(ChatRows, RowIndexComparesMessageIDsOfMessageRowsOnly) {
  Chat chat;
  ChatMessage confirmed = Mine("mid.1", kT0 + kMinute);
  // The message has both IDs, so a lookup by the pending one could succeed if it were compared.
  // The poll's ID is not found either, because its rows are a caption and a card and not a message
  // row.
  confirmed.pendingID = "pending:1";
  chat.messages = {PollMessage("poll", kT0, "p1", 2), confirmed};
  auto rows = chat.rows();
  ASSERT_THAT(Describe(rows), ElementsAre("separator", "caption: text of poll", "poll poll p1", "mid.1 first last",
                                          "status: Sent"));
  EXPECT_EQ(rowIndex(rows, "mid.1"), 3u);
  EXPECT_EQ(rowIndex(rows, "pending:1"), std::nullopt);
  EXPECT_EQ(rowIndex(rows, "poll"), std::nullopt);
}

// Rows key the height cache: a rebuilt equal row finds its height, and a row
// changed in anything that can change its height does not, also when the
// change keeps every size and flag (the hash reads only those).
TEST(ChatRows, TheHeightCacheFindsEqualRowsAndMissesEveryChangedOne) {
  Chat chat;
  chat.messages = {Text("a", "ann", kT0), Mine("b", kT0 + kMinute)};
  // The reply, the reaction and the earlier text have to be present in the base message, because
  // several of the changes below alter them in place and would otherwise reach into empty values.
  chat.messages[0].replyTo = model::ReplyPreview{"x", std::string("bob"), "quoted"};
  chat.messages[0].reactions.push_back({"bob", "👍", std::nullopt});
  chat.messages[0].previousTexts = std::vector<std::string>{"first"};
  auto rows = chat.rows();
  auto again = chat.rows();
  ASSERT_EQ(rows, again);
  // A lookup needs the hash and the equality of Row to agree: equal rows must have equal hashes,
  // and rows that share a hash must still be told apart by the comparison.
  std::unordered_map<Row, double> heights;
  for (const auto& r : rows) heights[r] = 1;
  for (const auto& r : again) EXPECT_TRUE(heights.contains(r)) << Describe(r);

  auto base = std::ranges::find_if(rows, [](const Row& r) {
    const auto* m = r.as<Row::Message>();
    return m && m->message.id == "a";
  });
  ASSERT_NE(base, rows.end());
  struct Change {
    const char* name;
    std::function<void(Row::Message&)> edit;
  };
  // Changes such as flipping the lowest bit of the last character, or "first" to "FIRST", keep
  // every length, so the hash stays the same and only the full comparison can cause the miss.
  // Others change a size or a flag, which the hash can see as well.
  const std::vector<Change> changes = {
      {"text of the same length", [](Row::Message& m) { m.message.text.back() ^= 1; }},
      {"longer text", [](Row::Message& m) { m.message.text += " and more"; }},
      {"reaction added", [](Row::Message& m) { m.message.reactions.push_back({"cy", "👍", std::nullopt}); }},
      {"reaction's emoji", [](Row::Message& m) { m.message.reactions[0].emoji = "😂"; }},
      {"attachment added", [](Row::Message& m) { m.message.attachments.emplace_back(); }},
      {"attachment size", [](Row::Message& m) {
         m.message.attachments.emplace_back();
         m.message.attachments.back().width = 3;
         m.message.attachments.back().height = 7;
       }},
      {"quoted text", [](Row::Message& m) { m.message.replyTo->text = "QUOTED"; }},
      {"earlier version's text", [](Row::Message& m) { (*m.message.previousTexts)[0] = "FIRST"; }},
      {"edited", [](Row::Message& m) { m.message.isEdited = true; }},
      {"unsent", [](Row::Message& m) { m.message.isUnsent = true; }},
      {"pinned", [](Row::Message& m) { m.message.isPinned = true; }},
      {"failed", [](Row::Message& m) { m.message.status = ChatMessage::Status::failed; }},
      {"mentions", [](Row::Message& m) { m.message.mentions = std::vector<model::Mention>(1); }},
      {"outgoing colours", [](Row::Message& m) { m.layout.outgoingColors.push_back({0, 0, 1, 1}); }},
      {"sender name of the same length", [](Row::Message& m) { m.layout.senderName.back() ^= 1; }},
      {"real name", [](Row::Message& m) { m.layout.senderRealName = ""; }},
      {"sender name shown", [](Row::Message& m) { m.layout.showSenderName = !m.layout.showSenderName; }},
      {"first in group", [](Row::Message& m) { m.layout.isFirstInGroup = !m.layout.isFirstInGroup; }},
      {"last in group", [](Row::Message& m) { m.layout.isLastInGroup = !m.layout.isLastInGroup; }},
      {"edit history shown", [](Row::Message& m) { m.layout.showsEditHistory = true; }},
      {"width", [](Row::Message& m) { m.layout.maxWidth += 1; }},
  };
  for (const auto& c : changes) {
    // Each change works on its own copy of the base payload, so a miss can be put down to that one
    // change.
    Row::Message payload = *base->as<Row::Message>();
    c.edit(payload);
    const Row row(std::in_place_type<Row::Message>, std::move(payload));
    EXPECT_NE(row, *base) << c.name;
    EXPECT_FALSE(heights.contains(row)) << c.name;
  }
  // Other cases: same payload, another case, or another caption text.
  heights[Row::restore()] = 1;
  heights[Row::caption("Sent", CaptionPlacement::trailing)] = 1;
  heights[Row::readers({chat.conversation.participants[0]})] = 1;
  EXPECT_FALSE(heights.contains(Row::loading()));
  // Carries the same message as the row already stored for b, so the kind of row must take part in
  // the comparison.
  EXPECT_FALSE(heights.contains(Row::notDelivered(chat.messages[1])));
  EXPECT_FALSE(heights.contains(Row::caption("Seen", CaptionPlacement::trailing)));
  EXPECT_FALSE(heights.contains(Row::caption("Sent", CaptionPlacement::center)));
  model::Participant renamed = chat.conversation.participants[0];
  renamed.name += "x";
  EXPECT_FALSE(heights.contains(Row::readers({renamed})));
  EXPECT_TRUE(heights.contains(Row::readers({chat.conversation.participants[0]})));
}

}  // namespace
}  // namespace app::chat
