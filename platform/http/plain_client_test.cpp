#include "platform/http/plain_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/http/trusting_test.h"
#include "testkit/http_server.h"
#include "testkit/loopback_policy.h"
#include "testkit/proxy_environment.h"
#include "testkit/test_ca.h"
#include "testkit/wait.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(PlainClient, DownloadsWithTheCallersHeadersAndFollowsRedirects) {
  testkit::HTTPServer server;
  server.Enqueue(testkit::Redirect(302, "/media/file.jpg"));
  server.Enqueue(testkit::Compressed("gzip", "JPEGDATA"));
  PlainClient client(TrustingPlain());
  auto r = client.Do(Background(), {"GET", server.URL("/start"), {{"User-Agent", "Mozilla/5.0 test"}, {"Accept", "*/*"}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "JPEGDATA");
  EXPECT_EQ(r->url, server.URL("/media/file.jpg"));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.Header("user-agent"), "Mozilla/5.0 test");
    EXPECT_EQ(q.Header("accept"), "*/*");
  }
}

TEST(PlainClient, StatusIsReturnedNotAnError) {
  testkit::HTTPServer server;
  server.Enqueue(testkit::Reply(404, "missing"));
  auto r = PlainClient(TrustingPlain()).Do(Background(), {"GET", server.URL("/x")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
}

TEST(PlainClient, OnlyHTTPAndHTTPS) {
  testkit::HTTPServer server;
  server.Enqueue(testkit::Redirect(302, "file:///etc/passwd"));
  PlainClient client(TrustingPlain());

  auto direct = client.Do(Background(), {"GET", "file:///etc/passwd"});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(Is(direct.error(), ErrUnsupportedScheme)) << direct.error().Text();

  auto redirected = client.Do(Background(), {"GET", server.URL("/r")});
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(Is(redirected.error(), ErrUnsupportedScheme)) << redirected.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(PlainClient, ContextBoundsTheDownload) {
  testkit::HTTPServer server;
  auto slow = testkit::Reply(200, "late");
  slow.delay = 30s;
  server.Enqueue(slow);
  auto slow_body = testkit::Reply(200, "late body");
  slow_body.body_delay = 30s;
  server.Enqueue(slow_body);
  PlainClient client(TrustingPlain());

  auto r = client.Do(WithTimeout(Background(), 200ms), {"GET", server.URL("/first")});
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
  auto c = client.Do(ctx, {"GET", server.URL("/second")});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Text();
}

TEST(PlainClient, BodyLimitFailsTheRequest) {
  testkit::HTTPServer server;
  server.Enqueue(testkit::Reply(200, std::string(1000, 'x')));
  server.Enqueue(testkit::Reply(200, std::string(1000, 'x')));
  PlainClient client(TrustingPlain());
  Request over{"GET", server.URL("/big")};
  over.body_limit = 999;
  auto r = client.Do(Background(), over);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge)) << r.error().Text();
  Request exact{"GET", server.URL("/big")};
  exact.body_limit = 1000;
  auto ok = client.Do(Background(), exact);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body.size(), 1000u);
}

TEST(PlainClient, BodyLimitCutsTheBodyWhenAsked) {
  testkit::HTTPServer server;
  std::string body;
  for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
  server.Enqueue(testkit::Reply(200, body));
  server.Enqueue(testkit::Reply(200, "short"));
  auto settings = TrustingPlain();
  settings.truncate_body = true;
  PlainClient client(settings);
  Request over{"GET", server.URL("/big")};
  over.body_limit = 1234;
  auto r = client.Do(Background(), over);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body.substr(0, 1234));
  ASSERT_TRUE(r->body_error);
  EXPECT_TRUE(Is(*r->body_error, ErrBodyTooLarge));
  auto small = client.Do(Background(), over);
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->body, "short");
  EXPECT_FALSE(small->body_error);
}

