/*
 * Tries the rules of BasicConnection and KeepAliveCount without a network or real waiting: a fake
 * socket stands in for the connection's, and times are passed in as fixed points. The tests cover
 * which connection may give up the socket, how the reconnect wait grows and starts over, and when
 * unanswered pings use up a connection's time.
 */
#include "kolvanic/internal/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kolvanic::internal {
namespace {

using namespace std::chrono_literals;

// Has the one method BasicConnection calls on its socket; the flag lets a test drop the link while
// the connection still holds the socket.
struct FakeSocket {
  bool connected = true;
  bool IsConnected() const { return connected; }
};
using Connection = BasicConnection<FakeSocket>;

TEST(ConnectionTest, OnlyTheCurrentConnectionsWordTakesItsSocket) {
  Connection conn;
  uint64_t first = 0;
  uint64_t second = 0;
  {
    // Scoped so that the lock is released before the next Exclusive or Shared on this thread,
    // which would otherwise wait for it forever.
    Connection::Exclusive c(conn);
    first = c.NextGeneration();
    c.SetSocket(std::make_shared<FakeSocket>());
  }
  {
    // A reconnect replaces the socket; the first connection's end arrives late.
    Connection::Exclusive c(conn);
    c.TakeSocket();
    second = c.NextGeneration();
    c.SetSocket(std::make_shared<FakeSocket>());
  }
  ASSERT_NE(first, second);
  // The numbers are 1 for the first connection and 2 for the second. The current one is 2, so a
  // word from 1 takes nothing and the new socket stays in place.
  EXPECT_EQ(Connection::Exclusive(conn).TakeSocketOf(first), nullptr);
  EXPECT_TRUE(conn.IsConnected());
  EXPECT_NE(Connection::Exclusive(conn).TakeSocketOf(second), nullptr);
  EXPECT_FALSE(conn.IsConnected());
  EXPECT_EQ(conn.Current(), nullptr);
}

TEST(ConnectionTest, ASocketThatLostItsLinkIsNotConnected) {
  Connection conn;
  auto s = std::make_shared<FakeSocket>();
  Connection::Exclusive(conn).SetSocket(s);
  EXPECT_TRUE(conn.IsConnected());
  s->connected = false;
  EXPECT_FALSE(conn.IsConnected());
  // A socket whose link is lost stays the connection's until it is taken or replaced; only
  // IsConnected asks the socket itself.
  EXPECT_EQ(conn.Current(), s);
}

TEST(ConnectionTest, TheReconnectBackOffGrowsByAStepUntilALogin) {
  Connection conn;
  // The count is read before it is raised: 0, 1 and 2 times the step of 2 s give 0 s, 2 s and 4 s,
  // and leave the count at 3.
  EXPECT_EQ(conn.NextReconnectWait(), 0s);
  EXPECT_EQ(conn.NextReconnectWait(), 2s);
  EXPECT_EQ(conn.NextReconnectWait(), 4s);
  EXPECT_EQ(conn.ReconnectsInARow(), 3);
  const auto at = std::chrono::system_clock::time_point(1000s);
  conn.NoteLoggedIn(at);
  EXPECT_EQ(conn.LastLogin(), at);
  EXPECT_EQ(conn.NextReconnectWait(), 0s);
}

TEST(KeepAliveCountTest, MissedPingsCountUntilOneIsAnswered) {
  const auto start = std::chrono::system_clock::time_point(1000s);
  KeepAliveCount count(start);
  EXPECT_FALSE(count.Answered(start + 25s)) << "nothing was missed";
  EXPECT_EQ(count.Missed(), 1);
  EXPECT_EQ(count.Missed(), 2);
  EXPECT_EQ(count.LastSuccess(), start + 25s);
  EXPECT_TRUE(count.Answered(start + 80s)) << "a run of missed pings ends";
  // The answer set the run of two back to 0, so the next miss is the first of a new run.
  EXPECT_EQ(count.Missed(), 1);
}

TEST(KeepAliveCountTest, TheConnectionExpiresOnlyPast180SecondsWithoutAnAnswer) {
  const auto start = std::chrono::system_clock::time_point(1000s);
  struct Row {
    std::chrono::nanoseconds since;
    bool expired;
  };
  // The limit itself is still within time, since the comparison is a strict "greater than": 180 s
  // passes and one nanosecond more expires.
  const std::vector<Row> rows = {{179s, false}, {180s, false}, {180s + 1ns, true}};
  for (const auto& row : rows) {
    KeepAliveCount count(start);
    // A miss does not move the last success, so expiry depends on the time alone and not on how
    // many pings were missed.
    count.Missed();
    EXPECT_EQ(count.Expired(start + row.since), row.expired) << row.since.count();
  }
}

}  // namespace
}  // namespace kolvanic::internal
