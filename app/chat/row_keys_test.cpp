/*
 * Checks the key rules on small hand-made row lists, then holds each shortcut to the slow way of
 * getting the same answer: the keys of a range against the keys of all rows, the keys appearing
 * after a merge against a comparison with every row shown, and merged counts against a fresh
 * count. The helpers build messages and rows whose IDs and pending IDs are chosen so that the
 * expected key strings show which of the two was used. Tests with tables loop over named cases and
 * print the name on failure. No state is shared between tests.
 */
#include "app/chat/row_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/chat/chat_test_support.h"

namespace app::chat {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The ID and the pending ID are given separately because keys and receipts use different ones:
// with "mid.2" and "pending:2" the message key is "pending:2", while a reader's position is
// "mid.2".
ChatMessage Pending(std::string id, std::string pendingID, int64_t at) {
  ChatMessage m = Mine(std::move(id), at, ChatMessage::Status::pending);
  m.pendingID = std::move(pendingID);
  return m;
}

// The poll's own ID differs from its message's, so a key made from the wrong one would show: a
// card for message "a" with poll "p1" must get "poll:a".
Poll PollCalled(std::string id) {
  Poll p;
  p.id = std::move(id);
  return p;
}

Row MessageRow(const ChatMessage& m) { return Row::message(m, {}); }

// Covers both uses of a message in one list: the confirmed message gives the message key
// "pending:8", but the readers row below it is "readers:mid.8", made from the ID. The readers row
// before any message row ends in nothing after its colon.
TEST(RowKeys, EveryCaseHasItsKeyAndRepeatsAreNumbered) {
  ChatMessage a = Text("a", "ann", kT0);
  ChatMessage p = Pending("pending:7", "pending:7", kT0 + 1);
  ChatMessage confirmed = Mine("mid.8", kT0 + 2);
  confirmed.pendingID = "pending:8";
  std::vector<Row> rows = {
      Row::restore(),
      Row::loading(),
      Row::readers({Person("ann")}),  // no message row above yet
      Row::separator("Today 9:41"),
      Row::message(a, {}),
      Row::readers({Person("bob")}),
      Row::caption("Ann named the group", CaptionPlacement::center),
      Row::pollCard(a, PollCalled("p1")),
      Row::separator("Today 9:41"),
      Row::message(confirmed, {}),
      Row::readers({Person("ann")}),
      Row::separator("Today 9:41"),
      Row::message(p, {}),
      Row::caption("Sending\u2026", CaptionPlacement::trailing),
      Row::typing(),
  };
  // Kept in a named variable because all() returns views into this object's buffer and is deleted
  // for temporaries.
  const RowKeys built = rowKeys(rows);
  EXPECT_THAT(built.all(),
              ElementsAre("restore", "loading", "readers:", "separator:Today 9:41", "a", "readers:a",
                          "caption:Ann named the group", "poll:a", "separator:Today 9:41#1", "pending:8",
                          "readers:mid.8", "separator:Today 9:41#2", "pending:7", "status:Sending\u2026:pending:7",
                          "typing"));

  // Many rows: each of ten texts numbered in its own order.
  std::vector<Row> many;
  // Ten texts in rotation give each key 100 rows, with the repeats of one key always ten rows
  // apart.
  for (int i = 0; i < 1000; ++i) many.push_back(Row::separator("day " + std::to_string(i % 10)));
  auto keys = rowKeys(many);
  ASSERT_EQ(keys.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    std::string want = "separator:day " + std::to_string(i % 10);
    // The first ten rows are first uses and carry no number. Row 10 repeats "day 0" and ends in
    // "#1"; row 999 is the hundredth "day 9" and ends in "#99".
    if (i >= 10) want += "#" + std::to_string(i / 10);
    EXPECT_EQ(keys[static_cast<size_t>(i)], want) << i;
  }
}

// The keys of some rows alone are those of all rows: repeats counted over
// the rows above, of every kind, and the message row above them named.
TEST(RowKeys, TheKeysOfSomeRowsAreThoseOfAllRows) {
  ChatMessage a = Text("a", "ann", kT0);
  ChatMessage p = Pending("pending:7", "pending:7", kT0 + 1);
  ChatMessage failed = Mine("mid.2", kT0 + 2, ChatMessage::Status::failed);
  failed.pendingID = "pending:2";
  // Messages whose keys are those of other rows' kinds.
  ChatMessage typing = Text("typing", "bob", kT0 + 3);
  // This message key is letter for letter the key of a separator row, so the two count as repeats
  // of one key although the rows are of different kinds.
  ChatMessage separator = Text("separator:Today 9:41", "bob", kT0 + 4);
  ChatMessage readers = Text("readers:a", "bob", kT0 + 5);
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  // In the last case the keys collide across kinds. The separator row takes "separator:Today 9:41"
  // and the message below it gets "#1". "readers:a" is used by a readers row, then a message, then
  // a readers row again, which ends in "#2". The typing row comes after a message called "typing"
  // and becomes "typing#1".
  const std::vector<Case> cases = {
      {"every kind, repeated",
       {Row::restore(), Row::loading(), Row::readers({Person("ann")}), Row::separator("Today 9:41"), MessageRow(a),
        Row::readers({Person("bob")}), Row::caption("Ann named the group", CaptionPlacement::center),
        Row::pollCard(a, PollCalled("p1")), Row::separator("Today 9:41"), MessageRow(a),
        Row::readers({Person("ann")}), Row::caption("Ann named the group", CaptionPlacement::center),
        Row::separator("Today 9:41"), MessageRow(p), Row::caption("Sending\u2026", CaptionPlacement::trailing),
        Row::typing()}},
      {"status rows before and after messages",
       {Row::caption("Sent", CaptionPlacement::trailing), MessageRow(Mine("mid.1", kT0)),
        Row::caption("Delivered", CaptionPlacement::trailing), Row::caption("Delivered", CaptionPlacement::trailing),
        MessageRow(failed), Row::notDelivered(failed), Row::notDelivered(failed)}},
      {"message keys equal to other kinds' keys",
       {MessageRow(a), Row::readers({Person("ann")}), Row::separator("Today 9:41"), MessageRow(typing),
        MessageRow(separator), MessageRow(readers), Row::caption("x", CaptionPlacement::center), MessageRow(a),
        Row::readers({Person("bob")}), Row::typing()}},
  };
  for (const auto& c : cases) {
    const RowKeys all = rowKeys(c.rows);
    // Counted over all the rows and not just the range, as the range constructor requires of the
    // counts it is given.
    const KeyCounts counts(c.rows);
    for (size_t first = 0; first <= c.rows.size(); ++first) {
      // Starts at `first`, so empty ranges are tried too, including the one at the very end; ten
      // rows give 66 ranges.
      for (size_t end = first; end <= c.rows.size(); ++end) {
        // Repeats counted from the rows above, and from the counts and the rows below.
        for (const RowKeys& some : {RowKeys(c.rows, first, end), RowKeys(c.rows, first, end, &counts)}) {
          ASSERT_EQ(some.size(), end - first) << c.name;
          for (size_t row = 0; row < c.rows.size(); ++row) {
            ASSERT_EQ(some.covers(row), row >= first && row < end) << c.name << " " << first << "-" << end;
            // Rows are indexed by their place in the whole list. Below the range, the subtraction
            // of first() inside operator[] would wrap around, so covers() has to be asked first.
            if (some.covers(row)) {
              EXPECT_EQ(some[row], all[row]) << c.name << ": row " << row << " of " << first << "-" << end;
            }
          }
        }
      }
    }
  }
}

TEST(RowKeys, StatusKeysFollowTheLastMessageRow) {
  ChatMessage failed = Mine("mid.2", kT0 + 1, ChatMessage::Status::failed);
  failed.pendingID = "pending:2";
  std::vector<Row> rows = {
      Row::caption("Sent", CaptionPlacement::trailing),  // before any message row
      MessageRow(Mine("mid.1", kT0)),
      Row::caption("Delivered", CaptionPlacement::trailing),
      Row::caption("Ann left", CaptionPlacement::center),  // centred: no status key
      MessageRow(failed),
      Row::notDelivered(failed),
  };
  // The map is ordered by row index, so the pairs can be matched in order. The failed message has
  // the ID "mid.2", yet its not-delivered row is named after the pending ID, as its message row
  // is.
  EXPECT_THAT(statusKeys(rows), ElementsAre(Pair(0u, "status:Sent:"), Pair(2u, "status:Delivered:mid.1"),
                                            Pair(5u, "status:notDelivered:pending:2")));
  auto keys = rowKeys(rows);
  ASSERT_EQ(keys.size(), rows.size());
  EXPECT_EQ(keys[2], "status:Delivered:mid.1");
  EXPECT_EQ(keys[3], "caption:Ann left");
  EXPECT_EQ(keys[5], "status:notDelivered:pending:2");

  // The same caption moving to a newer message is a new key, so it fades.
  Chat chat;
  chat.messages = {Mine("m1", kT0)};
  auto before = statusKeys(chat.rows());
  chat.messages.push_back(Mine("m2", kT0 + kMinute));
  auto after = statusKeys(chat.rows());
  // Both sizes are asserted before begin() is dereferenced. The second also shows that the caption
  // moved to m2 and left none under m1.
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before.begin()->second, "status:Sent:m1");
  EXPECT_EQ(after.begin()->second, "status:Sent:m2");
}