// The address policy sees every hop: a redirect to another loopback server is
// refused by a policy that admits only the first one.
TEST(PlainClient, AddressPolicyRefusesRedirectHops) {
  testkit::HTTPServer first, second;
  second.Enqueue(testkit::Reply(200, "secret"));
  first.Enqueue(testkit::Redirect(302, second.URL("/inner")));
  PlainSettings settings = TrustingPlain();
  uint16_t allowed = first.Port();
  settings.allow_address = [allowed](const sockaddr* a, socklen_t) {
    return a->sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) == allowed;
  };
  auto r = PlainClient(settings).Do(Background(), {"GET", first.URL("/start")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAddressRefused)) << r.error().Text();
  EXPECT_EQ(first.Requests().size(), 1u);
  EXPECT_TRUE(second.Requests().empty());
}

size_t RouterPages(const testkit::HTTPServer& server) {
  size_t n = 0;
  for (const auto& r : server.Requests()) n += r.path == "/router";
  return n;
}

// With a proxy in the environment, a request under an address policy still
// connects by itself, so the policy sees every hop: neither a private address
// nor a redirect to one reaches the proxy, which could carry them to a
// private network. Without a policy the proxy is used.
TEST(PlainClient, AddressPolicyIsNeverHandedToAProxy) {
  testkit::HTTPServer target{testkit::HTTPServerOptions{.tls = false}};
  target.SetHandler([](const testkit::RecordedRequest& r) {
    if (r.path == "/start") return testkit::Redirect(302, "http://10.0.0.1/router");
    return testkit::Reply(200, "router admin page");
  });
  testkit::ForwardingProxy proxy(target.Port());
  testkit::ScopedProxyEnvironment environment(proxy.URL());
  struct Case {
    const char* name;
    std::string url;
    bool policy;
    bool proxied;
  };
  const Case cases[] = {
      {"a private address", "http://10.0.0.1/router", true, false},
      {"a private address over https", "https://10.0.0.1/router", true, false},
      {"a redirect to a private address", testkit::ProxiedLoopbackURL(target.Port(), "/start"), true, false},
      {"no policy", "http://10.0.0.1/router", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = proxy.Targets().size(), pages = RouterPages(target);
    PlainSettings settings = TrustingPlain();
    if (c.policy) settings.allow_address = testkit::OnlyLoopbackPort(target.Port());
    auto r = PlainClient(settings).Do(WithTimeout(Background(), testkit::kWaitDeadline), {"GET", c.url});
    if (c.proxied) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "router admin page");
      EXPECT_EQ(proxy.Targets().size(), before + 1);
    } else {
      EXPECT_TRUE(!r && Is(r.error(), ErrAddressRefused)) << (r ? r->body : r.error().Text());
      EXPECT_EQ(proxy.Targets().size(), before);
      EXPECT_EQ(RouterPages(target), pages);
    }
  }
}

TEST(PlainClient, PublicAddressPolicy) {
  const std::pair<std::string, bool> cases[] = {
      {"93.184.216.34", true}, {"127.0.0.1", false},  {"10.1.2.3", false},      {"172.16.0.1", false},
      {"172.32.0.1", true},    {"192.168.1.1", false}, {"169.254.169.254", false}, {"100.64.0.1", false},
      {"224.0.0.1", false},    {"0.0.0.0", false},     {"255.255.255.255", false}, {"2001:db8::1", true},
      {"::1", false},          {"fe80::1", false},     {"fd00::1", false},       {"ff02::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"::", false},
  };
  for (const auto& [text, want] : cases) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (text.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &a->sin_addr), 1) << text;
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<const sockaddr*>(&ss), len), want) << text;
  }
}

TEST(PlainClient, UntrustedServerIsRefused) {
  testkit::HTTPServer server({.certs = testkit::MakeCerts("Some Other CA")});
  auto r = PlainClient(TrustingPlain()).Do(Background(), {"GET", server.URL("/")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace platform::http
