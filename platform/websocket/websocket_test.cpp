/*
 * Tests the WebSocket client end to end against local servers: dialing and its failures and
 * limits, whole messages in both directions, and the ways a connection ends. The dial tests build
 * their own servers and options, while the Connected tests start from a gateway and an open
 * connection made in SetUp. Checks on the gateway's records come after a wait for the event in
 * question, since the gateway's view lags behind the client's calls.
 */
#include "platform/websocket/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "testkit/fake_gateway.h"
#include "testkit/test_ca.h"
#include "testkit/tls_server.h"

namespace platform::websocket {
namespace {

using namespace std::chrono_literals;

// Turns the system roots off, so a dial can succeed only through the test CA's certificate.
DialOptions TrustTestCA(Header headers = {}) {
  DialOptions o;
  o.Client.TLS.system_roots = false;
  o.Client.TLS.ca_pem = testkit::TestCerts().ca_pem;
  o.HTTPHeader = std::move(headers);
  return o;
}

// Names compare without regard to ASCII case and the first match wins. The "<absent>" marker keeps
// a missing header apart from one sent with an empty value.
std::string HeaderValue(const testkit::FakeGateway::Dial& d, std::string_view name) {
  for (const auto& [k, v] : d.headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "<absent>";
}

// Members are destroyed in reverse order, so conn drops its connection while gw still exists; keep
// gw declared first. A failed assertion in SetUp skips the test body, so the tests may use conn
// without a null check.
struct Connected : ::testing::Test {
  void SetUp() override {
    auto c = Dial(Background(), gw.URL("/"), TrustTestCA());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    conn = std::move(*c);
  }
  testkit::FakeGateway gw;
  std::unique_ptr<Conn> conn;
};

TEST(WebSocketDial, SendsHeadersWithoutSubprotocolOrCompression) {
  testkit::FakeGateway gw;
  auto c = Dial(Background(), gw.URL("/chat?x=1%3A0"),
                TrustTestCA({{"Cookie", "c=1"}, {"User-Agent", "UA/1"}, {"Origin", "https://example.test"}}));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE(gw.WaitForDials(1));
  auto d = gw.Dials()[0];
  EXPECT_EQ(d.target, "/chat?x=1%3A0");
  EXPECT_EQ(HeaderValue(d, "Cookie"), "c=1");
  EXPECT_EQ(HeaderValue(d, "User-Agent"), "UA/1");
  EXPECT_EQ(HeaderValue(d, "Origin"), "https://example.test");
  // The port belongs in Host because it is not 443, the default for wss.
  EXPECT_EQ(HeaderValue(d, "Host"), "127.0.0.1:" + std::to_string(gw.Port()));
  EXPECT_EQ(HeaderValue(d, "Sec-WebSocket-Protocol"), "<absent>");
  EXPECT_EQ(HeaderValue(d, "Sec-WebSocket-Extensions"), "<absent>");
}

TEST(WebSocketDial, Failures) {
  testkit::FakeGateway gw;
  {
    gw.RejectWith(403);
    auto c = Dial(Background(), gw.URL("/"), TrustTestCA());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "websocket: expected handshake response status code 101 but got 403");
    ASSERT_NE(As<HandshakeDetail>(c.error()), nullptr);
    EXPECT_EQ(As<HandshakeDetail>(c.error())->StatusCode, 403);
    // The 403 must not linger: the blocks below dial the same gateway and expect failures with
    // other causes.
    gw.RejectWith(0);
  }
  {
    // A server whose certificate the client does not trust.
    DialOptions o;
    o.Client.TLS.system_roots = false;
    o.Client.TLS.ca_pem = testkit::MakeCerts("Another CA").ca_pem;
    auto c = Dial(Background(), gw.URL("/"), o);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(Is(c.error(), http::ErrTLSVerify)) << c.error().Text();
    // Certificate checking fails before any HTTP answer, so there is no status to carry.
    EXPECT_EQ(As<HandshakeDetail>(c.error()), nullptr);
  }
  {
    // Host, port and trust are those of a working dial; only the scheme differs, so the scheme
    // alone must make it fail.
    auto c = Dial(Background(), "ws://127.0.0.1:" + std::to_string(gw.Port()) + "/", TrustTestCA());
    ASSERT_FALSE(c.has_value());
  }
}

TEST(WebSocketDial, StalledServerEndsAtTheDialLimits) {
  // Servers that accept and then never answer: the TLS hello, or (after the
  // TLS handshake) the upgrade request. Released when the test ends.
  Event release;
  testkit::TCPServer silentTCP([&](testkit::TCPSocket&, int) { release.Wait(); });
  testkit::TLSServer silentHTTP({.alpn = {"http/1.1"}},
                                [&](testkit::TLSStream&, const testkit::TLSConnInfo&) { release.Wait(); });
  // Destroyed first: lets the handlers return before the servers stop.
  struct ReleaseOnExit {
    Event& ev;
    // Runs on an early return from a failed assertion too; without it the handlers would wait on
    // the event forever.
    ~ReleaseOnExit() { ev.Set(); }
  } releaseOnExit{release};
  const auto url = [](uint16_t port) { return "wss://127.0.0.1:" + std::to_string(port) + "/"; };

  // Each case pairs one short limit with one of 30 s, so the error shows which limit fired. The
  // first and third use the same silent server and differ only in which limit is short: 200 ms for
  // TLS gives the handshake error, 200 ms for the dial gives ErrDialTimeout.
  struct Case {
    std::string name;
    uint16_t port;
    std::chrono::milliseconds tlsLimit, dialLimit;
    const Error& want;
  };
  const Case cases[] = {
      {"TLS hello unanswered", silentTCP.Port(), 200ms, 30s, http::ErrTLSHandshakeTimeout},
      {"upgrade unanswered", silentHTTP.Port(), 30s, 300ms, ErrDialTimeout},
      {"whole dial shorter than the TLS limit", silentTCP.Port(), 30s, 200ms, ErrDialTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = TrustTestCA();
    o.Client.TLSHandshakeTimeout = c.tlsLimit;
    o.Client.Timeout = c.dialLimit;
    auto conn = Dial(Background(), url(c.port), o);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(Is(conn.error(), c.want)) << conn.error().Text();
  }
  // The caller's own end is reported as such, not as a limit.
  auto o = TrustTestCA();
  o.Client.Timeout = 30s;
  // The caller's 200 ms ends well before the 30 s dial limit and the default 10 s TLS limit, so
  // only the context can be the cause.
  auto caller = WithTimeout(Background(), 200ms);
  auto conn = Dial(caller, url(silentHTTP.Port()), o);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrDeadlineExceeded)) << conn.error().Text();
}

TEST(WebSocketDial, ThroughSuppliedTCPDialer) {
  testkit::FakeGateway gw;
  auto o = TrustTestCA();
  std::string asked;
  o.Client.DialTCP = [&](const Context&, const std::string& host, uint16_t port) -> Result<int> {
    asked = host + ":" + std::to_string(port);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    // Until it is returned the descriptor belongs to this function, so a failed connect has to
    // close it here.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return Fail("connect failed");
    }
    return fd;
  };
  auto c = Dial(Background(), gw.URL("/"), o);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(asked, "127.0.0.1:" + std::to_string(gw.Port()));
  // A message arriving shows that the supplied socket also carries traffic after the handshake.
  ASSERT_TRUE((*c)->Write(Background(), MessageType::kBinary, "hi"));
  ASSERT_TRUE(gw.WaitForMessages(1));
}

