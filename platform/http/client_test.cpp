#include "platform/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/http/h2.h"
#include "platform/http/trusting_test.h"
#include "testkit/compress.h"
#include "testkit/http_server.h"
#include "testkit/test_ca.h"
#include "testkit/tls_server.h"
#include "testkit/wait.h"

namespace platform::http {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Request Get(std::string url, Headers headers = {}) { return Request{"GET", std::move(url), std::move(headers)}; }

// Server set-ups that must behave alike: HTTP/2 through ALPN, HTTP/1.1
// through ALPN, HTTP/1.1 forced by the client, and plain HTTP.
struct Mode {
  const char* name;
  bool tls;
  std::vector<std::string> server_alpn;
  bool force_http1;
  const char* protocol;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
const Mode kModes[] = {
    {"h2", true, {"h2", "http/1.1"}, false, "HTTP/2"},
    {"alpn_http1", true, {"http/1.1"}, false, "HTTP/1.1"},
    {"forced_http1", true, {"h2", "http/1.1"}, true, "HTTP/1.1"},
    {"plain", false, {}, false, "HTTP/1.1"},
};

class ModeTest : public ::testing::TestWithParam<Mode> {
 protected:
  testkit::HTTPServerOptions ServerOptions() const {
    testkit::HTTPServerOptions o;
    o.tls = GetParam().tls;
    o.alpn = GetParam().server_alpn;
    return o;
  }
  Settings ClientSettings() const {
    Settings s = Trusting();
    s.force_http1 = GetParam().force_http1;
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the Chrome HTTP/2 fingerprint ----

Headers ScrambledChromeHeaders() {
  return {{"x-asbd-id", "359341"},
          {"cookie", "a=b"},
          {"accept-language", "en-US,en;q=0.9"},
          {"user-agent", "Mozilla/5.0"},
          {"dpr", "1"},
          {"sec-fetch-dest", "document"},
          {"accept", "*/*"},
          {"sec-ch-ua-platform", "\"Linux\""},
          {"sec-fetch-mode", "navigate"},
          {"sec-ch-ua", "\"Chromium\";v=\"141\""},
          {"referer", "https://example.test/"},
          {"sec-fetch-site", "none"},
          {"sec-ch-ua-mobile", "?0"},
          {"upgrade-insecure-requests", "1"},
          {"sec-fetch-user", "?1"},
          {"cache-control", "no-cache"},
          {"pragma", "no-cache"},
          {"viewport-width", "1920"}};
}

TEST(HTTP2Fingerprint, ConnectionPrefaceAndHeaders) {
  testkit::HTTPServer server;
  Client client(Trusting());
  Request req{"POST", server.URL("/graphql?x=1"), ScrambledChromeHeaders(), "a=1&b=2"};
  auto r = client.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->proto, "HTTP/2.0");

  auto conns = server.Connections();
  ASSERT_EQ(conns.size(), 1u);
  const auto& c = conns[0];
  EXPECT_EQ(c.protocol, "HTTP/2");
  ASSERT_FALSE(c.settings.empty());
  EXPECT_THAT(c.settings[0], ElementsAre(testkit::H2Setting{1, 65536}, testkit::H2Setting{2, 0},
                                         testkit::H2Setting{3, 1000}, testkit::H2Setting{4, 6291456},
                                         testkit::H2Setting{6, 262144}));
  ASSERT_FALSE(c.window_updates.empty());
  EXPECT_EQ(c.window_updates[0], (std::pair<int32_t, uint32_t>{0, 15663105}));
  ASSERT_GE(c.frames.size(), 3u);
  EXPECT_EQ(c.frames[0], "SETTINGS");
  EXPECT_EQ(c.frames[1], "WINDOW_UPDATE");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& rec = reqs[0];
  EXPECT_TRUE(rec.has_priority);
  EXPECT_EQ(rec.priority_dependency, 0);
  EXPECT_EQ(rec.priority_weight, 256);
  EXPECT_TRUE(rec.priority_exclusive);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.path, "/graphql?x=1");
  EXPECT_EQ(rec.authority, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(rec.body, "a=1&b=2");
  EXPECT_THAT(rec.HeaderNames(),
              ElementsAre(":method", ":authority", ":scheme", ":path", "pragma", "cache-control", "sec-ch-ua",
                          "sec-ch-ua-mobile", "sec-ch-ua-platform", "upgrade-insecure-requests", "user-agent",
                          "accept", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-user", "sec-fetch-dest",
                          "referer", "accept-encoding", "accept-language", "cookie",
                          // not in Chrome's list: the caller's order, then the length
                          "x-asbd-id", "dpr", "viewport-width", "content-length"));
  EXPECT_EQ(rec.Header("accept-encoding"), "gzip");
  EXPECT_EQ(rec.Header("content-length"), "7");
}

TEST(HTTP2Fingerprint, EveryRequestOnTheConnectionCarriesThePriority) {
  testkit::HTTPServer server;
  Client client(Trusting());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Background(), Get(server.URL("/"))));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.connection, 1);
    EXPECT_TRUE(r.has_priority && r.priority_exclusive && r.priority_weight == 256 && r.priority_dependency == 0);
  }
  EXPECT_EQ(server.Connections()[0].settings.size(), 1u);
}

