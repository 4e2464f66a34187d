/*
 * Exercises the base layer: errors that keep their identity through wrapping, text and UUID
 * helpers, contexts, the thread-sharing types and the fake clock. Threaded tests first wait until
 * the other thread is really blocked where that matters, then act, then join before reading what
 * the thread wrote. Short real timeouts are used where a wait is meant to expire, and
 * testkit::kWaitDeadline bounds waits that are meant to succeed. Tests on a manual FakeClock move
 * time themselves, so their long durations cost no real time.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/strings.h"
#include "platform/base/sync.h"
#include "platform/base/uuid.h"
#include "testkit/wait.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A detail attached to an error, which the tests look up again by its type through As.
struct StatusDetail : ErrorDetail {
  int code;
  explicit StatusDetail(int c) : code(c) {}
};

TEST(Error, WrapKeepsIdentityAndDetailThroughManyLayers) {
  const Error kFixed = Error::Sentinel("not connected");
  // The outer format names %w twice with a single cause, and both places receive the same text.
  Error e = Error::Wrap(Error::Wrap(kFixed, "send failed: %w"), "request: %w (%w)");
  EXPECT_EQ(e.Text(), "request: send failed: not connected (send failed: not connected)");
  EXPECT_TRUE(Is(e, kFixed));
  EXPECT_FALSE(Is(e, Error::Sentinel("not connected")));  // same text, other identity
  // A plain Error with equal text does not match either: only the sentinel's own identity counts.
  EXPECT_FALSE(Is(Error("not connected"), kFixed));

  Error typed = Error::Wrap(Error::WithDetail("http 502", std::make_shared<StatusDetail>(502)), "retry: %w");
  ASSERT_NE(As<StatusDetail>(typed), nullptr);
  EXPECT_EQ(As<StatusDetail>(typed)->code, 502);
  // e was built without a detail, so the lookup gives null; callers have to check before
  // dereferencing.
  EXPECT_EQ(As<StatusDetail>(e), nullptr);
}

TEST(Error, FixedValuesThatWrapAndJoinsOfSeveralCauses) {
  const Error kBase = Error::Sentinel("access token is no longer valid");
  // The result has an identity of its own and still leads to kBase. Matching runs one way only: an
  // error made from kRedirect is also kBase, but one made from kBase alone is not kRedirect.
  const Error kRedirect = Error::SentinelWrap(kBase, "%w: redirected");
  Error got = Error::Wrap(kRedirect, "failed to load page: %w");
  EXPECT_EQ(got.Text(), "failed to load page: access token is no longer valid: redirected");
  EXPECT_TRUE(Is(got, kRedirect));
  EXPECT_TRUE(Is(got, kBase));
  EXPECT_FALSE(Is(Error::Wrap(kBase, "%w"), kRedirect));

  const Error kSend = Error::Sentinel("failed to send request");
  // With several causes each %w takes the next one in order, and both Is and As search all of
  // them: the sentinel is found in the first and the detail in the second.
  Error joined = Error::WrapAll({kSend, Error::WithDetail("dial tcp", std::make_shared<StatusDetail>(7))}, "%w: %w");
  EXPECT_EQ(joined.Text(), "failed to send request: dial tcp");
  EXPECT_TRUE(Is(joined, kSend));
  ASSERT_NE(As<StatusDetail>(joined), nullptr);
  EXPECT_EQ(As<StatusDetail>(joined)->code, 7);
}

// Newline gets its short escape, other control bytes become \x and two hex digits, and valid UTF-8
// stays readable. A byte that is not valid UTF-8, such as 0xff, is escaped as well.
TEST(Strings, QuoteEscapesLikePrintfQ) {
  EXPECT_EQ(Quote("Threads.List"), "\"Threads.List\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01\x7f"), "\"a\\\"b\\\\c\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Strings, ValidUTF8Throughout) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"ab\xC3", false},               // sequence cut at the end
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
      {"ok then \xFF", false},         // stray byte after a long valid run
      {"\xE2\x82" "x", false},         // continuation byte missing
  };
  // Quote makes the broken bytes visible in the failure message.
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << Quote(c.text);
}

// Byte 6 gets 4 as its high digit, and the top two bits of byte 8 become 10. So 0xff turns into 4f
// and bf, and 0x00 into 40 and 80. 0xab becomes 4B in byte 6 but is unchanged in byte 8, since its
// bits already start with 10.
TEST(UUID, VersionAndVariantBitsOverTheRandomBytes) {
  struct Case {
    unsigned char fill;
    platform::UUIDLetters letters;
    const char* text;
  } cases[] = {
      {0x00, platform::UUIDLetters::kLower, "00000000-0000-4000-8000-000000000000"},
      {0xff, platform::UUIDLetters::kLower, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0xab, platform::UUIDLetters::kUpper, "ABABABAB-ABAB-4BAB-ABAB-ABABABABABAB"},
  };
  for (const auto& c : cases) {
    std::array<unsigned char, 16> bytes;
    bytes.fill(c.fill);
    EXPECT_EQ(platform::FormatRandomUUID(bytes, c.letters), c.text);
  }
  std::array<unsigned char, 16> counting{};
  // Gives the bytes 00, 11, 22 up to ff, so each one can be recognised in the text and a swapped
  // order would show. Only 66 changes, to 46; 88 already has the right top bits.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(platform::FormatRandomUUID(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Context, CancelReachesChildrenButNotParents) {
  Context parent = WithCancel(Background());
  Context child = WithCancel(parent);
  Context grandchild = WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  // Declared after calls, so the subscription is destroyed before the counter that its callback
  // refers to.
  Context::Subscription sub(grandchild, [&] { ++calls; });
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild has a deadline of its own, but the cancellation came first and sets the reason.
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  // Read straight after Cancel without waiting, so the callback must have run, exactly once, by
  // the time Cancel returns.
  EXPECT_EQ(calls.load(), 1);
  // A child made from an ended context is ended at once.
  EXPECT_TRUE(WithCancel(child).Done());
  EXPECT_FALSE(Background().Done());
}

TEST(Context, ValuesReachChildrenAndEndWithTheirParent) {
  static const ContextKey<std::string> kName;
  // Has the same value type as kName, yet finds nothing below: the key object decides the lookup,
  // not the type it carries.
  static const ContextKey<std::string> kOther;
  Context parent = WithCancel(Background());
  Context named = WithValue(parent, kName, std::make_shared<std::string>("outer"));
  Context child = WithTimeout(WithCancel(named), 1h);
  // The nearest value wins for this context and its children; child, made earlier, still sees
  // "outer".
  Context shadow = WithValue(child, kName, std::make_shared<std::string>("inner"));
  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "outer");
  EXPECT_EQ(*shadow.Value(kName), "inner");
  EXPECT_EQ(shadow.Value(kOther), nullptr);
  EXPECT_EQ(parent.Value(kName), nullptr);
  EXPECT_EQ(WithValue(Background(), kOther, std::make_shared<std::string>("x")).Value(kName), nullptr);
  // A value context is its parent for cancellation.
  parent.Cancel();
  EXPECT_TRUE(named.Done());
  EXPECT_TRUE(shadow.Done());
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  Context ctx = WithTimeout(Background(), 30ms);
  // True means that the context ended within the allowed time, not that the wait ran out.
  EXPECT_TRUE(ctx.WaitFor(testkit::kWaitDeadline));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  Context parent = WithTimeout(Background(), 1s);
  Context child = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // The sleep asks for an hour but gives up with the context's own error after about 10 ms.
  auto st = SleepFor(WithTimeout(Background(), 10ms), 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context ctx = WithCancel(Background());
  bool ran = false;
  { Context::Subscription sub(ctx, [&] { ran = true; }); }
  // The subscription's scope has closed, and its destructor must have removed the callback;
  // otherwise a callback could run after the variables it captured are gone.
  ctx.Cancel();
  EXPECT_FALSE(ran);
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  // A push into a full queue waits: here until its context ends.
  EXPECT_FALSE(q.Push(WithTimeout(Background(), 10ms), 3));
  // A waiting push goes on once a pop makes room.
  std::thread producer([&] { EXPECT_TRUE(q.Push(3)); });
  // Items leave in the order they came in, and taking 1 frees the slot that the producer needs.
  EXPECT_EQ(q.Pop(), 1);
  // Joining before Close makes sure that 3 is in the queue; a push that is still waiting could
  // otherwise be refused by the close.
  producer.join();
  q.Close();
  // Close stops new items at once but keeps the stored ones: 2 and 3 still come out, and only then
  // does Pop return nullopt.
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, ContextEndsBlockedPushAndPop) {
  BoundedQueue<int> q(1);
  q.Push(1);
  Context ctx = WithCancel(Background());
  // The cancel may land before or during the push; both must end in ErrCanceled, so no
  // synchronisation is needed.
  std::thread t([&] { ctx.Cancel(); });
  auto st = q.Push(ctx, 2);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  EXPECT_EQ(q.Pop(), 1);
  // Shows that the cancelled push left nothing behind: after 1 the queue is empty, and this pop
  // runs into its timeout.
  EXPECT_EQ(q.Pop(WithTimeout(Background(), 10ms)), std::nullopt);
}

TEST(BoundedQueue, CountsTheTakersWaitingInPop) {
  BoundedQueue<int> q(1);
  std::optional<int> got;
  std::thread consumer([&] { got = q.Pop(); });
  // Without this wait the push could come first, and the consumer would find the item without ever
  // having waited.
  ASSERT_TRUE(testkit::WaitUntil([&] { return q.Takers() == 1; }, "the consumer waits in Pop"));
  ASSERT_TRUE(q.Push(7));
  consumer.join();
  // Reading got without a lock is fine here because the join has already ordered it after the
  // thread's write.
  EXPECT_EQ(got, 7);
  EXPECT_EQ(q.Takers(), 0u);
}

// Eight slots for 4000 items keep the producers running into a full queue, so the blocking paths
// on both sides are used.
TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) q.Push(i);
    });
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) sum += *v;
    });
  for (auto& t : threads) t.join();
  // Must come after the producers are joined, since a push on a closed queue fails and its result
  // is ignored above. The consumers then drain the rest and leave their loops on nullopt.
  q.Close();
  for (auto& t : consumers) t.join();
  // Each producer adds 1 + 2 + ... + 1000 = 500500, which makes 2002000 for four; a lost or
  // doubled item would change the sum.
  EXPECT_EQ(sum.load(), 4L * 1000 * 1001 / 2);
}

TEST(Event, StaysSetUntilClearedAndHonoursContext) {
  Event e;
  // Nothing has set the event yet, so the wait must report false after its 5 ms.
  EXPECT_FALSE(e.WaitFor(5ms));
  std::thread t([&] { e.Set(); });
  e.Wait();
  t.join();
  e.Set();  // a second set changes nothing
  EXPECT_TRUE(e.IsSet());
  // The earlier Wait did not consume the event, so a later one returns at once.
  EXPECT_TRUE(e.Wait(Background()));
  e.Clear();
  EXPECT_FALSE(e.IsSet());
  auto st = e.Wait(WithTimeout(Background(), 10ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

TEST(ConcurrentMap, Operations) {
  ConcurrentMap<int, std::string> m;
  // Swap returns the value it replaced, or nullopt for a new key; Pop likewise tells a removed
  // value from a missing key.
  EXPECT_EQ(m.Swap(1, "a"), std::nullopt);
  EXPECT_EQ(m.Swap(1, "b"), "a");
  EXPECT_TRUE(m.Has(1));
  EXPECT_EQ(m.Get(1), "b");
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(m.Pop(1), "b");
  EXPECT_EQ(m.Pop(1), std::nullopt);
  m.Replace({{2, "x"}, {3, "y"}});
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_FALSE(m.Has(1));
}

TEST(WeightedSemaphore, WaitsForWeightInOrderAndHonoursContext) {
  WeightedSemaphore s(3);
  ASSERT_TRUE(s.Acquire(Background(), 2));
  EXPECT_FALSE(s.TryAcquire(2));
  // One unit is free and two are wanted, so this waits until the context ends and takes nothing.
  auto st = s.Acquire(WithTimeout(Background(), 10ms), 2);
  EXPECT_FALSE(st);
  EXPECT_EQ(s.Waiters(), 0u);  // the timed-out acquirer left the queue
  // An acquirer of 3 queues behind the 2 units in use; the context only ends
  // a failing test whose acquirer would otherwise wait forever.
  Context end = WithCancel(Background());
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_TRUE(s.Acquire(end, 3));
    got = true;
  });
  // Kept in a bool instead of asserted, because leaving the test while t is still joinable would
  // terminate the program.
  bool queued = static_cast<bool>(testkit::WaitUntil([&] { return s.Waiters() == 1; }, "an acquirer of 3 is queued"));
  EXPECT_TRUE(queued);
  if (queued) {
    EXPECT_FALSE(got.load());
    EXPECT_FALSE(s.TryAcquire(1));  // 1 unit is free, but the queued waiter comes first
    // Together with the free unit this makes 3, just enough for the queued acquirer.
    s.Release(2);
  }
  // Cancelling on failure lets Acquire return, so the join below cannot hang.
  if (!testkit::WaitUntil([&] { return got.load(); }, "the queued acquirer got its 3 units")) end.Cancel();
  t.join();
  EXPECT_EQ(s.Waiters(), 0u);
  s.Release(3);
  // Getting all 3 at once shows that neither the timed-out nor the queued acquirer lost or added a
  // unit.
  EXPECT_TRUE(s.TryAcquire(3));
}

TEST(FakeClock, RecordsSleepsAndAdvancesManually) {
  FakeClock autoClock;
  auto t0 = autoClock.Now();
  // In auto-advance mode a sleep moves the clock by its own length and returns, so 2 s and 4 s add
  // up to 6 s without real waiting.
  ASSERT_TRUE(autoClock.Sleep(Background(), 2s));
  ASSERT_TRUE(autoClock.Sleep(Background(), 4s));
  EXPECT_EQ(autoClock.Now() - t0, 6s);
  EXPECT_EQ(autoClock.Sleeps(), (std::vector<Clock::Duration>{2s, 4s}));

  FakeClock manual(std::chrono::system_clock::time_point{}, /*auto_advance=*/false);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    ASSERT_TRUE(manual.Sleep(Background(), 30s));
    woke = true;
  });
  // The sleeper has to be registered before time moves; otherwise its 30 s would start from the
  // already advanced time and the two steps below would not reach them.
  ASSERT_TRUE(manual.WaitForSleepers(1, testkit::kWaitDeadline));
  manual.Advance(10s);
  EXPECT_FALSE(woke.load());
  // 10 s + 20 s is exactly the 30 s asked for, and reaching the end is enough to wake the sleeper.
  manual.Advance(20s);
  sleeper.join();
  EXPECT_TRUE(woke.load());

  Context ctx = WithCancel(Background());
  std::thread canceller([&] {
    // Holds the cancel back until the sleep on the main thread is registered, so that a sleep
    // already under way is what gets interrupted.
    manual.WaitForSleepers(1, testkit::kWaitDeadline);
    ctx.Cancel();
  });
  EXPECT_FALSE(manual.Sleep(ctx, 1h));
  canceller.join();
}