TEST(RowKeys, AppearingKeysAreTheFewNewRowsAtTheBottom) {
  // Puts a readers row under each message, so the search from the bottom has to pass over rows
  // that are neither message nor typing rows.
  auto rowsOf = [](int count, bool typing) {
    std::vector<Row> rows = {Row::loading(), Row::separator("x")};
    for (int i = 0; i < count; ++i) {
      rows.push_back(MessageRow(Text("m" + std::to_string(i), "ann", kT0 + i)));
      rows.push_back(Row::readers({Person("bob")}));
    }
    if (typing) rows.push_back(Row::typing());
    return rows;
  };
  // The rows shown: a message row per key (the typing row for "typing"),
  // among rows that have no such key.
  auto shownRows = [](const std::vector<std::string>& keys) {
    // With no keys the list still holds this loading row, so a first showing is recognised by the
    // lack of message and typing rows, not by an empty list.
    std::vector<Row> rows = {Row::loading()};
    for (const auto& key : keys) {
      rows.push_back(key == kTypingKey ? Row::typing() : MessageRow(Text(key, "ann", kT0)));
      rows.push_back(Row::separator(key));
    }
    return rows;
  };
  const std::vector<std::string> shown = {"m0", "m1"};
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> shown;
    bool sameThread;
    std::set<std::string> appearing;
  };
  // The search stops at a message row already shown, but not at a typing row already shown: with
  // m0, m1 and typing shown, it passes typing, takes m2 and stops at m1. The limit of three counts
  // the typing row too, so m2, m3, m4 and typing together give nothing.
  const std::vector<Case> cases = {
      {"three new", rowsOf(5, false), shown, true, {"m2", "m3", "m4"}},
      {"four new: none animate", rowsOf(6, false), shown, true, {}},
      {"three new and the typing row: four keys", rowsOf(5, true), shown, true, {}},
      {"the typing row", rowsOf(2, true), shown, true, {"typing"}},
      {"the typing row already shown", rowsOf(3, true), {"m0", "m1", "typing"}, true, {"m2"}},
      {"another chat", rowsOf(3, false), shown, false, {}},
      {"first showing", rowsOf(3, false), {}, true, {}},
      {"older rows above a shown one do not count", rowsOf(2, false), {"m1"}, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appearingKeys(c.rows, shownRows(c.shown), c.sameThread), c.appearing) << c.name;
  }
  // Pending keys: a confirmed message keeps the key it was shown with.
  ChatMessage confirmed = Mine("mid.9", kT0);
  // The ID "mid.9" was never shown; only the pending ID links this row to the one on screen.
  confirmed.pendingID = "pending:9";
  EXPECT_THAT(appearingKeys({MessageRow(confirmed)}, shownRows({"pending:9"}), true), IsEmpty());
  // Rows without keys (a loading row, separators) are nothing shown.
  EXPECT_THAT(appearingKeys(rowsOf(1, false), {Row::loading(), Row::separator("m0")}, true), IsEmpty());
}

