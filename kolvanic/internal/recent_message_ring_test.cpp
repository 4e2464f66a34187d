/*
 * Fills small rings and checks which messages remain. Each record carries a number, stored as the
 * device of its single address, so a test can tell which of several records under one key came
 * back. The tests cover plain eviction, recording a message again, separation by destination, and
 * noting devices after a message has left.
 */
#include "kolvanic/internal/recent_message_ring.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kolvanic::internal {
namespace {

types::JID To(const std::string& user) { return types::JID{user, 0, 0, 0, "zdr"}; }
// A message told apart by the devices it carries (the ring never looks inside).
RecentMessage Marked(uint16_t device) {
  RecentMessage m;
  m.Devices = std::make_shared<const std::vector<types::JID>>(std::vector<types::JID>{{"m", 0, device, 0, "zdr"}});
  return m;
}
// Zero means no devices or an absent message, so the tests number their marks from 1.
uint16_t MarkOf(const RecentMessage& m) { return m.Devices && !m.Devices->empty() ? m.Devices->front().Device : 0; }

TEST(RecentMessageRingTest, TheOldestLeavesWhenTheRingIsFull) {
  struct Row {
    std::string name;
    int added;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  // Three slots: the seventh message, ID 6, goes into slot 0 again, leaving 4 and 5 in slots 1 and
  // 2.
  const std::vector<Row> rows = {
      {"below capacity", 2, {"0", "1"}, {}},
      {"at capacity", 3, {"0", "1", "2"}, {}},
      {"one past", 4, {"1", "2", "3"}, {"0"}},
      {"twice round", 7, {"4", "5", "6"}, {"0", "1", "2", "3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecentMessageRing ring(3);
    for (int i = 0; i < row.added; ++i) ring.Add(To("u"), std::to_string(i), Marked(uint16_t(i + 1)));
    for (const auto& id : row.kept) EXPECT_EQ(MarkOf(ring.Get(To("u"), id)), std::stoi(id) + 1) << id;
    for (const auto& id : row.gone) EXPECT_TRUE(ring.Get(To("u"), id).Devices == nullptr) << id;
  }
}

// A message recorded again (a resend under the same ID) holds one slot, the
// newest record, and counts as recorded at its last time.
TEST(RecentMessageRingTest, AMessageRecordedAgainHoldsOneSlot) {
  struct Row {
    std::string name;
    std::vector<std::string> added;  // in order; each record marked by its position + 1
    std::map<std::string, int> kept;  // ID -> the mark of the record kept
    std::vector<std::string> gone;
  };
  // In the second row a takes slot 0 and b slot 1; a again empties slot 0 and takes slot 2. Then c
  // fills the empty slot 0 without pushing anything out, and d takes slot 1 from b.
  const std::vector<Row> rows = {
      {"again at once, then the ring filled", {"a", "a", "b", "c"}, {{"a", 2}, {"b", 3}, {"c", 4}}, {}},
      {"again later keeps it past its first slot", {"a", "b", "a", "c", "d"}, {{"a", 3}, {"c", 4}, {"d", 5}}, {"b"}},
      {"again, then pushed out by three", {"a", "a", "b", "c", "d"}, {{"b", 3}, {"c", 4}, {"d", 5}}, {"a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecentMessageRing ring(3);
    // The mark is the position plus 1, so a kept mark of 3 means that the third Add won.
    for (size_t i = 0; i < row.added.size(); ++i) ring.Add(To("u"), row.added[i], Marked(uint16_t(i + 1)));
    for (const auto& [id, mark] : row.kept) EXPECT_EQ(MarkOf(ring.Get(To("u"), id)), mark) << id;
    for (const auto& id : row.gone) EXPECT_TRUE(ring.Get(To("u"), id).IsEmpty()) << id;
  }
}

TEST(RecentMessageRingTest, MessagesAreKeptPerDestination) {
  RecentMessageRing ring(4);
  // The same ID under two destinations must give two records, neither replacing the other.
  ring.Add(To("a"), "1", Marked(1));
  ring.Add(To("b"), "1", Marked(2));
  EXPECT_EQ(MarkOf(ring.Get(To("a"), "1")), 1);
  EXPECT_EQ(MarkOf(ring.Get(To("b"), "1")), 2);
  EXPECT_TRUE(ring.Get(To("c"), "1").IsEmpty());
}

TEST(RecentMessageRingTest, DevicesAreNotedOnlyOnAMessageStillKept) {
  // With a single slot, "new" pushes "old" out at once.
  RecentMessageRing ring(1);
  ring.Add(To("u"), "old", RecentMessage{});
  ring.Add(To("u"), "new", RecentMessage{});
  // Must do nothing: the message has left, and noting its devices may not bring it back.
  ring.SetDevices(To("u"), "old", {To("d")});
  ring.SetDevices(To("u"), "new", {To("e")});
  EXPECT_TRUE(ring.Get(To("u"), "old").Devices == nullptr);
  auto kept = ring.Get(To("u"), "new");
  ASSERT_TRUE(kept.Devices);
  EXPECT_EQ(*kept.Devices, std::vector<types::JID>{To("e")});
}

}  // namespace
}  // namespace kolvanic::internal
