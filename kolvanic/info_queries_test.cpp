/*
 * Tests how an info query gets its ID, how its answer or a disconnect becomes a result, and how it
 * waits for a reconnect, all without a network. AnsweredQueries builds InfoQueries over a real
 * waiter table and scripted steps: its Send step answers from inside the call, so a reply is
 * already there when the query starts to wait. The steps also record the nodes sent and the
 * reconnect timeouts asked for, which the tests then compare with what they expect.
 */
#include "kolvanic/info_queries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kolvanic/errors.h"

namespace kolvanic::internal {
namespace {

using binary::Node;
using namespace std::chrono_literals;

// Info queries whose sends are answered at once with `answer`.
struct AnsweredQueries {
  // The step lambdas capture `this`, so the object must stay where it was built. The queries are
  // emplaced in the body, once the members the steps use exist.
  explicit AnsweredQueries(std::optional<Node> answer, bool reconnects = false) : answer_(std::move(answer)) {
    queries_.emplace(waiters, [] { return platform::Clock::Real(); },
                     InfoQueries::Steps{
                         .Send = [this](const platform::Context&, const Node& node) -> platform::Result<std::string> {
                           sent.push_back(node);
                           // A disconnect ends the waits of all pending queries, so it goes
                           // through Clear and needs no ID; other answers must be matched to their
                           // query.
                           if (answer_ && isDisconnectNode(*answer_)) {
                             waiters.Clear(*answer_);  // as a lost connection does
                           } else if (answer_) {
                             Node reply = *answer_;
                             // Copies the query's ID into the reply, since a waiter is found by
                             // ID; without it the query would run into its timeout.
                             reply.Attrs["id"] = node.AttrGetter().OptionalString("id");
                             waiters.Deliver(reply);
                           }
                           return "frame";
                         },
                         .WakeReader = [] {},
                         .WaitForConnection = [this, reconnects](const platform::Context& ctx,
                                                                 std::chrono::nanoseconds timeout) {
                           reconnectWaits.push_back(timeout);
                           // The hook is empty in most tests, and calling an empty std::function
                           // throws.
                           if (duringReconnectWait) duringReconnectWait(ctx);
                           return reconnects;
                         },
                         .Socket = [] { return std::shared_ptr<socket::NoiseSocket>(); },
                     },
                     util::log::Noop());
  }
  InfoQueries& Queries() { return *queries_; }

  ResponseWaiters waiters;
  std::vector<Node> sent;
  std::vector<std::chrono::nanoseconds> reconnectWaits;
  // Called with the context the reconnect wait was given.
  std::function<void(const platform::Context&)> duringReconnectWait;

 private:
  // Empty means that nothing replies, so the query has to time out.
  std::optional<Node> answer_;
  std::optional<InfoQueries> queries_;
};

IQRequest Query(bool noRetry = false) {
  IQRequest q;
  q.Namespace = "w:p";
  q.Type = "get";
  // Short because only a query without an answer waits it out, on the real clock.
  q.Timeout = 1ms;
  q.NoRetry = noRetry;
  return q;
}

TEST(InfoQueriesTest, RequestIDsCountUpAfterTheClientsPrefix) {
  AnsweredQueries c(Node{"iq", {{"type", std::string("result")}}, {}});
  const std::string prefix = c.Queries().UniqueID();
  ASSERT_FALSE(prefix.empty());
  EXPECT_EQ(prefix.back(), '-');
  EXPECT_EQ(c.Queries().NextID(), prefix + "1");
  // NextID above used up 1, so this query must carry 2: both draw on the same counter.
  ASSERT_TRUE(c.Queries().Send(platform::Background(), Query()));
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].AttrGetter().OptionalString("id"), prefix + "2");
}

