// Frame handling: received frames become nodes that go to their waiters or,
// through the connection's handler queue, to their node handlers one at a
// time in arrival order; and the sending of nodes.
#include <chrono>

#include "kolvanic/binary/codec.h"
#include "kolvanic/client.h"

namespace kolvanic {

using binary::Node;
using platform::Fail;
using platform::Ok;
namespace events = types::events;

namespace {

constexpr auto kSlowHandler = std::chrono::seconds(5);
constexpr auto kWatchdogTick = std::chrono::seconds(30);
constexpr int kWatchdogTicks = 10;

std::string Hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

void Client::handleFrame(const platform::Context& ctx, std::string_view frame,
                         const std::shared_ptr<HandlerQueue>& queue) {
  auto body = binary::Unpack(frame);
  if (!body) {
    Log->Warnf("Failed to decompress frame: {}", body.error().Text());
    Log->Debugf("Errored frame hex: {}", Hex(frame));
    return;
  }
  auto node = binary::Unmarshal(*body);
  if (!node) {
    Log->Warnf("Failed to decode node in frame: {}", node.error().Text());
    Log->Debugf("Errored frame hex: {}", Hex(*body));
    return;
  }
  recvLog_->Debugf("{}", node->String());
  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect_.IsSet()) Log->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(ctx, *node)) return;
  if (nodeHandlers_.contains(node->Tag)) {
    // A full queue holds this reader, and so the socket, up until the
    // handlers catch up; a node of a connection that ended meanwhile is dropped.
    queue->Put(ctx, std::move(*node),
               [this] { Log->Warnf("Handler queue is full, reading is paused until the handlers catch up"); });
    return;
  }
  if (node->Tag != "ack") Log->Debugf("Didn't handle Ombrix node {}", node->Tag);
}

void Client::runNodeHandler(const platform::Context& ctx, const Node& node) {
  auto it = nodeHandlers_.find(node.Tag);
  if (it != nodeHandlers_.end()) (this->*(it->second))(ctx, node);
}

void Client::handlerQueueLoop(const platform::Context& ctx, const platform::Context& socketCtx,
                              std::shared_ptr<HandlerQueue> queue, std::shared_ptr<platform::Event> wait) {
  Log->Debugf("Starting handler queue loop");
  std::optional<Node> inHand;
  for (;;) {
    inHand = queue->Take(socketCtx);
    if (!inHand) {
      Log->Debugf("Closing handler queue loop");
      break;
    }
    if (socketCtx.Done()) {
      Log->Debugf("Closing handler queue loop before node handling");
      break;
    }
    auto node = std::make_shared<const Node>(std::move(*inHand));
    inHand.reset();
    // From the handler's return until the watchdog below has let go of its
    // clock wait, the node counts as winding down (see NodesWindingDown).
    struct Handling {
      std::mutex mu;
      bool watched = true;   // guarded by mu
      bool returned = false;  // guarded by mu
    };
    auto handling = std::make_shared<Handling>();
    auto done = std::make_shared<platform::Event>();
    const auto startedAt = clock()->Now();
    go("node handler", [this, ctx, node, done, handling, startedAt] {
      runNodeHandler(ctx, *node);
      {
        std::lock_guard lock(handling->mu);
        handling->returned = true;
        if (handling->watched) ++windingDown_;
      }
      done->Set();
      const auto took = clock()->Now() - startedAt;
      if (took > kSlowHandler) Log->Warnf("Node handling took {} for {}", events::FormatDuration(took), node->String());
    });
    bool finished = false;
    for (int tick = 0; tick < kWatchdogTicks; ++tick) {
      auto tickCtx = platform::WithTimeout(socketCtx, kWatchdogTick, clock());
      if (done->Wait(tickCtx)) {
        finished = true;
        break;
      }
      if (socketCtx.Done()) {
        Log->Warnf("Closing handler queue loop in the middle of handling {}", node->String());
        break;
      }
      Log->Warnf("Node handling is taking long for {} (started {} ago)", node->String(),
                 events::FormatDuration(clock()->Now() - startedAt));
    }
    {
      std::lock_guard lock(handling->mu);
      handling->watched = false;
      if (handling->returned) --windingDown_;
    }
    if (socketCtx.Done() && !finished) break;
    if (!finished) Log->Warnf("Continuing handling of {} in background as it's taking too long", node->String());
  }
  // A stream error that arrived just before the close is still handled; the
  // node taken from the queue as the connection ended counts as queued.
  auto drain = [&](const Node& n) {
    if (n.Tag != "stream:error") return;
    Log->Debugf("Handling stream:error node in handler queue loop after context cancellation");
    handleStreamError(ctx, n);
  };
  if (inHand) drain(*inHand);
  while (auto n = queue->TryTake()) drain(*n);
  wait->Set();
}

platform::Result<std::string> Client::sendNodeAndGetData(const platform::Context& ctx, const Node& node) {
  auto s = currentSocket();
  if (!s) return Fail(ErrNotConnected);
  auto data = binary::Marshal(node);
  if (!data) return Fail(data.error());
  sendLog_->Debugf("{}", node.String());
  if (auto st = s->SendFrame(ctx, *data); !st) return Fail(st.error());
  return *data;
}

platform::Status Client::sendNode(const platform::Context& ctx, const Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  if (!r) return Fail(r.error());
  return Ok();
}

std::string Client::getUnifiedSessionID() {
  constexpr int64_t kWeekMS = 7 * 24 * 3600 * 1000LL;
  constexpr auto kOffset = std::chrono::days(3);
  const auto t = clock()->Now() + serverTimeOffset() + kOffset;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return std::to_string(((ms % kWeekMS) + kWeekMS) % kWeekMS);
}

void Client::sendUnifiedSession() {
  Node n{"ib", {}, std::vector<Node>{Node{"unified_session", {{"id", getUnifiedSessionID()}}, {}}}};
  if (auto st = sendNode(BackgroundEventCtx, n); !st) {
    Log->Debugf("Failed to send unified_session telemetry: {}", st.error().Text());
  }
}

}  // namespace kolvanic
