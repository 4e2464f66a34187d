// The keep-alive: a ping every 20 to 30 s while connected; runs of
// unanswered pings are reported, and after more than 180 s without an
// answered ping the connection is dropped and made again.
#include "kolvanic/keepalive.h"

#include <random>

#include "kolvanic/errors.h"
#include "kolvanic/internal/connection.h"

namespace kolvanic::internal {

void KeepAlive::Run(const platform::Context& ctx, const platform::Context& socketCtx) {
  KeepAliveCount count(settings_().Clock->Now());
  std::mt19937 rng(std::random_device{}());
  const auto spreadMs = std::chrono::duration_cast<std::chrono::milliseconds>(KeepAliveIntervalMax - KeepAliveIntervalMin);
  std::uniform_int_distribution<int64_t> spread(0, spreadMs.count() - 1);
  for (;;) {
    const auto interval = KeepAliveIntervalMin + std::chrono::milliseconds(spread(rng));
    auto sleep = platform::WithTimeout(socketCtx, interval, settings_().Clock);
    sleep.Wait();
    if (socketCtx.Done()) return;
    const auto [answered, keepGoing] = ping(socketCtx);
    if (!keepGoing) return;
    if (answered) {
      if (count.Answered(settings_().Clock->Now())) steps_.DispatchInOrder(events::KeepAliveRestored{});
      continue;
    }
    events::KeepAliveTimeout ev;
    ev.ErrorCount = count.Missed();
    ev.LastSuccess = count.LastSuccess();
    steps_.DispatchInOrder(std::move(ev));
    const auto settings = settings_();
    if (settings.EnableAutoReconnect && count.Expired(settings.Clock->Now())) {
      log_->Debugf("Forcing reconnect due to keepalive failure");
      steps_.Disconnect();
      state_.ClearExpectedDisconnect();
      steps_.Go("auto reconnect", [this, ctx] { steps_.AutoReconnect(ctx); });
    }
  }
}

std::pair<bool, bool> KeepAlive::ping(const platform::Context& ctx) {
  IQRequest ping;
  ping.Namespace = "w:p";
  ping.Type = "get";
  ping.To = types::JID{"", 0, 0, 0, std::string(types::DefaultUserServer)};
  // The answer time counts from before the ping leaves. The answer is
  // awaited before that time starts, so whoever sees the deadline's wait on
  // the clock (a test moving it) also sees the ping as an awaited request.
  ping.ID = queries_.NextID();
  auto waiter = queries_.Await(ping.ID);
  auto wait = platform::WithTimeout(ctx, KeepAliveResponseDeadline, settings_().Clock);
  auto sent = queries_.SendAwaited(ctx, ping, std::move(waiter));
  if (ctx.Done()) return {false, false};
  if (!sent) {
    log_->Warnf("Failed to send keepalive: {}", sent.error().Text());
    return {false, true};
  }
  auto answer = sent->waiter->Pop(wait);
  wait.Cancel();
  // An unanswered ping is no longer awaited: a late answer finds no waiter.
  if (!answer) queries_.CancelAwait(ping.ID, sent->waiter);
  if (answer && !isDisconnectNode(*answer)) return {true, true};
  if (ctx.Done()) return {false, false};
  log_->Warnf("Keepalive timed out");
  return {false, true};
}

}  // namespace kolvanic::internal