TEST(HTTP2Fingerprint, PriorityStaysWhenTheServerTurnsRFC7540PrioritiesOff) {
  testkit::HTTPServerOptions opts;
  opts.no_rfc7540_priorities = true;
  testkit::HTTPServer server(opts);
  Client client(Trusting());
  // The second request goes out after the server's SETTINGS were read.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Do(Background(), Get(server.URL("/"))));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.connection, 1);
    EXPECT_TRUE(r.has_priority && r.priority_exclusive && r.priority_weight == 256 && r.priority_dependency == 0);
  }
}

TEST(HTTP2Fingerprint, SettingFilterChangesOnlyTheNoPrioritiesValue) {
  auto frame = [](uint8_t type, uint8_t flags, std::string payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += std::string(4, '\0');
    return f + payload;
  };
  auto entry = [](uint16_t id, uint32_t v) {
    const char b[] = {char(id >> 8), char(id), char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 6);
  };
  // SETTINGS with the setting between others, a DATA frame whose bytes look
  // like that setting, an empty SETTINGS ACK and a SETTINGS with it alone.
  const std::string in = frame(4, 0, entry(3, 100) + entry(9, 1) + entry(4, 65535)) +
                         frame(0, 0, entry(9, 1)) + frame(4, 1, "") + frame(4, 0, entry(9, 0x01010101));
  const std::string want = frame(4, 0, entry(3, 100) + entry(9, 0) + entry(4, 65535)) +
                           frame(0, 0, entry(9, 1)) + frame(4, 1, "") + frame(4, 0, entry(9, 0));
  // The same result however the bytes are cut into reads.
  for (size_t chunk = 1; chunk <= in.size(); ++chunk) {
    detail::NoPrioritiesSettingFilter filter;
    std::string got = in;
    for (size_t off = 0; off < got.size(); off += chunk) {
      filter.Apply(reinterpret_cast<uint8_t*>(got.data()) + off, std::min(chunk, got.size() - off));
    }
    EXPECT_EQ(got, want) << "reads of " << chunk;
  }
}

