/*
 * Drives the token book with an injected clock, either frozen at kNow or captured by reference, so
 * that a test moves time by changing a local variable. The cases check the bucket borders to the
 * second, the record of issue times, the sweep that writing triggers, and the pruning gate.
 * Everything runs on one thread without sleeping.
 */
#include "kolvanic/internal/token_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvanic::internal {
namespace {

using namespace std::chrono_literals;
using types::Time;

constexpr auto kWeek = std::chrono::seconds(7 * 24 * 60 * 60);
// Mid-bucket: 1,700,000,000 s lies almost six days into its week.
const Time kNow = Time(std::chrono::seconds(1'700'000'000));
const Time kBucketStart = Time(std::chrono::seconds(1'700'000'000 / (7 * 24 * 60 * 60) * (7 * 24 * 60 * 60)));

types::JID User(const std::string& u, uint16_t device = 0) {
  return types::JID{u, 0, device, 0, std::string(types::DefaultUserServer)};
}

TEST(TokenBookTest, TokensOfTheLastFourBucketsAreValid) {
  TokenBook book([] { return kNow; });
  // 1,700,000,000 s lies in bucket 2810, so the cutoff is the start of bucket 2807, at
  // 1,697,673,600 s.
  EXPECT_EQ(book.CutoffTimestamp(), kBucketStart - 3 * kWeek);
  struct Row {
    std::string name;
    Time ts;
    bool expired;
    bool sendNew;
  };
  const std::vector<Row> rows = {
      {"never", Time{}, true, true},
      {"now", kNow, false, false},
      {"the start of this bucket", kBucketStart, false, false},
      {"just before this bucket", kBucketStart - 1s, false, true},
      {"the cutoff", kBucketStart - 3 * kWeek, false, true},
      {"just before the cutoff", kBucketStart - 3 * kWeek - 1s, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(book.IsExpired(row.ts), row.expired);
    EXPECT_EQ(book.ShouldSendNew(row.ts), row.sendNew);
  }
}

TEST(TokenBookTest, ASenderTimeIsRecordedOnceAndOnlyWhenValid) {
  TokenBook book([] { return kNow; });
  EXPECT_FALSE(book.ValidateAndSetSenderTS(User("a"), Time{}));
  EXPECT_FALSE(book.ValidateAndSetSenderTS(User("a"), kBucketStart - 4 * kWeek));
  EXPECT_EQ(book.SenderTS(User("a")), Time{});
  EXPECT_TRUE(book.ValidateAndSetSenderTS(User("a", 3), kNow - 1h));
  // Kept per user, whatever the device; a second time does not replace it.
  EXPECT_EQ(book.SenderTS(User("a")), kNow - 1h);
  // A zero time is refused for a contact without a record, as above, but here the existing record
  // is found first and the answer is true.
  EXPECT_TRUE(book.ValidateAndSetSenderTS(User("a"), Time{}));
  EXPECT_EQ(book.SenderTS(User("a", 5)), kNow - 1h);
  book.SetSenderTS(User("a"), kNow);
  EXPECT_EQ(book.SenderTS(User("a")), kNow);
}

TEST(TokenBookTest, ExpiredSenderTimesAreSweptOnceABucketPassed) {
  Time now = kNow;
  TokenBook book([&] { return now; });
  book.SetSenderTS(User("old"), kNow);
  now += 6 * 24h;  // within a week of the last sweep: nothing is swept
  book.SetSenderTS(User("other"), now);
  EXPECT_EQ(book.SenderTS(User("old")), kNow);
  // kNow lies in bucket 2810; five weeks later is bucket 2815, whose cutoff is the start of bucket
  // 2812, so the next write drops the old record.
  now = kNow + 5 * kWeek;
  book.SetSenderTS(User("new"), now);
  EXPECT_EQ(book.SenderTS(User("old")), Time{});
  EXPECT_EQ(book.SenderTS(User("new")), now);
}

TEST(TokenBookTest, StoredTokensArePrunedAtMostOnceADayAndOneAtATime) {
  Time now = kNow;
  TokenBook book([&] { return now; });
  EXPECT_TRUE(book.BeginPrune());
  EXPECT_FALSE(book.BeginPrune());  // one runs
  book.EndPrune();
  now += 23h;
  // Refused by the 24 h interval, which counts from the start of the last pruning. The refusal
  // must also free the flag, or the call an hour later would fail.
  EXPECT_FALSE(book.BeginPrune());
  now += 1h;
  EXPECT_TRUE(book.BeginPrune());
  book.EndPrune();
}

}  // namespace
}  // namespace kolvanic::internal