// The keys appearing after a merge are those a comparison with every row
// shown gives, also for keys shown far above the bottom of a long chat.
TEST(RowKeys, AppearingKeysOfAMergeAreThoseOfTheRowsShown) {
  auto rowOf = [](const std::string& key) { return key == kTypingKey ? Row::typing() : MessageRow(Text(key, "ann", kT0)); };
  std::vector<Row> shown = {Row::loading()};
  for (int i = 0; i < 600; ++i) shown.push_back(rowOf("m" + std::to_string(i)));  // m<i> in row i + 1
  // One replaced part of the shown rows. Equal begin and end make a pure insertion, an empty
  // `with` a pure removal. A case's stretches must be in ascending order without overlap, since
  // the loop below copies forward from the end of the previous one.
  struct Stretch {
    size_t begin, end;  // of the rows shown
    std::vector<std::string> with;
  };
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    std::set<std::string> appearing;
  };
  // Row 601 is one past the last shown row. In "replaced at the bottom", m599 is both removed and
  // put back, so it counts as shown only if the merge's removed rows are consulted; otherwise it
  // would appear along with n1.
  const std::vector<Case> cases = {
      {"new ones at the bottom", {{601, 601, {"n1", "n2"}}}, {"n1", "n2"}},
      {"four new: none animate", {{601, 601, {"n1", "n2", "n3", "n4"}}}, {}},
      {"a key shown far up", {{601, 601, {"m5"}}}, {}},
      {"new below a key shown far up", {{601, 601, {"m5", "n1"}}}, {"n1"}},
      {"the typing row", {{601, 601, {"typing"}}}, {"typing"}},
      {"replaced at the bottom", {{599, 601, {"m599", "n1"}}}, {"n1"}},
      {"one gone far up, one new at the bottom", {{10, 11, {}}, {601, 601, {"n1"}}}, {"n1"}},
      {"a key shown far up given another row", {{10, 11, {"x"}}, {601, 601, {"m500", "m9"}}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    RowsMerge merge;
    size_t at = 0;
    for (const auto& s : c.stretches) {
      rows.insert(rows.end(), shown.begin() + static_cast<std::ptrdiff_t>(at), shown.begin() + static_cast<std::ptrdiff_t>(s.begin));
      merge.removed.insert(merge.removed.end(), shown.begin() + static_cast<std::ptrdiff_t>(s.begin),
                           shown.begin() + static_cast<std::ptrdiff_t>(s.end));
      // Taken after the untouched rows are copied, so it is an index into the new list. Removing
      // row 10 and then adding n1 at 601 gives the hunks {10, 11, 10, 10} and {601, 601, 600,
      // 601}.
      const size_t newBegin = rows.size();
      for (const auto& key : s.with) rows.push_back(rowOf(key));
      merge.hunks.push_back({s.begin, s.end, newBegin, rows.size()});
      at = s.end;
    }
    rows.insert(rows.end(), shown.begin() + static_cast<std::ptrdiff_t>(at), shown.end());
    EXPECT_EQ(appearingKeys(rows, merge, false), c.appearing) << c.name;
    EXPECT_EQ(appearingKeys(rows, merge, false), appearingKeys(rows, shown, true)) << c.name;
    // Counted: the rows shown before, and after the merge its rows.
    KeyCounts counts(shown);
    // Must run before the merge below, because these counts have to describe the rows shown before
    // it.
    EXPECT_EQ(appearingKeys(rows, counts, false), c.appearing) << c.name;
    counts.merge(rows, merge);
    // A key whose last row was removed must leave no trace: after m9 goes, the merged counts have
    // to equal counts that never saw it.
    EXPECT_TRUE(counts == KeyCounts(rows)) << c.name;
  }
}

// Positions name the message ID and not the message key, hence "mid.2" for dee. Each reader in a
// shared row gets an entry, and the centred caption does not change which message is the last one
// above.
TEST(RowKeys, ReaderPositionsAreTheMessagesAboveTheirRows) {
  std::vector<Row> rows = {
      Row::readers({Person("cy")}),  // no message row above: left out
      MessageRow(Text("m1", "ann", kT0)),
      Row::readers({Person("ann"), Person("bob")}),
      Row::caption("Bob left", CaptionPlacement::center),
      MessageRow(Pending("mid.2", "pending:2", kT0 + 1)),
      Row::readers({Person("dee")}),
  };
  EXPECT_THAT(readerPositions(rows), UnorderedElementsAre(Pair("ann", "m1"), Pair("bob", "m1"), Pair("dee", "mid.2")));
}

// Uses rows built from a chat instead of hand-made ones, with statuses, a receipt and a typing row
// together.
TEST(RowKeys, BuiltRowsHaveDistinctKeys) {
  Chat chat;
  chat.conversation.participants[1].readWatermark = kT0 + 3 * kMinute;
  chat.messages = {Text("a", "ann", kT0), Mine("b", kT0 + kMinute), Mine("c", kT0 + 5'000'000),
                   Mine("d", kT0 + 10'000'000, ChatMessage::Status::pending)};
  chat.typing = {"ann"};
  auto rows = chat.rows();
  const RowKeys built = rowKeys(rows);
  auto keys = built.all();
  ASSERT_EQ(keys.size(), rows.size());
  // A set drops equal views, so equal sizes mean no two rows share a key.
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size());
  // The read watermark lies later than b, and the receipt is expected under b although c and d
  // follow it.
  EXPECT_THAT(readerPositions(rows), UnorderedElementsAre(Pair("ann", "b")));
}

}  // namespace
}  // namespace app::chat
