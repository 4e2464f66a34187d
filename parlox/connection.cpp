// The connection loop: keeps the gateway socket connected, reconnecting with
// a doubling back-off, and reports every end of a connection.
#include <chrono>

#include "parlox/client.h"
#include "parlox/dgw/socket.h"
#include "parlox/httpclient/configs.h"
#include "parlox/httpclient/httpclient.h"
#include "platform/websocket/websocket.h"

namespace parlox {

namespace {

// A connection that lasted longer than this (and a client that has synced
// once) starts the back-off afresh.
constexpr auto kBackoffResetAfter = std::chrono::seconds(120);
// The close status that ends the loop for good instead of leading to a reconnect.
constexpr int kPermanentCloseStatus = 4003;

// A duration as the logs write it ("2s", "1m30s", "500ms").
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Whole milliseconds only, so anything shorter than one is written "0s".
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  auto h = ms / 3'600'000;
  auto m = (ms / 60'000) % 60;
  auto s = (ms % 60'000) / 1000.0;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // std::to_string gives six decimals, cut here from the right: 1500 ms is "1.500000", then "1.5".
  // For 90000 ms, "30.000000" stops at the point, which is popped, so the 0 of "30" survives and
  // the result is "1m30s".
  auto sec = std::to_string(s);
  sec.erase(sec.find_last_not_of('0') + 1);
  if (!sec.empty() && sec.back() == '.') sec.pop_back();
  return out + sec + "s";
}

}  // namespace

// Starts a new loop in place of the current one. The holder's identity marks which loop is
// current, so a replaced loop that ends late can't report the new one as stopped.
platform::Status Client::Connect(const platform::Context& ctx) {
  if (!IsAuthenticated()) return platform::Fail("parlox-client: not yet authenticated, cannot connect");
  auto userID = socket_->Options().UserID;
  if (userID.empty() || userID == "0") return platform::Fail("parlox-client: socket not configured with user ID");

  auto holder = std::make_shared<LoopHolder>(LoopHolder{platform::WithCancel(ctx)});
  std::shared_ptr<LoopHolder> previous;
  {
    std::lock_guard lock(loopHolderMu_);
    previous = std::exchange(stopCurrentConnections_, holder);
  }
  if (previous) previous->ctx.Cancel();

  // Cleared only after the exchange: from then on the old loop's holder no longer matches, so it
  // can't set the event again.
  connectionLoopStopped_.Clear();
  // The previous loop, cancelled above, is joined by the group once it has ended.
  auto started = tasks_.Go("connection loop", [this, holder](const platform::Context&) {
    connectionLoop(holder, holder->ctx);
  });
  // No loop will run to set the event, so it is set here; otherwise Disconnect would wait out its
  // whole timeout.
  if (!started) {
    markLoopStopped(holder);
    return platform::Fail(platform::Wrapf(started.error(), "parlox-client: failed to start the connection loop: %w"));
  }
  return platform::Ok();
}

void Client::markLoopStopped(const std::shared_ptr<LoopHolder>& holder) {
  std::lock_guard lock(loopHolderMu_);
  if (stopCurrentConnections_ == holder) connectionLoopStopped_.Set();
}

void Client::connectionLoop(std::shared_ptr<LoopHolder> holder, platform::Context ctx) {
  int attempts = 1;
  std::chrono::nanoseconds backoff{0};
  for (;;) {
    canSendMessages_.Clear();
    const auto start = clock_->Now();
    auto st = socket_->Connect(ctx);
    std::optional<platform::Error> connErr;
    if (!st) connErr = st.error();

    // Whatever the connection left behind goes before the next attempt: its sync waiters and the
    // permission to send.
    clearSyncWaiters();
    canSendMessages_.Clear();

    // Checked before the error, so a requested stop raises no disconnect event.
    if (ctx.Done()) {
      Logger.Warn("Context canceled, stopping connection loop",
                  {platform::log::Err(ctx.Err()),
                   platform::log::Str("connect_err", connErr ? connErr->Text() : std::string())});
      markLoopStopped(holder);
      return;
    }
    if (connErr && platform::websocket::CloseStatus(*connErr) == kPermanentCloseStatus) {
      Logger.Error("Error in connection, exiting", {platform::log::Err(*connErr)});
      HandleEvent(ctx, PermanentErrorEvent{*connErr});
      markLoopStopped(holder);
      return;
    }
    // Carries the count from before the update below: 1 on the first pass, 2 after a short first
    // connection.
    HandleEvent(ctx, TransientDisconnectEvent{connErr, attempts});

    const auto lasted = clock_->Now() - start;
    if (lasted > kBackoffResetAfter && socketWasConnected_.load()) {
      attempts = 0;
      backoff = std::chrono::nanoseconds(0);
    } else {
      attempts++;
      // From zero the doubling starts at one second, so the waits run 2s, 4s, 8s and so on up to
      // the cap.
      auto prev = backoff.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(1)) : backoff;
      backoff = std::min<std::chrono::nanoseconds>(ReconnectBackoffCap.load(), prev * 2);
    }

    auto reconnectIn = platform::log::Str("reconnect_in", FormatDuration(backoff));
    if (connErr) {
      Logger.Error("Error in connection, reconnecting", {platform::log::Err(*connErr), reconnectIn});
    } else {
      Logger.Warn("Connection closed without error, reconnecting", {reconnectIn});
    }

    // An interrupted sleep ends the loop. After a reset there is no sleep, so cancellation is
    // checked directly.
    if (backoff.count() > 0) {
      if (!clock_->Sleep(ctx, backoff)) {
        markLoopStopped(holder);
        return;
      }
    } else if (ctx.Done()) {
      markLoopStopped(holder);
      return;
    }
    http_->UpdateProxy("reconnect");
  }
}

// Cancels before closing the socket, so the loop finds its context done when the connection ends
// and doesn't reconnect. The wait is bounded: after five seconds it logs and returns with the loop
// possibly still running.
void Client::Disconnect() {
  if (auto holder = currentLoop()) holder->ctx.Cancel();
  if (socket_) socket_->Disconnect();
  if (!connectionLoopStopped_.WaitFor(std::chrono::seconds(5))) {
    Logger.Warn("Connection loop didn't stop in time");
  }
}

}  // namespace parlox
