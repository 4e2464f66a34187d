/*
 * Checks how redirects end a request, first on the pure classifiers and then through the whole
 * client. The table tests call accountVerificationPath and ClassifyRedirect directly with paths
 * and Set-Cookie lines. The RedirectTest cases queue canned redirects on the fixture's server,
 * call MakeRequest, and look at the error chain, the response and the number of requests. The
 * fixture's clock records the backoff waits, so an empty list of sleeps shows that no retry took
 * place.
 */
#include <gtest/gtest.h>

#include "parlox/httpclient/fixture_test.h"

namespace parlox::httpclient {
namespace {

using platform::Error;

// Matching goes by whole path segments: "/challenges/" sets neither flag, while "challenge/x"
// counts without a leading slash. Both flags can be set at once, and an empty path or one of
// slashes alone sets none.
TEST(AccountVerificationPath, Normalisation) {
  struct Case {
    const char* path;
    bool challenge, checkpoint;
  };
  const Case cases[] = {
      {"/challenge", true, false},          {"challenge/x", true, false},
      {"/auth_platform/codesubmit", true, false}, {"/checkpoint", false, true},
      {"/x/checkpoint/challenge/", true, true}, {"/challenges/", false, false},
      {"", false, false},                   {"///", false, false},
  };
  for (const auto& c : cases) {
    auto v = accountVerificationPath(c.path);
    EXPECT_EQ(v.challenge, c.challenge) << c.path;
    EXPECT_EQ(v.checkpoint, c.checkpoint) << c.path;
  }
}

TEST(ClassifyRedirect, FirstMatchWins) {
  const std::string url = "https://www.example.test/next";
  // The deletion sits in the second line, so the scan has to go on past a cookie that is merely
  // being set.
  const std::vector<std::string> deletes_xs = {"datr=a; Path=/", "xs=deleted; Max-Age=0; Path=/"};
  struct Case {
    const char* path;
    std::vector<std::string> cookies;
    const Error* is;  // null: allowed
    std::string text;
  };
  // The order of the checks shows where a row fits several classes. "/checkpoint/challenge/"
  // reports the challenge, and a suspended or checkpoint path wins over the deleted xs cookie sent
  // with it. Near misses are allowed: "/accounts/suspended" lacks the closing slash, xs with only
  // a past Expires date is not taken as deleted, and deleting c_user does not matter.
  const Case cases[] = {
      {"/challenge/", {}, &ErrChallengeRequired, "challenge required: redirected"},
      {"/checkpoint/challenge/", {}, &ErrChallengeRequired, "challenge required: redirected"},
      {"/accounts/suspended/", deletes_xs, &ErrAccountSuspended, "account suspended: redirected to " + url},
      {"/accounts/suspended", {}, nullptr, ""},
      {"/consent/", {}, &ErrConsentRequired, "consent required: redirected to " + url},
      {"/privacy/consent/lgpd/", {}, &ErrConsentRequired, "consent required: redirected to " + url},
      {"/checkpoint/1501092823525282/", deletes_xs, &ErrCheckpointRequired, "checkpoint required: redirected"},
      {"/home.php", deletes_xs, &ErrAccessTokenInvalid, "access token is no longer valid: xs cookie was deleted"},
      {"/home.php", {"sessionid=\"\"; Max-Age=-1"}, &ErrAccessTokenInvalid,
       "access token is no longer valid: sessionid cookie was deleted"},
      {"/home.php", {"xs=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, nullptr, ""},
      {"/home.php", {"c_user=; Max-Age=0"}, nullptr, ""},
      {"/login.php", {}, &ErrLoginRedirect, "access token is no longer valid: redirected to " + url},
      {"/messages/", {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto st = ClassifyRedirect(url, c.path, c.cookies);
    if (c.is == nullptr) {
      EXPECT_TRUE(st) << c.path;
      continue;
    }
    ASSERT_FALSE(st) << c.path;
    EXPECT_TRUE(platform::Is(st.error(), *c.is)) << c.path;
    // The full text is compared because the classes differ in it: challenge and checkpoint errors
    // leave out the target URL, while suspension, consent and login errors name it.
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

class RedirectTest : public testing::ClientFixture {};

TEST_F(RedirectTest, VerificationRedirectHandsBackTheRedirectResponse) {
  const std::pair<const char*, const Error*> cases[] = {{"/checkpoint/828281030927956/?next=x", &ErrCheckpointRequired},
                                                        {"/challenge/?a=b", &ErrChallengeRequired}};
  for (auto [location, cls] : cases) {
    // The x-mark header tells the redirect answer itself from an answer fetched by following it.
    server.Enqueue(testkit::Redirect(302, location, {{"x-mark", "redirect"}}));
    // The server keeps its requests from one round of the loop to the next, so each round is
    // measured by the difference.
    size_t before = server.Requests().size();
    RequestResult r = client->MakeRequest(platform::Background(), server.URL("/messages"), "GET", {}, "", "");
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->status, 302);
    EXPECT_EQ(r.Response->headers.Get("x-mark"), "redirect");
    EXPECT_TRUE(r.Body.empty());
    EXPECT_EQ(r.Err->Text(), std::string(cls->Text()) + ": redirected");
    EXPECT_TRUE(platform::Is(*r.Err, *cls));
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
  EXPECT_TRUE(clock->Sleeps().empty());
}

// These redirects come back without a Response, so the retry loop cannot stop on a status below
// 500. It stops because the error in the chain is permanent, which is why IsPermanentRequestError
// is checked along with the request count.
TEST_F(RedirectTest, SessionRedirectsFailTheSendWithoutRetry) {
  struct Case {
    testkit::CannedResponse redirect;
    const Error* is;
    std::string contains;
  };
  const Case cases[] = {
      {testkit::Redirect(302, "/consent/"), &ErrConsentRequired,
       "consent required: redirected to " + server.URL("/consent/")},
      {testkit::Redirect(302, "/home.php", {{"Set-Cookie", "xs=deleted; Max-Age=0; Path=/"}}), &ErrAccessTokenInvalid,
       "access token is no longer valid: xs cookie was deleted"},
      {testkit::Redirect(301, "/login.php?next=%2Fmessages"), &ErrLoginRedirect,
       "access token is no longer valid: redirected to " + server.URL("/login.php?next=%2Fmessages")},
  };
  for (const auto& c : cases) {
    server.Enqueue(c.redirect);
    size_t before = server.Requests().size();
    RequestResult r = client->MakeRequest(platform::Background(), server.URL("/messages"), "GET", {}, "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.Response.has_value());
    EXPECT_TRUE(platform::Is(*r.Err, ErrSendFailed)) << r.Err->Text();
    EXPECT_TRUE(platform::Is(*r.Err, *c.is)) << r.Err->Text();
    EXPECT_TRUE(IsPermanentRequestError(*r.Err));
    // The text is searched, not compared, because ErrSendFailed is joined in front of the cause.
    // The target URL appears with its query intact: only the wrapping ahead of the cause is
    // redacted.
    EXPECT_NE(r.Err->Text().find(c.contains), std::string::npos) << r.Err->Text();
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST_F(RedirectTest, FiveRedirectsAreFollowedTheSixthIsRefused) {
  // The requests go to /r0 through /r5: five are answered by redirects and the sixth by the 200.
  for (int i = 1; i <= 5; ++i) server.Enqueue(testkit::Redirect(302, "/r" + std::to_string(i)));
  server.Enqueue(testkit::Reply(200, "done"));
  RequestResult ok = client->MakeRequest(platform::Background(), server.URL("/r0"), "GET", {}, "", "");
  ASSERT_TRUE(ok.ok()) << ok.Err->Text();
  EXPECT_EQ(ok.Body, "done");

  // The sixth redirect, to /s6, is the one refused. Requests /s0 to /s5 have been sent by then,
  // hence six more on the server and none for /s6.
  for (int i = 1; i <= 6; ++i) server.Enqueue(testkit::Redirect(302, "/s" + std::to_string(i)));
  size_t before = server.Requests().size();
  RequestResult r = client->MakeRequest(platform::Background(), server.URL("/s0"), "GET", {}, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(platform::Is(*r.Err, ErrTooManyRedirects)) << r.Err->Text();
  EXPECT_TRUE(platform::Is(*r.Err, ErrSendFailed));
  EXPECT_EQ(server.Requests().size(), before + 6);
  EXPECT_TRUE(clock->Sleeps().empty());
}

}  // namespace
}  // namespace parlox::httpclient