TEST_F(Connected, ReadsWholeMessagesOfAnySize) {
  // 17 MiB stays under the default read limit of 64 MiB, so SetReadLimit isn't needed.
  std::string big(17 * 1024 * 1024, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating; index 37 gives
  // 259, stored as 3. Lost or shifted data shows unless the shift is a multiple of 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  gw.Send(big);
  gw.Send("text frame", false);
  auto m = conn->Read(Background());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Type, MessageType::kBinary);
  EXPECT_TRUE(m->Data == big);
  m = conn->Read(Background());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Type, MessageType::kText);
  EXPECT_EQ(m->Data, "text frame");
}

// A message up to the limit is read; one byte more fails the read with
// ErrMessageTooBig and ends the connection with status 1009.
TEST_F(Connected, MessagesOverTheReadLimitEndTheConnection) {
  conn->SetReadLimit(1000);
  gw.Send(std::string(1000, 'a'));
  // Queued before the first read, which shows that the limit counts per message: 1000 bytes pass,
  // and the next 1001 fail although nothing else changed.
  gw.Send(std::string(1001, 'b'));
  auto m = conn->Read(Background());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Data.size(), 1000u);
  m = conn->Read(Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), ErrMessageTooBig)) << m.error().Text();
  EXPECT_EQ(m.error().Text(), "websocket: read: websocket: message too big (limit 1000 bytes)");
  ASSERT_TRUE(gw.WaitForClientClose());
  EXPECT_EQ(gw.ClientClose().first, 1009);
  auto w = conn->Write(Background(), MessageType::kBinary, "late");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrClosed)) << w.error().Text();
}