TEST_P(ModeTest, BodyLimitStopsReadingPastIt) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  constexpr size_t kLimit = 1000;
  const std::string big(100000, 'x');
  auto endless = testkit::Reply(200, big);
  endless.unfinished = true;  // only a reader that stops at the limit returns
  endless.omit_content_length = true;
  struct Case {
    std::string name;
    testkit::CannedResponse answer;
  };
  const Case cases[] = {
      {"announced length over the limit", testkit::Reply(200, big)},
      {"body that never ends", endless},
      {"decoded body over the limit", testkit::Compressed("gzip", big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.answer);
    Request req = Get(server.URL("/big"));
    req.body_limit = kLimit;
    auto r = client.Do(WithTimeout(Background(), 20s), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error.has_value());
    EXPECT_TRUE(Is(*r->body_error, ErrBodyTooLarge)) << r->body_error->Text();
    EXPECT_LE(r->body.size(), kLimit);
  }
  // A body of exactly the limit is whole.
  server.Enqueue(testkit::Reply(200, std::string(kLimit, 'y')));
  Request req = Get(server.URL("/fits"));
  req.body_limit = kLimit;
  auto r = client.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->body_error.has_value());
  EXPECT_EQ(r->body, std::string(kLimit, 'y'));
}

TEST_P(ModeTest, ProtocolAndHeaderOrder) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  auto r = client.Do(Background(), Get(server.URL("/page"), ScrambledChromeHeaders()));
  ASSERT_TRUE(r) << r.error().Text();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].protocol, GetParam().protocol);
  if (std::string(GetParam().protocol) == "HTTP/1.1") {
    EXPECT_EQ(r->proto, "HTTP/1.1");
    EXPECT_THAT(reqs[0].HeaderNames(),
                ElementsAre("Host", "pragma", "cache-control", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform",
                            "upgrade-insecure-requests", "user-agent", "accept", "sec-fetch-site", "sec-fetch-mode",
                            "sec-fetch-user", "sec-fetch-dest", "referer", "Accept-Encoding", "accept-language",
                            "cookie", "x-asbd-id", "dpr", "viewport-width"));
    EXPECT_EQ(reqs[0].Header("host"), "127.0.0.1:" + std::to_string(server.Port()));
  }
  if (GetParam().tls) {
    auto alpn = server.Hellos().at(0).alpn;
    if (GetParam().force_http1) {
      EXPECT_THAT(alpn, ElementsAre("http/1.1"));
    } else {
      EXPECT_THAT(alpn, ElementsAre("h2", "http/1.1"));
    }
  }
}

// ---- bodies ----

TEST_P(ModeTest, DecodesCompressedBodies) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  for (const char* enc : {"gzip", "deflate", "br", "zstd"}) {
    server.Enqueue(testkit::Compressed(enc, text));
    auto r = client.Do(Background(), Get(server.URL("/")));
    ASSERT_TRUE(r) << enc << ": " << r.error().Text();
    EXPECT_FALSE(r->body_error) << enc << ": " << r->body_error->Text();
    EXPECT_EQ(r->body, text) << enc;
    EXPECT_TRUE(r->uncompressed) << enc;
    EXPECT_FALSE(r->headers.Has("Content-Encoding")) << enc;
  }
}

TEST_P(ModeTest, CorruptCompressedBodyIsABodyError) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  server.Enqueue(testkit::Reply(200, "not gzip at all", {{"Content-Encoding", "gzip"}}));
  auto r = client.Do(Background(), Get(server.URL("/")));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->body_error);
  EXPECT_THAT(r->body_error->Text(), HasSubstr("gzip"));
}

