/*
 * Pins down the texts and the identity rules of the client's errors. The cases wrap and join the
 * fixed values in the ways the client does, then ask platform::Is and IsPermanentRequestError what
 * they still find inside. Errors that merely carry the same text serve as counterexamples.
 */
#include "parlox/httpclient/errors.h"

#include <gtest/gtest.h>

namespace parlox::httpclient {
namespace {

using platform::Error;

TEST(RedirectedError, TextAndUnwrapping) {
  struct Case {
    Error type;
    std::string want;
  };
  const Case cases[] = {
      {ErrChallengeRequired, "challenge required: redirected"},
      {ErrCheckpointRequired, "checkpoint required: redirected"},
      {ErrConsentRequired, "consent required: redirected to https://x.test/consent/?a=%25w"},
      {ErrAccountSuspended, "account suspended: redirected to https://x.test/consent/?a=%25w"},
  };
  for (const auto& c : cases) {
    // A literal "%w" in the URL stays text (percent-encoded), never the cause's place.
    RedirectedError r{c.type, "https://x.test/consent/?a=%w"};
    // The same URL goes to four classes: two must drop it and two must show it with the percent
    // sign encoded.
    Error e = r.AsError();
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_TRUE(platform::Is(e, c.type)) << c.want;
    // One more layer on top must not hide the class from the check.
    EXPECT_TRUE(IsPermanentRequestError(Error::Wrap(e, "outer: %w")));
  }
}

TEST(ErrorIs, WrappedValuesAndJoins) {
  Error status = WrapText(ErrUnexpectedStatus, "", " 502");
  // Joins nest to the right, so the text reads from the outermost failure down to the status.
  Error joined = Join(ErrMaxRetries, Join(ErrSendFailed, status));
  EXPECT_EQ(joined.Text(),
            "maximum retries reached: failed to send request: server returned unexpected HTTP status 502");
  EXPECT_TRUE(platform::Is(joined, ErrMaxRetries));
  EXPECT_TRUE(platform::Is(joined, ErrSendFailed));
  EXPECT_TRUE(platform::Is(joined, ErrUnexpectedStatus));
  EXPECT_TRUE(platform::Is(joined, ErrUnexpectedStatus));
  // ErrRateLimited and this 502 wrap the same base, but matching runs from a wrapper to its cause
  // and not across to another wrapper.
  EXPECT_FALSE(platform::Is(joined, ErrRateLimited));
  EXPECT_FALSE(platform::Is(joined, ErrReadBodyFailed));
  // An error that only reads like a join is not one.
  EXPECT_FALSE(platform::Is(Error("failed to send request: x"), ErrSendFailed));

  Error limited = Join(ErrMaxRetries, ErrRateLimited);
  EXPECT_TRUE(platform::Is(limited, ErrRateLimited));
  // A 429 matches its own value and also the general status error it wraps.
  EXPECT_TRUE(platform::Is(limited, ErrUnexpectedStatus));
  // Same text, not the value.
  EXPECT_FALSE(platform::Is(WrapText(ErrUnexpectedStatus, "", " 429"), ErrRateLimited));

  Error zero = Error::Wrap(ErrZeroUserID, "failed to load page: %w");
  EXPECT_TRUE(platform::Is(zero, ErrZeroUserID));
  EXPECT_TRUE(platform::Is(zero, ErrAccessTokenInvalid));
  // Both values wrap ErrAccessTokenInvalid, yet they stay distinct from each other.
  EXPECT_FALSE(platform::Is(zero, ErrLoginRedirect));
  EXPECT_EQ(ErrZeroUserID.Text(), "access token is no longer valid: user id in initial data is zero");
  EXPECT_EQ(ErrLoginRedirect.Text(), "access token is no longer valid: redirected");
}

TEST(IsPermanentRequestError, Classes) {
  struct Case {
    Error err;
    bool permanent;
  };
  const Case cases[] = {
      {ErrAccessTokenInvalid, true},
      {ErrChallengeRequired, true},
      {ErrCheckpointRequired, true},
      {ErrConsentRequired, true},
      {ErrAccountSuspended, true},
      {ErrRateLimited, true},
      {ErrTooManyRedirects, true},
      {ErrLoginRedirect, true},
      {ErrZeroUserID, true},
      {WrapText(ErrUnexpectedStatus, "", " 502"), false},
      {ErrSendFailed, false},
      {ErrMaxRetries, false},
      {Error("consent required"), false},
  };
  for (const auto& c : cases) {
    // The class sits in the second place of the join, so the check has to search both parts.
    // ErrSendFailed in the first place must not sway the answer. The plain Error("consent
    // required") has the right text but no identity, and so counts as retryable.
    EXPECT_EQ(IsPermanentRequestError(Join(ErrSendFailed, c.err)), c.permanent) << c.err.Text();
  }
}

}  // namespace
}  // namespace parlox::httpclient
