// Info queries: IDs, answer waiters, time-outs, the resend after a reconnect and error answers.
#include "kolvanic/info_queries.h"

#include <stdexcept>
#include <utility>

#include "kolvanic/errors.h"
#include "platform/crypto/crypto.h"

namespace kolvanic::internal {

using binary::Node;
using platform::Fail;

// Sends requests and matches each to its answer by ID. A waiter is registered under the ID before
// the bytes go out, and the caller then blocks on it until an answer, a disconnect node, the
// time-out or the end of its context. Send runs the whole course and hands a disconnect to Resend,
// which repeats the same encoded bytes under the same ID at most once. Whoever stops waiting
// without an answer cancels the waiter.
InfoQueries::InfoQueries(ResponseWaiters& waiters, ClockSource clock, Steps steps, util::log::LoggerPtr log)
    : waiters_(waiters), clock_(std::move(clock)), steps_(std::move(steps)), log_(std::move(log)) {
  auto bytes = platform::crypto::RandomBytes(2);
  if (!bytes) throw std::runtime_error("secure random source failed: " + bytes.error().Text());
  // Bytes 12 and 200 give "12.200-", and the first ID is then "12.200-1".
  uniqueID_ = std::to_string(static_cast<uint8_t>((*bytes)[0])) + "." +
              std::to_string(static_cast<uint8_t>((*bytes)[1])) + "-";
}

InfoQueries::Waiter InfoQueries::Await(const std::string& id) {
  // Registered before the reader is woken, so that the reader finds the waiter when it looks.
  auto w = waiters_.Wait(id);
  // A reader held up by a full handler queue may now read on to this answer.
  steps_.WakeReader();
  return w;
}

void InfoQueries::CancelAwait(const std::string& id, const Waiter& waiter) { waiters_.Cancel(id, waiter); }

platform::Result<InfoQueries::Sent> InfoQueries::SendAsync(const platform::Context& ctx, IQRequest& query) {
  // The ID is written into the caller's query, which Send needs later to cancel or resend.
  if (query.ID.empty()) query.ID = NextID();
  return SendAwaited(ctx, query, Await(query.ID));
}

platform::Result<InfoQueries::Sent> InfoQueries::SendAwaited(const platform::Context& ctx, IQRequest& query,
                                                             Waiter waiter) {
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SmaxID.empty()) attrs["smax_id"] = query.SmaxID;
  if (!query.To.Server.empty()) attrs["to"] = query.To;
  if (!query.Target.Server.empty()) attrs["target"] = query.Target;
  // The content is moved out, so `query` cannot be encoded again; a resend uses the returned
  // bytes.
  auto sent = steps_.Send(ctx, Node{"iq", std::move(attrs), std::move(query.Content)});
  if (!sent) {
    CancelAwait(query.ID, waiter);
    return Fail(sent.error());
  }
  return Sent{std::move(waiter), std::move(*sent)};
}

platform::Result<Node> InfoQueries::Send(const platform::Context& ctx, IQRequest query) {
  const auto timeout = query.Timeout.count() == 0 ? std::chrono::nanoseconds(DefaultRequestTimeout) : query.Timeout;
  auto sent = SendAsync(ctx, query);
  if (!sent) return Fail(sent.error());
  auto wait = platform::WithTimeout(ctx, timeout, clock_());
  auto answer = sent->waiter->Pop(wait);
  // The deadline's timer goes with the answer: a resend below has its own,
  // and this one must not fire on nothing while the resend waits.
  wait.Cancel();
  if (!answer) {
    CancelAwait(query.ID, sent->waiter);
    // The caller's own context is checked first, so its cancellation is not reported as a
    // time-out.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrIQTimedOut);
  }
  if (isDisconnectNode(*answer)) {
    if (query.NoRetry) return Fail(DisconnectedError("info query", *answer).AsError());
    auto retried = Resend(ctx, "info query", query.ID, *answer, timeout, sent->data);
    if (!retried) return Fail(retried.error());
    // The resent answer passes through the same type checks below as a first one.
    answer = std::move(*retried);
  }
  if (answer->Tag == "iq") {
    auto type = answer->Attrs.find("type");
    const std::string t = type != answer->Attrs.end() ? binary::ValueText(type->second) : "";
    if (t == "result") return *answer;
    if (t == "error") return Fail(parseIQError(*answer).AsError());
  }
  // Reached by a tag other than "iq" or a type other than result and error; the raw node is kept
  // for the caller.
  IQError unexpected;
  unexpected.RawNode = *answer;
  return Fail(unexpected.AsError());
}

platform::Result<Node> InfoQueries::Resend(const platform::Context& ctx, const std::string& reqType,
                                           const std::string& id, const Node& disconnectNode,
                                           std::chrono::nanoseconds timeout, const std::string& data) {
  if (isAuthErrorDisconnect(disconnectNode)) {
    log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error",
                 id, reqType, disconnectNode.String());
    return Fail(DisconnectedError(reqType, disconnectNode).AsError());
  }
  log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id,
               reqType, disconnectNode.String());
  // A caller that gives up (its context ends) stops waiting too.
  if (!steps_.WaitForConnection(ctx, RetryReconnectTimeout)) {
    log_->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", reqType, id);
    return Fail(DisconnectedError(reqType, disconnectNode).AsError());
  }
  auto s = steps_.Socket();
  if (!s) return Fail(ErrNotConnected);
  // The disconnect used up the first waiter, so a new one is registered under the same ID before
  // sending.
  auto waiter = Await(id);
  if (auto st = s->SendFrame(ctx, data); !st) {
    CancelAwait(id, waiter);
    return Fail(st.error());
  }
  platform::Context wait = ctx;
  // A timeout of zero or less leaves only the caller's context to end the wait.
  if (timeout.count() > 0) wait = platform::WithTimeout(ctx, timeout, clock_());
  auto answer = waiter->Pop(wait);
  if (!answer) {
    CancelAwait(id, waiter);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrIQTimedOut);
  }
  // A second disconnect ends the query; there is no third send.
  if (isDisconnectNode(*answer)) {
    log_->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", reqType, id,
                 answer->String());
    return Fail(DisconnectedError(reqType + " (retry)", *answer).AsError());
  }
  return *answer;
}

}  // namespace kolvanic::internal
