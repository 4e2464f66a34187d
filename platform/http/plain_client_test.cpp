#include "platform/http/plain_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/http/trusting_test.h"
#include "testkit/http_server.h"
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

TEST(PlainClient, UntrustedServerIsRefused) {
  testkit::HTTPServer server({.certs = testkit::MakeCerts("Some Other CA")});
  auto r = PlainClient(TrustingPlain()).Do(Background(), {"GET", server.URL("/")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace platform::http
