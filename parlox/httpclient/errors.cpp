/*
 * Defines the client's fixed errors and the helpers that wrap, join and classify them. Matching
 * goes by the identity of a value, not by its text, so wrappers have to keep their cause
 * reachable. RedirectedError::AsError builds on WrapText, and FindVerificationRedirect later looks
 * for the node it made.
 */
#include "parlox/httpclient/errors.h"

namespace parlox::httpclient {

using platform::Error;

const Error ErrAccessTokenInvalid = Error::Sentinel("access token is no longer valid");
const Error ErrChallengeRequired = Error::Sentinel("challenge required");
const Error ErrCheckpointRequired = Error::Sentinel("checkpoint required");
const Error ErrConsentRequired = Error::Sentinel("consent required");
const Error ErrAccountSuspended = Error::Sentinel("account suspended");
const Error ErrSendFailed = Error::Sentinel("failed to send request");
const Error ErrReadBodyFailed = Error::Sentinel("failed to read response body");
const Error ErrUnexpectedStatus = Error::Sentinel("server returned unexpected HTTP status");
const Error ErrMaxRetries = Error::Sentinel("maximum retries reached");
const Error ErrTooManyRedirects = Error::Sentinel("too many redirects");
// Objects in one source file are initialised from top to bottom, so a wrapped value must stay
// below the one it wraps. The text here becomes "server returned unexpected HTTP status 429".
const Error ErrRateLimited = Error::SentinelWrap(ErrUnexpectedStatus, "%w 429");
const Error ErrLoginRedirect = Error::SentinelWrap(ErrAccessTokenInvalid, "%w: redirected");
const Error ErrZeroUserID = Error::SentinelWrap(ErrAccessTokenInvalid, "%w: user id in initial data is zero");

std::string WrapLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // The "25" goes between the percent sign and the w, which the next round copies: "a=%w"
    // becomes "a=%25w". Other percent signs are left alone.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'w') out += "25";
  }
  return out;
}

Error WrapText(const Error& cause, std::string_view prefix, std::string_view suffix) {
  return Error::Wrap(cause, WrapLiteral(prefix) + "%w" + WrapLiteral(suffix));
}

Error Join(const Error& first, const Error& second) { return Error::WrapAll({first, second}, "%w: %w"); }

std::string RedirectedError::Error() const {
  // Compares Type itself by identity; for these two classes the URL is left out of the text.
  if (Type.SameIdentity(ErrChallengeRequired) || Type.SameIdentity(ErrCheckpointRequired)) {
    return Type.Text() + ": redirected";
  }
  return Type.Text() + ": redirected to " + URL;
}

platform::Error RedirectedError::AsError() const {
  if (Type.SameIdentity(ErrChallengeRequired) || Type.SameIdentity(ErrCheckpointRequired)) {
    return WrapText(Type, "", ": redirected");
  }
  return WrapText(Type, "", ": redirected to " + URL);
}

// Looks one step ahead along the causes, so it returns the wrapper and not the class value itself.
// The result may be &err, so it must not outlive the argument.
const Error* FindVerificationRedirect(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const Error* c = e->Cause();
    if (c != nullptr && (c->SameIdentity(ErrChallengeRequired) || c->SameIdentity(ErrCheckpointRequired))) return e;
  }
  return nullptr;
}

bool IsPermanentRequestError(const Error& err) {
  // ErrLoginRedirect and ErrZeroUserID are covered through ErrAccessTokenInvalid, which they wrap.
  // ErrUnexpectedStatus is absent on purpose of the result: a 502 stays retryable while a 429 does
  // not.
  for (const Error* target : {&ErrAccessTokenInvalid, &ErrChallengeRequired, &ErrCheckpointRequired,
                              &ErrConsentRequired, &ErrAccountSuspended, &ErrRateLimited, &ErrTooManyRedirects}) {
    if (platform::Is(err, *target)) return true;
  }
  return false;
}

}  // namespace parlox::httpclient
