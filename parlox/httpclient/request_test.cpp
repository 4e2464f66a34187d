/*
 * Runs the retry loop, the single attempt and the page load against the fixture's local server.
 * Each test queues canned answers or installs a handler, makes one or more calls, and then
 * compares the result with the requests the server recorded. Backoff goes through a fake clock:
 * the fixture's records the waits and lets the loop run on, while the cancellation test brings its
 * own clock whose waits block. The last two tests search error texts and log lines for token
 * values.
 */
#include <gtest/gtest.h>

#include <thread>

#include "parlox/httpclient/fixture_test.h"
#include "testkit/wait.h"

namespace parlox::httpclient {
namespace {

using namespace std::chrono_literals;

class RequestTest : public testing::ClientFixture {};

TEST_F(RequestTest, ServerErrorsAreRetriedSixTimesThenGivenUp) {
  // Each answer has its own number, so the body "bad gateway 5" checked below proves that the
  // result comes from the last attempt and not the first.
  for (int i = 0; i < 6; ++i) server.Enqueue(testkit::Reply(502, "bad gateway " + std::to_string(i)));
  server.Enqueue(testkit::Reply(200, "too late"));
  RequestResult r = client->MakeRequest(platform::Background(), server.URL("/api"), "POST", {}, "a=1",
                                        "application/x-www-form-urlencoded");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text(), "maximum retries reached: server returned unexpected HTTP status 502");
  EXPECT_TRUE(platform::Is(*r.Err, ErrMaxRetries));
  EXPECT_TRUE(platform::Is(*r.Err, ErrUnexpectedStatus));
  ASSERT_TRUE(r.Response.has_value());
  EXPECT_EQ(r.Response->status, 502);
  EXPECT_EQ(r.Body, "bad gateway 5");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // Every attempt has to carry the full form again; a loop that moved the body into the first send
  // would post empty ones afterwards.
  for (const auto& req : requests) {
    EXPECT_EQ(req.body, "a=1");
    EXPECT_EQ(req.Header("content-type"), "application/x-www-form-urlencoded");
  }
  // Six attempts have five waits between them, each one 3s longer than the last. No wait follows
  // the final failure.
  EXPECT_EQ(clock->Sleeps(), (std::vector<platform::Clock::Duration>{3s, 6s, 9s, 12s, 15s}));
}

TEST_F(RequestTest, ATransientFailureThenSuccess) {
  server.Enqueue(testkit::Reply(503, "busy"));
  server.Enqueue(testkit::Reply(200, "fine"));
  RequestResult r = client->MakeRequest(platform::Background(), server.URL("/api"), "GET", {}, "", "");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Body, "fine");
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(clock->Sleeps(), (std::vector<platform::Clock::Duration>{3s}));
}