TEST_F(Connected, WritesFromSeveralThreadsStayWhole) {
  std::set<std::string> sent;
  std::vector<std::thread> writers;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Lengths jump between small and large: i = 0 gives 1, i = 19 gives 67850, i = 20 wraps to
        // 1421. Those above 65535 need the 64-bit length form of a WebSocket frame. Thread letter
        // plus index makes all 160 messages distinct, so comparing sets loses nothing.
        std::string msg(1 + (i * 3571) % 70000, static_cast<char>('a' + t));
        msg += std::to_string(i);
        {
          // Guards only the set. The lock is released before Write, so the writers really do
          // compete inside the connection.
          std::lock_guard lock(mu);
          sent.insert(msg);
        }
        // A failed assertion here returns from this thread's lambda only; the other writers go on.
        ASSERT_TRUE(conn->Write(WithTimeout(Background(), std::chrono::seconds(20)), MessageType::kBinary, msg));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(gw.WaitForMessages(sent.size()));
  std::set<std::string> got;
  for (const auto& m : gw.Messages()) got.insert(m.data);
  EXPECT_EQ(got, sent);
}

TEST_F(Connected, CloseWithStatus) {
  ASSERT_TRUE(conn->Close(4000, "done here"));
  ASSERT_TRUE(gw.WaitForClientClose());
  EXPECT_EQ(gw.ClientClose(), (std::pair<int, std::string>{4000, "done here"}));
  auto w = conn->Write(Background(), MessageType::kBinary, "late");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrClosed));
  // Closing again is reported as ErrClosed rather than passing as a success.
  auto again = conn->CloseNow();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrClosed));
}

TEST_F(Connected, PeerCloseStatusOnRead) {
  gw.Close(4003, "go away");
  auto m = conn->Read(Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(CloseStatus(m.error()), 4003);
  EXPECT_EQ(m.error().Text(), "websocket: received close frame: status = 4003 and reason = \"go away\"");
  EXPECT_EQ(CloseStatus(Error("unrelated")), -1);
}

TEST_F(Connected, ReadEndsWithContext) {
  auto ctx = WithCancel(Background());
  auto reading = std::async(std::launch::async, [&] { return conn->Read(ctx); });
  // The cancel may come before or during the read; both must end in ErrCanceled.
  ctx.Cancel();
  auto m = reading.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), ErrCanceled));
  // The connection is gone: the gateway sees it end.
  EXPECT_TRUE(gw.WaitForDisconnect());
}

TEST_F(Connected, CloseNowEndsPendingRead) {
  auto reading = std::async(std::launch::async, [&] { return conn->Read(Background()); });
  ASSERT_TRUE(conn->CloseNow());
  auto m = reading.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), ErrClosed)) << m.error().Text();
  // The close came from this side, so the error must not claim a status from the peer.
  EXPECT_EQ(CloseStatus(m.error()), -1);
}

}  // namespace
}  // namespace platform::websocket
