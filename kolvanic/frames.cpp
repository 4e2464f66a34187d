// Frame handling: received frames become nodes that go to their waiters or,
// through the connection's handler queue, to their node handlers one at a
// time in arrival order (a run of consecutive messages to the receive steps
// together); and the sending of nodes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kolvanic/binary/codec.h"
#include "kolvanic/internal/client_impl.h"
#include "kolvanic/receive_steps.h"

namespace kolvanic {

using binary::Node;
using platform::Fail;
using platform::Ok;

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

void internal::ClientImpl::handleFrame(const platform::Context& ctx, std::string_view frame,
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
    if (!state_.DisconnectExpected()) Log->Warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(*node)) return;
  if (nodeHandlers_.contains(node->Tag)) {
    // A full queue holds this reader, and so the socket, up until the
    // handlers catch up; a node of a connection that ended meanwhile is dropped.
    queue->Put(ctx, std::move(*node),
               [this] { Log->Warnf("Handler queue is full, reading is paused until the handlers catch up"); });
    return;
  }
  if (node->Tag != "ack") Log->Debugf("Didn't handle Ombrix node {}", node->Tag);
}

void internal::ClientImpl::runNodeHandler(const platform::Context& ctx, const Node& node) {
  auto it = nodeHandlers_.find(node.Tag);
  if (it != nodeHandlers_.end()) (this->*(it->second))(ctx, node);
}