TEST_F(RequestTest, ClientErrorsAreTriedOnce) {
  struct Case {
    int status;
    const platform::Error* is;
    bool permanent;
    std::string text;
  };
  // All three statuses are tried once, but for different reasons. 429 is a permanent error in
  // itself, while 400 and 404 are not permanent and stop the loop only because their status is
  // below 500.
  const Case cases[] = {
      {404, &ErrUnexpectedStatus, false, "server returned unexpected HTTP status 404"},
      {429, &ErrRateLimited, true, "server returned unexpected HTTP status 429"},
      {400, &ErrUnexpectedStatus, false, "server returned unexpected HTTP status 400"},
  };
  for (const auto& c : cases) {
    server.Enqueue(testkit::Reply(c.status, "body " + std::to_string(c.status)));
    size_t before = server.Requests().size();
    RequestResult r = client->MakeRequest(platform::Background(), server.URL("/x"), "GET", {}, "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->Text(), c.text);
    EXPECT_TRUE(platform::Is(*r.Err, *c.is));
    EXPECT_EQ(IsPermanentRequestError(*r.Err), c.permanent);
    EXPECT_EQ(r.Body, "body " + std::to_string(c.status));
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST_F(RequestTest, TransportFailureIsRetriedAndWrapped) {
  // Nothing listens on port 1.
  RequestResult r = client->MakeRequest(platform::Background(), "https://127.0.0.1:1/x", "GET", {}, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.Response.has_value());
  EXPECT_TRUE(platform::Is(*r.Err, ErrMaxRetries));
  EXPECT_TRUE(platform::Is(*r.Err, ErrSendFailed));
  // Five waits mean six attempts: a failure without any response is retried just like a 5xx
  // answer.
  EXPECT_EQ(clock->Sleeps().size(), 5u);
}

TEST_F(RequestTest, CancelDuringBackoffEndsTheCallWithTheContextError) {
  // Waits on this clock block until the time is advanced or the context ends, so the call can be
  // caught in the middle of its backoff.
  auto manual = std::make_shared<platform::FakeClock>(std::chrono::system_clock::time_point(1'700'000'000s), false);
  auto c = NewHTTPClient(&owner, &configs, testing::TestSettings(), manual);
  server.SetHandler([](const testkit::RecordedRequest&) { return testkit::Reply(500, "err"); });
  platform::Context ctx = platform::WithCancel(platform::Background());
  // Written by the thread and read only after the join, so it needs no lock.
  RequestResult r;
  std::thread t([&] { r = c->MakeRequest(ctx, server.URL("/x"), "GET", {}, "", ""); });
  // Once a sleeper is seen, the first attempt is over and the loop is in its backoff. Cancelling
  // earlier could hit the request itself and test another path.
  ASSERT_TRUE(manual->WaitForSleepers(1, testkit::kWaitDeadline));
  ctx.Cancel();
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(platform::Is(*r.Err, platform::ErrCanceled));
  EXPECT_TRUE(r.Body.empty());
  // Only the error and the body are replaced when the wait is cancelled, so the 500 answer of the
  // finished attempt can still be read.
  ASSERT_TRUE(r.Response.has_value());
  EXPECT_EQ(r.Response->status, 500);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(RequestTest, PageLoadFeedsTheCookieStoreEvenOnFailure) {
  server.Enqueue(testkit::Reply(200, "<html>", {{"Set-Cookie", "fr=one; Path=/"}}));
  auto page = client->fetchPageData(platform::Background(), server.URL("/messages"));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, "<html>");
  EXPECT_EQ(owner.cookies.Get("fr"), "one");
  auto req = server.Requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("sec-fetch-mode"), "navigate");
  // The new fr cookie is not among those sent, since it arrives only with the answer to this
  // request.
  EXPECT_EQ(req.Header("cookie"), "c_user=100001; datr=d; xs=xs-secret");
  EXPECT_TRUE(req.body.empty());

  // A 404 makes the load fail after one attempt, yet its Set-Cookie line must reach the store.
  server.Enqueue(testkit::Reply(404, "", {{"Set-Cookie", "fr=two; Path=/"}}));
  auto missing = client->fetchPageData(platform::Background(), server.URL("/messages"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(owner.cookies.Get("fr"), "two");
}

TEST_F(RequestTest, SendFailuresCarryNoSecrets) {
  RequestResult r =
      client->MakeRequestOnce(platform::Background(), "https://127.0.0.1:1/x?lsd=lsd-secret&a=1", "GET", {}, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text().find("secret"), std::string::npos) << r.Err->Text();
  // The values of both parameters are blanked, the harmless a=1 too, while the path and the names
  // stay readable.
  EXPECT_NE(r.Err->Text().find("/x?lsd=REDACTED&a=REDACTED"), std::string::npos) << r.Err->Text();
  EXPECT_TRUE(platform::Is(*r.Err, ErrSendFailed));
}

TEST_F(RequestTest, LogsCarryNoSecrets) {
  // The failure followed by a success makes the loop write both its retry line and its success
  // line, so both are searched for the tokens.
  server.Enqueue(testkit::Reply(500, ""));
  server.Enqueue(testkit::Reply(200, ""));
  client->MakeRequest(platform::Background(), server.URL("/x?lsd=lsd-secret&dv_dtsg=dtsg-secret&b=1"), "GET", {}, "",
                      "");
  auto lines = owner.sink->Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_NE(lines.back().find("lsd=REDACTED"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace parlox::httpclient
