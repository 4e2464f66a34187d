/*
 * Exercises the decrypted-event buffer through a client with a real table behind it: what is
 * hashed, what a repeated ciphertext returns, what a failure rolls back and when old rows are
 * pruned. Tests pass a decrypt step that counts its calls, so a result served from the buffer
 * shows as an unchanged count. Row counts are read by SQL, apart from the code under test. The
 * option that enables the buffer belongs to a client, so it must be set again after each
 * MakeClient().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kolvanic/testing/key_store_client.h"
#include "platform/crypto/crypto.h"
#include "platform/log/context_logger.h"
#include "platform/sql/query.h"
#include "testkit/wait.h"

namespace kolvanic {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const types::Time kServerTime = types::Time(1'700'000'100s);

class EventBufferTest : public testing::KeyStoreClientTest {
 protected:
  // The base class goes first because the option is set on the client_ it provides.
  void SetUp() override {
    KeyStoreClientTest::SetUp();
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = true; });
  }

  // A decrypt step that counts its calls and gives `plaintext` (or fails).
  DecryptFunc Step(std::string plaintext, bool fail = false) {
    // The count rises before the failure check, so failed attempts are counted too. The step
    // captures `this` and must not outlive the fixture.
    return [this, plaintext, fail](const platform::Context&) -> platform::Result<std::string> {
      ++decrypts_;
      if (fail) return platform::Fail("bad MAC");
      return plaintext;
    };
  }

  // The default parts stay the same between calls, so in most tests the ciphertext alone decides
  // whether two runs share an entry.
  BufferedDecryption Run(const std::string& ciphertext, const DecryptFunc& step,
                         std::initializer_list<std::string_view> parts = {"normal", "200.0:1@zdr"}) {
    return ClientTestPeer(*client_).bufferedDecrypt(ctx_, ciphertext, kServerTime, step, parts);
  }

  int64_t Rows() { return Count("SELECT COUNT(*) FROM kolvanic_event_buffer"); }

  // A row inserted 15 days ago (older than the pruning keeps).
  void InsertOldRow(const std::string& hash) {
    // Taken from the system clock and not from clock_, so advancing the test clock does not change
    // the age of these rows.
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 15);
    // Written directly, since a row saved by a decryption would get a current insertion time. The
    // NULL plaintext gives it the form of an event already processed.
    auto n = platform::sql::Exec(platform::Background(), *db_,
                                 "INSERT INTO kolvanic_event_buffer (our_jid, ciphertext_hash, plaintext, "
                                 "server_timestamp, insert_timestamp) VALUES ($1, $2, NULL, 0, $3)",
                                 Self().String(), platform::sql::Blob{hash},
                                 std::chrono::duration_cast<std::chrono::milliseconds>(old.time_since_epoch()).count());
    ASSERT_TRUE(n.has_value()) << n.error().Text();
  }
  // The limit of 14 days lies between the inserted row, 15 days old, and the rows the tests save
  // as they run, so only the former is counted.
  int64_t OldRows() {
    return Count("SELECT COUNT(*) FROM kolvanic_event_buffer WHERE insert_timestamp < " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    (std::chrono::system_clock::now() - std::chrono::hours(24 * 14)).time_since_epoch())
                                    .count()));
  }

  std::atomic<int> decrypts_{0};
  // Log lines of calls made with this context go to sink_, where the tests read them.
  platform::Context ctx_ = platform::log::WithLogger(platform::Background(), platform::log::Logger(sink_));
};

TEST_F(EventBufferTest, HashCoversCiphertextAndEachPart) {
  auto r = Run("ct", Step("p"), {"normal", "a"});
  ASSERT_TRUE(r.Plaintext.has_value());
  // The s suffix keeps the zero bytes; as a plain C string the literal would end after "ct". The
  // input is 13 bytes long: "ct", a zero and "normal", a zero and "a", then the two closing zeros.
  const std::string want = platform::crypto::Sha256("ct\0normal\0a\0\0"s);
  EXPECT_EQ(std::string(r.Hash.begin(), r.Hash.end()), want);

  // The same bytes from another sender are another entry, decrypted again.
  auto other = Run("ct", Step("q"), {"normal", "b"});
  ASSERT_TRUE(other.Plaintext.has_value());
  EXPECT_EQ(*other.Plaintext, "q");
  EXPECT_NE(other.Hash, r.Hash);
  EXPECT_EQ(decrypts_, 2);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(EventBufferTest, ASavedPlaintextKeepsTheIdentityChangeOfItsDecryption) {
  // Both values are needed: with true alone, code that set the flag on every buffered return would
  // pass.
  for (const bool changes : {true, false}) {
    SCOPED_TRACE(changes);
    const std::string ciphertext = changes ? "ct-new-identity" : "ct-same-identity";
    bool changed = false;
    auto first = ClientTestPeer(*client_).bufferedDecrypt(
        ctx_, ciphertext, kServerTime,
        [&](const platform::Context&) -> platform::Result<std::string> {
          changed = changes;
          return "plain"s;
        },
        {"prekey", "200.0:1@zdr"}, &changed);
    ASSERT_TRUE(first.Plaintext.has_value());
    // The copy handled again is not decrypted again, and says what the first decryption did.
    bool again = !changes;
    auto second = ClientTestPeer(*client_).bufferedDecrypt(ctx_, ciphertext, kServerTime, Step("other"),
                                                           {"prekey", "200.0:1@zdr"}, &again);
    ASSERT_TRUE(second.Plaintext.has_value());
    EXPECT_EQ(*second.Plaintext, "plain");
    EXPECT_EQ(again, changes);
  }
  // The first decryptions used their own lambda, which does not count, so any count here would
  // come from Step("other") and mean a repeated decryption.
  EXPECT_EQ(decrypts_, 0);
}

TEST_F(EventBufferTest, SavedThenClearedThenAlreadyProcessed) {
  auto first = Run("ct", Step("plain"));
  ASSERT_TRUE(first.Plaintext.has_value());
  EXPECT_EQ(*first.Plaintext, "plain");
  EXPECT_THAT(sink_->Lines().back(), ::testing::HasSubstr("Successfully decrypted and saved event"));

  // Its handler failed: the plaintext comes back without decrypting again.
  auto second = Run("ct", Step("other"));
  ASSERT_TRUE(second.Plaintext.has_value());
  EXPECT_EQ(*second.Plaintext, "plain");
  EXPECT_EQ(second.Hash, first.Hash);
  EXPECT_EQ(decrypts_, 1);
  EXPECT_THAT(sink_->Lines().back(), ::testing::HasSubstr("Returning previously decrypted plaintext"));

  // Stands for the end of a successful handling: the row remains, but its plaintext is gone, and
  // the next run gets an error instead of a new decryption.
  ClientTestPeer(*client_).clearDecryptedEventPlaintext(ctx_, first.Hash, "MSG1");
  auto third = Run("ct", Step("other"));
  ASSERT_FALSE(third.Plaintext.has_value());
  EXPECT_TRUE(platform::Is(third.Plaintext.error(), store::ErrEventAlreadyProcessed));
  EXPECT_THAT(third.Plaintext.error().Text(),
              ::testing::MatchesRegex("event was already processed at [0-9]+-[0-9]+-[0-9]+ [0-9]+:[0-9]+:[0-9]+\\.[0-9]+ \\+0000 UTC"));
  EXPECT_EQ(third.Hash, first.Hash);
  EXPECT_EQ(decrypts_, 1);
  const auto lines = sink_->Lines();
  // Searches all lines because the third run has logged since the clearing, so the line sought is
  // no longer the last.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("Deleted event plaintext from buffer") != std::string::npos && l.find("MSG1") != std::string::npos;
  }));
}

TEST_F(EventBufferTest, FailedDecryptLeavesNoRow) {
  auto failed = Run("ct", Step("", true));
  ASSERT_FALSE(failed.Plaintext.has_value());
  // The step's error comes back as it was, without added text.
  EXPECT_EQ(failed.Plaintext.error().Text(), "bad MAC");
  EXPECT_EQ(Rows(), 0);

  // With no row left by the failure, the same ciphertext is decrypted anew, which brings the count
  // to two.
  auto later = Run("ct", Step("plain"));
  ASSERT_TRUE(later.Plaintext.has_value());
  EXPECT_EQ(*later.Plaintext, "plain");
  EXPECT_EQ(decrypts_, 2);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(EventBufferTest, TheDecryptStepRunsInTheTransaction) {
  // A failure after the step's own writes rolls those back too.
  const std::string key = "300.0:1@zdr";
  auto r = Run("ct", [&](const platform::Context& tx) -> platform::Result<std::string> {
    // The write must use `tx`, the context handed to the step; that is what ties it to the
    // transaction under test.
    auto st = device_->Sessions()->PutSession(tx, key, "state");
    if (!st) return platform::Fail(st.error());
    return platform::Fail("later failure");
  });
  ASSERT_FALSE(r.Plaintext.has_value());
  // A lookup that fails counts as true, so an error can't pass for a missing session.
  EXPECT_FALSE(device_->Sessions()->HasSession(platform::Background(), key).value_or(true));
}

TEST_F(EventBufferTest, OffReadsAndWritesNothing) {
  auto saved = Run("ct", Step("saved"));
  ASSERT_TRUE(saved.Plaintext.has_value());
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = false; });
  // The row saved for "ct" is still there, so getting "fresh" instead of "saved" proves that the
  // lookup is skipped, and the unchanged row count proves that nothing is written.
  auto r = Run("ct", Step("fresh"));
  ASSERT_TRUE(r.Plaintext.has_value());
  EXPECT_EQ(*r.Plaintext, "fresh");
  EXPECT_EQ(r.Hash, CiphertextHash{});
  EXPECT_EQ(decrypts_, 2);
  EXPECT_EQ(Rows(), 1);
  auto other = Run("ct2", Step("x"));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(EventBufferTest, PruningAtMostEveryTwelveHoursAndOnlyAfterHandling) {
  // Decrypting alone never prunes.
  InsertOldRow(std::string(32, 'a'));
  ASSERT_TRUE(Run("ct", Step("p")).Plaintext.has_value());
  // Joining the old client's tasks first makes the count below reliable: a pruning wrongly started
  // by the decryption would have finished by then.
  MakeClient();  // the old client joined its tasks
  ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = true; });
  EXPECT_EQ(OldRows(), 1);

  // The first handled message starts a pruning; the decryption of the next
  // message may run beside it.
  auto handled = Run("ct1", Step("p1"));
  ASSERT_TRUE(handled.Plaintext.has_value());
  ClientTestPeer(*client_).clearDecryptedEventPlaintext(ctx_, handled.Hash, "M1");
  ASSERT_TRUE(Run("ct2", Step("p2")).Plaintext.has_value());
  // Pruning runs as a background task, so its effect has to be waited for.
  ASSERT_TRUE(testkit::WaitUntil([&] { return OldRows() == 0; }, "the old row was pruned"));

  // Each case starts from a mark set at the current time.
  struct Case {
    std::string name;
    std::chrono::seconds advance;
    bool cancelled;
    bool prunes;
  };
  // Order matters, as each case advances the same clock. At exactly 12h the interval is reached
  // but not exceeded, so nothing is pruned; one second more prunes unless the handler's context is
  // cancelled. The last case follows a pruning on the same client, so its mark is just 1s old.
  const std::vector<Case> cases = {
      {"at once", 0s, false, false},
      {"twelve hours later exactly", 12h, false, false},
      {"more than twelve hours, handler cancelled", 12h + 1s, true, false},
      {"more than twelve hours", 12h + 1s, false, true},
      {"right after", 1s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same hash can be inserted again each time, because both ways through the loop end by
    // waiting until no old row is left.
    InsertOldRow(std::string(32, 'b'));
    clock_->Advance(c.advance);
    auto ctx = platform::WithCancel(ctx_);
    if (c.cancelled) ctx.Cancel();
    ClientTestPeer(*client_).clearDecryptedEventPlaintext(ctx, handled.Hash, "M");
    if (c.prunes) {
      ASSERT_TRUE(testkit::WaitUntil([&] { return OldRows() == 0; }, "the old row was pruned"));
      continue;
    }
    MakeClient();  // joins any pruning the call may have started
    ClientTestPeer(*client_).changeOptions([&](auto& o) { o.EnableDecryptedEventBuffer = true; });
    EXPECT_EQ(OldRows(), 1);
    // A fresh client prunes at its first handled message, setting the mark to now.
    ClientTestPeer(*client_).clearDecryptedEventPlaintext(ctx_, handled.Hash, "M");
    ASSERT_TRUE(testkit::WaitUntil([&] { return OldRows() == 0; }, "the new client pruned"));
  }
}

}  // namespace
}  // namespace kolvanic