namespace {

// The threads that run the node handlers of one handler-queue loop: one,
// kept while the loop runs, and one more only while an earlier handler
// outlives its watchdog (the loop goes on without waiting for it).
class handlerWorkers : public std::enable_shared_from_this<handlerWorkers> {
 public:
  // Hands `job` to a free worker; `start` starts a new one when none is free.
  void Run(std::function<void()> job, const std::function<void(std::function<void()>)>& start) {
    bool startOne = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (free_ == 0) {
        ++free_;
        startOne = true;
      }
    }
    cv_.notify_one();
    if (startOne) start([self = shared_from_this()] { self->work(); });
  }
  // The running job's worker is not free until Reclaimed: the loop went on without it.
  void Abandon() {
    std::lock_guard lock(mu_);
    --free_;
  }
  void Reclaimed() {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Idle workers end now, busy ones after their job.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_; jobs no worker took yet (a job abandoned before a worker
  // took it, as under a test's clock, still runs before the next)
  std::deque<std::function<void()>> jobs_;
  size_t free_ = 0;      // guarded by mu_; workers not held by an abandoned job
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

void internal::ClientImpl::handlerQueueLoop(const platform::Context& ctx, const platform::Context& socketCtx,
                              std::shared_ptr<HandlerQueue> queue, std::shared_ptr<platform::Event> wait) {
  Log->Debugf("Starting handler queue loop");
  auto workers = std::make_shared<handlerWorkers>();
  const auto start = [this](std::function<void()> work) { go("node handler", std::move(work)); };
  // Nodes taken from the queue and not yet handed to a worker: the rest of a
  // batch whose worker the loop went on without comes before the queue.
  std::deque<Node> inHand;
  for (;;) {
    if (inHand.empty()) {
      auto first = queue->Take(socketCtx);
      if (!first) {
        Log->Debugf("Closing handler queue loop");
        break;
      }
      inHand.push_back(std::move(*first));
    }
    if (socketCtx.Done()) {
      Log->Debugf("Closing handler queue loop before node handling");
      break;
    }
    // Every node already queued goes to the worker in one hand-off, handled
    // there one at a time in order; the loop's watchdog watches the batch.
    while (inHand.size() < queue->Capacity()) {
      auto more = queue->TryTake();
      if (!more) break;
      inHand.push_back(std::move(*more));
    }
    // From the worker's return until the watchdog below has let go of its
    // clock wait, the batch counts as winding down (see NodesWindingDown).
    struct Batch {
      std::mutex mu;
      std::vector<Node> nodes;
      size_t next = 0;         // guarded by mu; the first node not yet started
      std::chrono::system_clock::time_point startedAt;  // guarded by mu; when node next - 1 started
      bool watched = true;     // guarded by mu
      bool returned = false;   // guarded by mu; the worker handles no more of the batch
      bool abandoned = false;  // guarded by mu; the loop went on without the worker
    };
    auto batch = std::make_shared<Batch>();
    batch->nodes.assign(std::make_move_iterator(inHand.begin()), std::make_move_iterator(inHand.end()));
    inHand.clear();
    auto done = std::make_shared<platform::Event>();
    workers->Run(
        [this, ctx, socketCtx, batch, done, workers] {
          keepAnswers(true);  // the batch's acks and receipts go to the writer together
          for (;;) {
            size_t first = 0;
            size_t count = 1;
            std::chrono::system_clock::time_point startedAt;
            {
              std::lock_guard lock(batch->mu);
              if (batch->abandoned || batch->next == batch->nodes.size() ||
                  (batch->next > 0 && socketCtx.Done())) {
                break;
              }
              // Consecutive messages are handled together, and the watchdog
              // watches them as one node, the last of them.
              first = batch->next;
              if (batch->nodes[first].Tag == "message") {
                while (count < MessageBatchSize && first + count < batch->nodes.size() &&
                       batch->nodes[first + count].Tag == "message") {
                  ++count;
                }
              }
              // Only nodes not yet started are moved out of the batch again.
              batch->next += count;
              batch->startedAt = clock()->Now();
              startedAt = batch->startedAt;
            }
            const Node& last = batch->nodes[first + count - 1];
            if (last.Tag == "message") {
              receiver_.HandleRun(ctx, std::span<const Node>(&batch->nodes[first], count));
            } else {
              runNodeHandler(ctx, last);
            }
            const auto took = clock()->Now() - startedAt;
            if (took > kSlowHandler) {
              Log->Warnf("Node handling took {} for {}", events::FormatDuration(took), last.String());
            }
          }
          keepAnswers(false);
          {
            std::lock_guard lock(batch->mu);
            batch->returned = true;
            if (batch->watched) ++windingDown_;
            if (batch->abandoned) workers->Reclaimed();
          }
          done->Set();
        },
        start);
    // One clock wait per tick for the whole batch; a node has its ticks
    // afresh once the worker moved on to it.
    bool finished = false;
    size_t watching = 0;  // the node the ticks count for
    const auto batchStarted = clock()->Now();
    for (int ticks = 0; ticks < kWatchdogTicks;) {
      auto tickCtx = platform::WithTimeout(socketCtx, kWatchdogTick, clock());
      if (done->Wait(tickCtx)) {
        finished = true;
        break;
      }
      if (socketCtx.Done()) {
        Log->Warnf("Closing handler queue loop in the middle of handling {}", batch->nodes[watching].String());
        break;
      }
      std::chrono::system_clock::time_point startedAt = batchStarted;
      {
        std::lock_guard lock(batch->mu);
        if (batch->next > 0) {
          if (batch->next - 1 != watching) {
            watching = batch->next - 1;
            ticks = 0;
          }
          startedAt = batch->startedAt;
        }
      }
      ++ticks;
      Log->Warnf("Node handling is taking long for {} (started {} ago)", batch->nodes[watching].String(),
                 events::FormatDuration(clock()->Now() - startedAt));
    }
    {
      std::lock_guard lock(batch->mu);
      batch->watched = false;
      if (batch->returned) {
        --windingDown_;
      } else {
        batch->abandoned = true;
        workers->Abandon();
        if (!finished) {
          Log->Warnf("Continuing handling of {} in background as it's taking too long",
                     batch->nodes[watching].String());
        }
      }
      // Nodes the worker did not start (it was left behind, or the connection
      // ended) are handled next in order, or looked at as the loop closes.
      for (size_t i = batch->next; i < batch->nodes.size(); ++i) inHand.push_back(std::move(batch->nodes[i]));
    }
    if (socketCtx.Done() && !finished) break;
  }
  workers->Close();
  // A stream error that arrived just before the close is still handled; the
  // node taken from the queue as the connection ended counts as queued.
  auto drain = [&](const Node& n) {
    if (n.Tag != "stream:error") return;
    Log->Debugf("Handling stream:error node in handler queue loop after context cancellation");
    handleStreamError(ctx, n);
  };
  for (const auto& n : inHand) drain(n);
  while (auto n = queue->TryTake()) drain(*n);
  wait->Set();
}

void internal::ClientImpl::wakeReader() {
  std::shared_ptr<HandlerQueue> queue;
  {
    std::lock_guard lock(readerQueueLock_);
    queue = readerQueue_;
  }
  if (queue) queue->Wake();
}

platform::Result<std::string> internal::ClientImpl::sendNodeAndGetData(const platform::Context& ctx, const Node& node) {
  auto s = currentSocket();
  if (!s) return Fail(ErrNotConnected);
  auto data = binary::Marshal(node);
  if (!data) return Fail(data.error());
  sendLog_->Debugf("{}", node.String());
  if (auto st = s->SendFrame(ctx, *data); !st) return Fail(st.error());
  return *data;
}

platform::Status internal::ClientImpl::sendNode(const platform::Context& ctx, const Node& node) {
  auto r = sendNodeAndGetData(ctx, node);
  if (!r) return Fail(r.error());
  return Ok();
}

std::string internal::ClientImpl::getUnifiedSessionID() {
  constexpr int64_t kWeekMS = 7 * 24 * 3600 * 1000LL;
  constexpr auto kOffset = std::chrono::days(3);
  const auto t = clock()->Now() + state_.ServerTimeOffset() + kOffset;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return std::to_string(((ms % kWeekMS) + kWeekMS) % kWeekMS);
}

void internal::ClientImpl::sendUnifiedSession() {
  Node n{"ib", {}, std::vector<Node>{Node{"unified_session", {{"id", getUnifiedSessionID()}}, {}}}};
  if (auto st = sendNode(BackgroundEventCtx, n); !st) {
    Log->Debugf("Failed to send unified_session telemetry: {}", st.error().Text());
  }
}

}  // namespace kolvanic