TEST(FakeClock, DeadlinesEndWhenTimeIsMovedPastThem) {
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{}, /*auto_advance=*/false);
  Context ctx = WithTimeout(Background(), 30s, clock);
  Context child = WithCancel(ctx);
  Context later = WithTimeout(ctx, 1h, clock);  // capped by its parent's earlier deadline
  EXPECT_EQ(ctx.Deadline(), clock->Now() + 30s);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ctx.Wait();
    woke = true;
  });
  // One second short of the 30 s, to show that the context does not end early.
  clock->Advance(29s);
  EXPECT_FALSE(ctx.Done());
  clock->Advance(1s);  // the deadline ends the context on this thread, before Advance returns
  EXPECT_TRUE(ctx.Done());
  waiter.join();
  EXPECT_TRUE(woke.load());
  // child has no deadline of its own and later asked for an hour, yet both report the reason that
  // ended ctx.
  for (const Context& c : {ctx, child, later}) EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));

  // A deadline the clock has already passed ends the context at once.
  EXPECT_TRUE(WithTimeout(Background(), -1s, clock).Done());
  EXPECT_TRUE(WithDeadline(Background(), clock->Now(), clock).Done());
}

TEST(FakeClock, DeadlineEndsASleepOnTheSameClock) {
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{}, /*auto_advance=*/false);
  Context ctx = WithTimeout(Background(), 5s, clock);
  // Written by the sleeper thread and read only after the join.
  Status slept;
  std::thread sleeper([&] { slept = clock->Sleep(ctx, 1h); });
  ASSERT_TRUE(clock->WaitForSleepers(1, testkit::kWaitDeadline));
  // Reaches the context's deadline but not the hour of the sleep, so the sleep must end with the
  // context's error.
  clock->Advance(5s);
  sleeper.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded));

  // In auto-advance mode a sleep that moves time past a deadline ends it as well.
  auto autoClock = std::make_shared<FakeClock>();
  Context limited = WithTimeout(Background(), 10s, autoClock);
  // 9 s of the 10 s are used up, so the context is still open; the next second reaches the
  // deadline exactly and ends it.
  ASSERT_TRUE(autoClock->Sleep(Background(), 9s));
  EXPECT_FALSE(limited.Done());
  ASSERT_TRUE(autoClock->Sleep(Background(), 1s));
  EXPECT_TRUE(Is(limited.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlinesOnDifferentClocksEachEndTheChild) {
  // A real deadline far away and a fake one: the fake one ends the child, and
  // a real parent's short deadline ends a child with a fake deadline.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{}, /*auto_advance=*/false);
  Context realParent = WithTimeout(Background(), 1h);
  Context fakeChild = WithTimeout(realParent, 10s, clock);
  // The fake clock starts at the epoch, so this deadline is far before the parent's real one and
  // is the one reported.
  EXPECT_EQ(fakeChild.Deadline(), clock->Now() + 10s);
  clock->Advance(10s);
  EXPECT_TRUE(Is(fakeChild.Err(), ErrDeadlineExceeded));
  // A child's deadline does not travel upwards to its parent.
  EXPECT_FALSE(realParent.Done());

  Context shortReal = WithTimeout(Background(), 20ms);
  Context child = WithTimeout(shortReal, 1h, clock);
  // Nothing moves the fake clock during this wait, so only the parent's 20 ms of real time can end
  // the child.
  EXPECT_TRUE(child.WaitFor(testkit::kWaitDeadline));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, ManyRealDeadlinesEndInOrder) {
  const auto last = std::chrono::system_clock::now() + 50ms;
  std::vector<Context> ctxs;
  // Made latest first, at 50, 45, 40, 35 and 30 ms, so each new deadline falls before those
  // already pending.
  for (int i = 0; i < 5; ++i) ctxs.push_back(WithDeadline(Background(), last - i * 5ms));
  // The front context has the latest deadline; once it has ended, the four earlier ones must have
  // ended too, so the loop does not wait.
  EXPECT_TRUE(ctxs.front().WaitFor(testkit::kWaitDeadline));
  for (const auto& c : ctxs) EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
}

}  // namespace
