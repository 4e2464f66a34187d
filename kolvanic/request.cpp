// Info queries: IDs, answer waiters, time-outs, the resend after a reconnect and error answers.
#include <cstdio>

#include "kolvanic/binary/codec.h"
#include "kolvanic/errors.h"
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/proto/oxOx6/OXWebProtobufsOx6.pb.h"

namespace kolvanic {

using binary::Node;
using platform::Error;
using platform::Fail;
using platform::Ok;

std::string internal::ClientImpl::generateRequestID() { return uniqueID_ + std::to_string(++idCounter_); }

internal::ClientImpl::Waiter internal::ClientImpl::waitResponse(const std::string& id) {
  auto w = waiters_.Wait(id);
  // A reader held up by a full handler queue may now read on to this answer.
  std::shared_ptr<HandlerQueue> queue;
  {
    std::lock_guard lock(readerQueueLock_);
    queue = readerQueue_;
  }
  if (queue) queue->Wake();
  return w;
}

void internal::ClientImpl::cancelResponse(const std::string& id, const Waiter& waiter) { waiters_.Cancel(id, waiter); }

bool internal::ClientImpl::receiveResponse(const platform::Context&, const Node& node) { return waiters_.Deliver(node); }

std::vector<std::string> internal::ClientImpl::AwaitedResponses() { return waiters_.IDs(); }

void internal::ClientImpl::clearResponseWaiters(const Node& node) { waiters_.Clear(node); }

platform::Result<internal::ClientImpl::AsyncIQ> internal::ClientImpl::sendIQAsyncAndGetData(const platform::Context& ctx, IQRequest& query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  return sendAwaitedIQ(ctx, query, waitResponse(query.ID));
}

platform::Result<internal::ClientImpl::AsyncIQ> internal::ClientImpl::sendAwaitedIQ(const platform::Context& ctx, IQRequest& query,
                                                        Waiter waiter) {
  binary::AttrMap attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SmaxID.empty()) attrs["smax_id"] = query.SmaxID;
  if (!query.To.Server.empty()) attrs["to"] = query.To;
  if (!query.Target.Server.empty()) attrs["target"] = query.Target;
  auto sent = sendNodeAndGetData(ctx, Node{"iq", std::move(attrs), std::move(query.Content)});
  if (!sent) {
    cancelResponse(query.ID, waiter);
    return Fail(sent.error());
  }
  return AsyncIQ{std::move(waiter), std::move(*sent)};
}

platform::Result<Node> internal::ClientImpl::sendIQ(const platform::Context& ctx, IQRequest query) {
  const auto timeout = query.Timeout.count() == 0 ? std::chrono::nanoseconds(DefaultRequestTimeout) : query.Timeout;
  auto sent = sendIQAsyncAndGetData(ctx, query);
  if (!sent) return Fail(sent.error());
  auto wait = platform::WithTimeout(ctx, timeout, clock());
  auto answer = sent->waiter->Pop(wait);
  // The deadline's timer goes with the answer: a resend below has its own,
  // and this one must not fire on nothing while the resend waits.
  wait.Cancel();
  if (!answer) {
    cancelResponse(query.ID, sent->waiter);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrIQTimedOut);
  }
  if (isDisconnectNode(*answer)) {
    if (query.NoRetry) return Fail(DisconnectedError("info query", *answer).AsError());
    auto retried = retryFrame(ctx, "info query", query.ID, *answer, timeout, sent->data);
    if (!retried) return Fail(retried.error());
    answer = std::move(*retried);
  }
  if (answer->Tag == "iq") {
    auto type = answer->Attrs.find("type");
    const std::string t = type != answer->Attrs.end() ? binary::ValueText(type->second) : "";
    if (t == "result") return *answer;
    if (t == "error") return Fail(parseIQError(*answer).AsError());
  }
  IQError unexpected;
  unexpected.RawNode = *answer;
  return Fail(unexpected.AsError());
}

platform::Result<Node> internal::ClientImpl::retryFrame(const platform::Context& ctx, const std::string& reqType,
                                          const std::string& id, const Node& disconnectNode,
                                          std::chrono::nanoseconds timeout, const std::string& data) {
  if (isAuthErrorDisconnect(disconnectNode)) {
    Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error",
                id, reqType, disconnectNode.String());
    return Fail(DisconnectedError(reqType, disconnectNode).AsError());
  }
  Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id, reqType,
              disconnectNode.String());
  if (!WaitForConnection(RetryReconnectTimeout)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", reqType, id);
    return Fail(DisconnectedError(reqType, disconnectNode).AsError());
  }
  auto s = currentSocket();
  if (!s) return Fail(ErrNotConnected);
  auto waiter = waitResponse(id);
  if (auto st = s->SendFrame(ctx, data); !st) {
    cancelResponse(id, waiter);
    return Fail(st.error());
  }
  platform::Context wait = ctx;
  if (timeout.count() > 0) wait = platform::WithTimeout(ctx, timeout, clock());
  auto answer = waiter->Pop(wait);
  if (!answer) {
    cancelResponse(id, waiter);
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrIQTimedOut);
  }
  if (isDisconnectNode(*answer)) {
    Log->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", reqType, id,
                answer->String());
    return Fail(DisconnectedError(reqType + " (retry)", *answer).AsError());
  }
  return *answer;
}

platform::Status internal::ClientImpl::SetPassive(const platform::Context& ctx, bool passive) {
  IQRequest q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  q.Content = std::vector<Node>{Node{passive ? "passive" : "active", {}, {}}};
  auto r = sendIQ(ctx, std::move(q));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kolvanic