TEST_P(ModeTest, ResponseHeadersAndLargeBodies) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  std::string big(3 << 20, 'x');  // above the initial HTTP/2 windows
  server.Enqueue(testkit::Reply(201, big, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Thing", "v"}}));
  auto r = client.Do(Background(), {"PUT", server.URL("/up"), {}, std::string(100000, 'y')});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_THAT(r->headers.Values("set-cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(r->headers.Get("x-thing"), "v");
  EXPECT_EQ(server.Requests().at(0).body.size(), 100000u);
}

// ---- connections ----

TEST_P(ModeTest, ReusesConnectionsAndClosesIdleOnes) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  ASSERT_TRUE(client.Do(Background(), Get(server.URL("/1"))));
  ASSERT_TRUE(client.Do(Background(), Get(server.URL("/2"))));
  EXPECT_EQ(client.Dials(), 1);
  EXPECT_EQ(server.Requests().at(1).connection, 1);

  client.CloseIdleConnections();
  EXPECT_TRUE(server.WaitForClosed(1));
  ASSERT_TRUE(client.Do(Background(), Get(server.URL("/3"))));
  EXPECT_EQ(client.Dials(), 2);
}

TEST_P(ModeTest, IdleTimeoutClosesTheConnection) {
  testkit::HTTPServer server(ServerOptions());
  Settings s = ClientSettings();
  s.idle_conn_timeout = 100ms;
  Client client(s);
  ASSERT_TRUE(client.Do(Background(), Get(server.URL("/"))));
  EXPECT_TRUE(server.WaitForClosed(1));
  ASSERT_TRUE(client.Do(Background(), Get(server.URL("/"))));
  EXPECT_EQ(client.Dials(), 2);
}

TEST_P(ModeTest, ServerClosingAKeptConnectionIsNoFailure) {
  testkit::HTTPServer server(ServerOptions());
  Client client(ClientSettings());
  auto first = testkit::Reply(200, "one");
  first.close = true;
  server.Enqueue(first);
  ASSERT_TRUE(client.Do(Background(), Get(server.URL("/"))));
  EXPECT_TRUE(server.WaitForClosed(1));
  auto r = client.Do(Background(), Get(server.URL("/")));
  ASSERT_TRUE(r) << r.error().Text();
}

TEST_P(ModeTest, SharedByManyThreads) {
  testkit::HTTPServer server(ServerOptions());
  server.SetHandler([](const testkit::RecordedRequest& r) { return testkit::Reply(200, "echo " + r.path); });
  Client client(ClientSettings());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.Do(Background(), Get(server.URL(path)));
        if (r && r->body == "echo " + path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// ---- time-outs and cancellation ----

TEST(Timeouts, Dial) {
  testkit::BlackholeListener hole;
  Settings s = Trusting();
  s.dial_timeout = 200ms;
  Client client(s);
  auto r = client.Do(Background(), Get("https://127.0.0.1:" + std::to_string(hole.Port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDialTimeout)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), HasSubstr("dial tcp 127.0.0.1:"));
}

TEST(Timeouts, TLSHandshake) {
  // Accepts and never answers the ClientHello.
  testkit::TCPServer* self = nullptr;
  testkit::TCPServer hold([&](testkit::TCPSocket&, int) { self->Stopping().Wait(); });
  self = &hold;
  Settings s = Trusting();
  s.tls_handshake_timeout = 200ms;
  Client client(s);
  auto r = client.Do(Background(), Get("https://" + hold.Address() + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTLSHandshakeTimeout)) << r.error().Text();
}

TEST_P(ModeTest, ResponseHeaderTimeout) {
  testkit::HTTPServer server(ServerOptions());
  auto slow = testkit::Reply(200, "late");
  slow.delay = 30s;  // cut short when the server stops
  server.Enqueue(slow);
  Settings s = ClientSettings();
  s.response_header_timeout = 200ms;
  Client client(s);
  auto r = client.Do(Background(), Get(server.URL("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrResponseHeaderTimeout)) << r.error().Text();
}

TEST_P(ModeTest, OverallTimeout) {
  testkit::HTTPServer server(ServerOptions());
  // Answers go by path: on a loaded machine the first request can time out
  // before it reaches the server, and must not leave its answer to the second.
  server.SetHandler([](const testkit::RecordedRequest& req) {
    if (req.path == "/headers") {
      auto slow = testkit::Reply(200, "late");
      slow.delay = 30s;
      return slow;
    }
    auto slow_body = testkit::Reply(200, "body comes late");
    slow_body.body_delay = 2 * testkit::kWaitDeadline;  // cut short when the server stops
    return slow_body;
  });
  Settings s = ClientSettings();
  s.timeout = 300ms;
  auto r = Client(s).Do(Background(), Get(server.URL("/headers")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClientTimeout)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), HasSubstr("Get \"" + server.URL("/headers") + "\": "));

  // The headers arrive in time; the body does not. How long the handshake
  // takes on a loaded machine is not known, so the limit starts short and
  // doubles while it ends the request before its headers, up to room for a
  // slow handshake under a sanitizer.
  for (auto limit = std::chrono::milliseconds(1s);; limit *= 2) {
    s.timeout = limit;
    auto b = Client(s).Do(Background(), Get(server.URL("/body")));
    if (!b) {
      ASSERT_TRUE(Is(b.error(), ErrClientTimeout)) << b.error().Text();
      ASSERT_LT(limit, 15s * testkit::kSlowdown) << b.error().Text();
      continue;
    }
    EXPECT_EQ(b->status, 200);
    ASSERT_TRUE(b->body_error);
    EXPECT_TRUE(Is(*b->body_error, ErrClientTimeout)) << b->body_error->Text();
    break;
  }
}

TEST_P(ModeTest, ContextEndsTheRequest) {
  testkit::HTTPServer server(ServerOptions());
  auto slow = testkit::Reply(200, "late");
  slow.delay = 30s;
  server.Enqueue(slow);
  server.Enqueue(slow);
  Client client(ClientSettings());

  auto r = client.Do(WithTimeout(Background(), 200ms), Get(server.URL("/first")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();

  // Cancelled once the request is under way. (The first one may not have
  // reached the server within its 200 ms on a busy machine.)
  Context ctx = WithCancel(Background());
  std::thread canceller([&] {
    auto second = [&] {
      auto all = server.Requests();
      return std::any_of(all.begin(), all.end(), [](const auto& q) { return q.path == "/second"; });
    };
    EXPECT_TRUE(testkit::WaitUntil(second, "the second request reached the server"));
    ctx.Cancel();
  });
  auto c = client.Do(ctx, Get(server.URL("/second")));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Text();
}

// ---- redirects ----

TEST_P(ModeTest, FollowsRedirects) {
  testkit::HTTPServer server(ServerOptions());
  server.Enqueue(testkit::Redirect(302, "/b?x=1"));
  server.Enqueue(testkit::Redirect(303, "c"));
  server.Enqueue(testkit::Redirect(307, server.URL("/d")));
  server.Enqueue(testkit::Reply(200, "done"));
  Client client(ClientSettings());
  auto r = client.Do(Background(), {"POST", server.URL("/a"), {{"Content-Type", "text/plain"}, {"X-Keep", "1"}}, "payload"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->url, server.URL("/d"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "payload");
  // 302 and 303 turn a POST into a GET without a body; 307 keeps what it gets.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/b?x=1");
  EXPECT_TRUE(reqs[1].body.empty());
  EXPECT_FALSE(reqs[1].HasHeader("content-type"));
  EXPECT_EQ(reqs[2].path, "/c");
  EXPECT_EQ(reqs[3].method, "GET");
  for (const auto& q : reqs) EXPECT_EQ(q.Header("x-keep"), "1");
}

TEST_P(ModeTest, PolicyStopsARedirectAndHandsBackItsResponse) {
  testkit::HTTPServer server(ServerOptions());
  server.Enqueue(testkit::Redirect(302, "/checkpoint/123/", {{"Set-Cookie", "xs=; Max-Age=0"}}));
  const Error kCheckpoint = Error::Sentinel("checkpoint required");
  Settings s = ClientSettings();
  std::vector<std::string> seen;
  s.check_redirect = [&](const Request& next, const Response& redirect, const std::vector<Request>& via) -> Status {
    seen.push_back(next.url);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(via.size(), 1u);
    if (next.url.find("/checkpoint/") != std::string::npos) return Fail(kCheckpoint);
    return Ok();
  };
  Client client(s);
  Response redirect;
  auto r = client.Do(Background(), Get(server.URL("/start")), &redirect);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCheckpoint));
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "checkpoint required");
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/checkpoint/123/") + "\": checkpoint required");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.Get("Location"), "/checkpoint/123/");
  EXPECT_EQ(redirect.headers.Get("Set-Cookie"), "xs=; Max-Age=0");
  EXPECT_THAT(seen, ElementsAre(server.URL("/checkpoint/123/")));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Redirects, PolicyCountsEarlierRequests) {
  testkit::HTTPServer server;
  std::atomic<int> n{0};
  server.SetHandler([&](const testkit::RecordedRequest&) { return testkit::Redirect(302, "/r" + std::to_string(++n)); });
  const Error kTooMany = Error::Sentinel("too many redirects");
  Settings s = Trusting();
  s.check_redirect = [&](const Request&, const Response&, const std::vector<Request>& via) -> Status {
    if (via.size() > 5) return Fail(kTooMany);
    return Ok();
  };
  Response last;
  auto r = Client(s).Do(Background(), Get(server.URL("/")), &last);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kTooMany));
  EXPECT_EQ(server.Requests().size(), 6u);  // five redirects followed, the sixth refused
  EXPECT_EQ(last.status, 302);

  auto d = Client(Trusting()).Do(Background(), Get(server.URL("/")));
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().Text(), HasSubstr("stopped after 10 redirects"));
}

TEST(Redirects, CredentialsStayOnTheirHost) {
  testkit::HTTPServer server;
  server.Enqueue(testkit::Redirect(302, server.URL("/same", "127.0.0.1")));
  server.Enqueue(testkit::Redirect(302, server.URL("/other", "localhost")));
  Client client(Trusting());
  auto r = client.Do(Background(), Get(server.URL("/"), {{"Cookie", "secret=1"}, {"Authorization", "x"}, {"A", "b"}}));
  ASSERT_TRUE(r) << r.error().Text();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Header("cookie"), "secret=1");
  EXPECT_FALSE(reqs[2].HasHeader("cookie"));
  EXPECT_FALSE(reqs[2].HasHeader("authorization"));
  EXPECT_EQ(reqs[2].Header("a"), "b");
}

// ---- proxy and refusals ----

TEST(Proxy, TunnelsThroughCONNECT) {
  testkit::HTTPServer server;
  testkit::ConnectProxy proxy;
  Settings s = Trusting();
  s.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port());
  Client client(s);
  auto r = client.Do(Background(), Get(server.URL("/via-proxy")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(proxy.Targets(), ElementsAre("127.0.0.1:" + std::to_string(server.Port())));
  EXPECT_THAT(proxy.Authorizations(), ElementsAre("Basic dXNlcjpwQHNz"));
  EXPECT_EQ(server.Requests().at(0).protocol, "HTTP/2");
}

TEST(Proxy, RefusedTunnelIsAnError) {
  testkit::ConnectProxy proxy;
  Settings s = Trusting();
  s.proxy = proxy.URL();
  auto r = Client(s).Do(Background(), Get("https://blocked.invalid/"));  // the proxy tunnels to loopback only
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("proxyconnect tcp: 403 Forbidden"));
}

TEST(Requests, RefusedBeforeSending) {
  Client client(Trusting());
  struct Case {
    Request req;
    const char* want;
  } cases[] = {
      {Get("ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {Get("file:///etc/passwd"), "unsupported protocol scheme \"file\""},
      {Get("https://127.0.0.1:1/\n"), "invalid character"},
      {Get("https://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}), "invalid header field value"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(Background(), c.req);
    ASSERT_FALSE(r) << c.req.url;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
  }
  EXPECT_EQ(client.Dials(), 0);
}

}  // namespace
}  // namespace platform::http
