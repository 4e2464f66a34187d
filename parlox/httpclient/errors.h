// The fixed error values of the HTTP client and the tests callers run on them.
// Some values wrap another (ErrRateLimited is ErrUnexpectedStatus with the
// status appended) and some failures join two errors ("failed to send
// request: <cause>"); platform::Is finds every part.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace parlox::httpclient {

extern const platform::Error ErrAccessTokenInvalid;  // "access token is no longer valid"
extern const platform::Error ErrChallengeRequired;   // "challenge required"
extern const platform::Error ErrCheckpointRequired;  // "checkpoint required"
extern const platform::Error ErrConsentRequired;     // "consent required"
extern const platform::Error ErrAccountSuspended;    // "account suspended"
extern const platform::Error ErrSendFailed;          // "failed to send request"
extern const platform::Error ErrReadBodyFailed;      // "failed to read response body"
extern const platform::Error ErrUnexpectedStatus;    // "server returned unexpected HTTP status"
extern const platform::Error ErrMaxRetries;          // "maximum retries reached"
extern const platform::Error ErrTooManyRedirects;    // "too many redirects"
// Wrapped values, made once.
extern const platform::Error ErrRateLimited;  // ErrUnexpectedStatus "%w 429"
extern const platform::Error ErrLoginRedirect;  // ErrAccessTokenInvalid "%w: redirected"
extern const platform::Error ErrZeroUserID;     // ErrAccessTokenInvalid "%w: user id in initial data is zero"

// "%w: %w" of two errors: the text "<first>: <second>"; both stay reachable with platform::Is.
platform::Error Join(const platform::Error& first, const platform::Error& second);

// `cause` wrapped as `prefix` + cause text + `suffix`. The wrapping reads
// "%w" as the cause's place, so a "%w" inside outside text (a URL) is written
// as "%25w", its percent-encoded form.
std::string WrapLiteral(std::string_view s);
platform::Error WrapText(const platform::Error& cause, std::string_view prefix, std::string_view suffix = {});

// A redirect class turned into an error. Unwrapping gives Type.
struct RedirectedError {
  platform::Error Type;
  std::string URL;

  // "<type>: redirected" for challenge and checkpoint, else "<type>: redirected to <URL>".
  std::string Error() const;
  platform::Error AsError() const;
};

// The challenge or checkpoint RedirectedError inside `err` (the node that
// wraps the class value directly), or null.
const platform::Error* FindVerificationRedirect(const platform::Error& err);

// True for errors that no retry can mend: the session-loss values,
// ErrRateLimited and ErrTooManyRedirects.
bool IsPermanentRequestError(const platform::Error& err);

}  // namespace parlox::httpclient