TEST(InfoQueriesTest, TheAnswerDecidesTheOutcomeAndNoWaiterIsLeft) {
  struct Row {
    std::string name;
    std::optional<Node> answer;
    bool noRetry;
    bool reconnects;
    bool ok;
    bool disconnected;               // fails as a DisconnectedError of the query
    std::optional<int64_t> iqCode;   // fails as an IQError with this code
    bool waitsForReconnect;          // asks for the connection within 5 s
    // Sentinel the error must match; empty skips the check.
    std::optional<platform::Error> is;
  };
  const Node streamEnd{"xmlstreamend", {}, {}};
  const Node loggedOut{"stream:error", {{"code", std::string("401")}}, {}};
  const std::vector<Row> rows = {
      {"a result", Node{"iq", {{"type", std::string("result")}}, {}}, false, false, true, false, {}, false, {}},
      {"an error answer",
       Node{"iq",
            {{"type", std::string("error")}},
            std::vector<Node>{
                Node{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}}}},
       false, false, false, false, 404, false, {}},
      {"another kind of answer", Node{"ack", {}, {}}, false, false, false, false, 0, false, {}},
      {"no answer in time", std::nullopt, false, false, false, false, {}, false, ErrIQTimedOut},
      {"a disconnect of a query that may not retry", streamEnd, true, true, false, true, {}, false, {}},
      {"a disconnect for a bad login", loggedOut, false, true, false, true, {}, false, {}},
      {"a disconnect not followed by a reconnect", streamEnd, false, false, false, true, {}, true, {}},
      {"a reconnect without a socket", streamEnd, false, true, false, false, {}, true, ErrNotConnected},
  };
  // Each row gets its own fixture, so IDs, waiters and records don't carry over.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AnsweredQueries c(row.answer, row.reconnects);
    auto got = c.Queries().Send(platform::Background(), Query(row.noRetry));
    EXPECT_EQ(got.has_value(), row.ok);
    // One send even where the reconnect succeeds: the Socket step gives null, so nothing is sent
    // again.
    EXPECT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.waiters.Count(), 0u);
    // Comparing whole vectors checks both the timeout and that there was no extra wait.
    EXPECT_EQ(c.reconnectWaits,
              row.waitsForReconnect ? std::vector<std::chrono::nanoseconds>{RetryReconnectTimeout}
                                    : std::vector<std::chrono::nanoseconds>{});
    if (got) continue;
    EXPECT_EQ(IsDisconnectedError(got.error(), "info query"), row.disconnected) << got.error().Text();
    // Tests whether a code is set, not its value: the "ack" row expects code 0 and is still
    // checked.
    if (row.iqCode) {
      const auto* iq = platform::As<IQError>(got.error());
      ASSERT_NE(iq, nullptr) << got.error().Text();
      EXPECT_EQ(iq->Code, *row.iqCode);
    }
    if (row.is) {
      EXPECT_TRUE(platform::Is(got.error(), *row.is)) << got.error().Text();
    }
  }
}

// A caller that gives up while a cut-off query waits for the reconnect ends
// that wait too: the wait is made from the caller's context, not from the
// client's clock alone (a cancelled send once stayed until that clock passed
// 5 s, which on a manual clock is never).
TEST(InfoQueriesTest, TheReconnectWaitEndsWithItsCallersContext) {
  const Node streamEnd{"xmlstreamend", {}, {}};
  AnsweredQueries c(streamEnd, /*reconnects=*/false);
  auto caller = platform::WithCancel(platform::Background());
  // Both flags start at the value that fails, so a hook that never runs fails the test.
  bool doneBefore = true;
  bool doneAfter = false;
  c.duringReconnectWait = [&](const platform::Context& wait) {
    doneBefore = wait.Done();
    // Cancelling inside the wait shows that the context passed on derives from the caller's.
    caller.Cancel();
    doneAfter = wait.Done();
  };
  // The reconnect step returns false, so this fails either way; the two flags carry the proof.
  EXPECT_FALSE(c.Queries().Send(caller, Query()).has_value());
  ASSERT_EQ(c.reconnectWaits.size(), 1u);
  EXPECT_FALSE(doneBefore);
  EXPECT_TRUE(doneAfter);
}

}  // namespace
}  // namespace kolvanic::internal
