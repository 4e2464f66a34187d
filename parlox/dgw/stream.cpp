#include "parlox/dgw/stream.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

namespace parlox::dgw {

using platform::Error;
using platform::Fail;
using platform::Status;
namespace log = platform::log;

const Error ErrAckTimedOut = Error::Sentinel("dgw: ack timed out");
const Error ErrStreamAlreadyClosed = Error::Sentinel("dgw: stream already closed");
const Error ErrStreamClosedBeforeAck = Error::Sentinel("dgw: stream closed before ack");
const Error ErrDataReceiveTimedOut = Error::Sentinel("dgw: oneoffstream: data receive timed out");

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(5);

// A child of the caller's context that also ends when `limit` has passed on
// `clock`. The real clock uses a deadline; another clock runs the limit on a
// helper thread so that tests move time by hand.
class timeLimit {
 public:
  timeLimit(const std::shared_ptr<platform::Clock>& clock, const platform::Context& parent,
            platform::Clock::Duration limit)
      : parent_(parent) {
    if (clock == platform::Clock::Real()) {
      ctx_ = platform::WithTimeout(parent, limit);
      return;
    }
    ctx_ = platform::WithCancel(parent);
    timer_ = std::thread([clock, ctx = ctx_, limit] {
      if (clock->Sleep(ctx, limit)) ctx.Cancel();
    });
  }
  ~timeLimit() {
    ctx_.Cancel();
    if (timer_.joinable()) timer_.join();
  }
  timeLimit(const timeLimit&) = delete;
  timeLimit& operator=(const timeLimit&) = delete;

  const platform::Context& ctx() const { return ctx_; }
  // Why the wait ended without its event: the limit, or the caller's context.
  Error failure(const Error& onExpiry) const {
    if (parent_.Done()) return parent_.Err();
    return onExpiry;
  }

 private:
  platform::Context parent_;
  platform::Context ctx_;
  std::thread timer_;
};

}  // namespace

void writeInBackground(platform::TaskGroup& tasks, std::string name, const platform::Context& ctx,
                       std::shared_ptr<const connection> conn, std::vector<std::shared_ptr<Frame>> frames,
                       std::function<void(const Error&)> onError) {
  auto started = tasks.Go(std::move(name), [ctx, conn, frames, onError](const platform::Context&) {
    for (const auto& f : frames) {
      auto st = writeFrames(ctx, *conn, {f.get()});
      if (!st && onError) onError(st.error());
    }
  });
  if (!started && onError) onError(started.error());
}

// --- baseStream ---

baseStream::baseStream(log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                       std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks)
    : log(std::move(log)), conn(std::move(conn)), id(id), clock(std::move(clock)), tasks(tasks) {}

std::optional<Error> baseStream::getEstablishErr() const {
  std::lock_guard lock(errMu_);
  return establishErr_;
}

void baseStream::setEstablishErr(Error err) {
  std::lock_guard lock(errMu_);
  establishErr_ = std::move(err);
}

Status baseStream::waitFor(const platform::Event& ev, const platform::Context& ctx, platform::Clock::Duration limit,
                           const Error& onExpiry) const {
  if (ev.IsSet()) return platform::Ok();
  timeLimit tl(clock, ctx, limit);
  if (ev.Wait(tl.ctx())) return platform::Ok();
  return Fail(tl.failure(onExpiry));
}

void baseStream::receiveEstablish(const EstablishStreamFrame& frame) {
  const std::string raw(frame.RawParameters.view());
  auto params = nlohmann::json::parse(raw, nullptr, false);
  const nlohmann::json* code = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("code"); it != params.end()) code = &*it;
  } else if (!params.is_discarded()) {
    code = &params;
  }
  if (code != nullptr && code->is_number()) {
    // The integer part decides, whatever the number's JSON form.
    const double value = code->get<double>();
    const auto whole = static_cast<int64_t>(std::clamp(std::trunc(value), -9.2e18, 9.2e18));
    if (whole != 200) {
      setEstablishErr(Error("code " + std::to_string(whole)));
    } else {
      log.Debug("Stream established", {log::Int("stream_id", id), log::RawJSON("parameters", raw)});
    }
  } else {
    log.Warn("Encountered establish stream response without code field",
             {log::Int("stream_id", id), log::RawJSON("raw_params", raw)});
    setEstablishErr(Error("no response status code"));
  }
  established.Set();
}

// --- OneOffStream ---

OneOffStream::OneOffStream(log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                           std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks, bool noAck, bool noData)
    : baseStream(std::move(log), std::move(conn), id, std::move(clock), tasks), noAck(noAck), noData(noData) {}

platform::Result<Bytes> OneOffStream::Do(const platform::Context& ctx, std::optional<Bytes> params,
                                         const Bytes& payload) {
  EstablishStreamFrame est(id, params ? std::move(*params) : Bytes("{}"));
  DataFrame request(id, payload, !noAck, 0);
  if (auto st = writeFrames(ctx, *conn, {&est, &request}); !st) return Fail(st.error());

  if (auto st = waitFor(established, ctx, kWaitLimit, Error::Wrap(ErrAckTimedOut, "%w for establish frame")); !st) {
    return Fail(st.error());
  }
  if (auto err = getEstablishErr()) return Fail(Error::Wrap(*err, "dgw: establish error: %w"));
  if (!noAck) {
    if (auto st = waitFor(acked, ctx, kWaitLimit, Error::Wrap(ErrAckTimedOut, "%w for init payload")); !st) {
      return Fail(st.error());
    }
  }
  if (!noData) {
    if (auto st = waitFor(received, ctx, kWaitLimit, ErrDataReceiveTimedOut); !st) return Fail(st.error());
  }
  {
    std::lock_guard lock(dataMu_);
    if (data) return *data;
  }
  if (noData) return Bytes();
  if (closed.load()) return Fail(ErrStreamClosedBeforeAck);
  return Fail("dgw: data is unexpectedly nil");
}

Status OneOffStream::receiveFrame(const platform::Context& ctx, const DataFrame& frame) {
  bool hadData;
  {
    std::lock_guard lock(dataMu_);
    hadData = data.has_value();
    data = frame.Payload;
  }
  if (hadData) {
    log.Warn("Received multiple frames in one-off stream",
             {log::Int("stream_id", id), log::Int("frame_ack_id", frame.AckID)});
  } else {
    log.Trace("Received data frame for one-off stream",
              {log::Int("stream_id", id), log::Int("frame_ack_id", frame.AckID)});
    received.Set();
  }
  std::vector<std::shared_ptr<Frame>> replies;
  if (frame.RequiresAck) replies.push_back(std::make_shared<AckFrame>(id, frame.AckID));
  replies.push_back(std::make_shared<EndOfDataFrame>(id));
  writeInBackground(tasks, "one-off stream reply", ctx, conn, std::move(replies), nullptr);
  return platform::Ok();
}

bool OneOffStream::receiveAck(uint16_t ackID) {
  if (ackID != 0 || acked.IsSet()) return false;
  acked.Set();
  return true;
}

void OneOffStream::close(bool) {
  log.Trace("Close called for one-off stream", {log::Int("stream_id", id)});
  closed.store(true);
  received.Set();
  acked.Set();
  established.Set();
}

// --- PersistentStream ---

PersistentStream::PersistentStream(log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                                   std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks,
                                   FrameHandler frameHandler, std::function<void()> onClose)
    : baseStream(std::move(log), std::move(conn), id, std::move(clock), tasks),
      onClose(std::move(onClose)),
      frameHandler(std::move(frameHandler)) {}

std::optional<PersistentStream::pendingAck> PersistentStream::addAck() {
  std::lock_guard lock(mu_);
  if (closed.IsSet()) return std::nullopt;
  pendingAck ack{nextAckID, std::make_shared<platform::BoundedQueue<bool>>(1)};
  // Data frames carry 15 bits of ack ID.
  nextAckID = nextAckID >= 32767 ? 0 : nextAckID + 1;
  pendingAcks[ack.id] = ack.slot;
  return ack;
}

void PersistentStream::cancelAck(const pendingAck& ack) {
  std::lock_guard lock(mu_);
  auto it = pendingAcks.find(ack.id);
  if (it != pendingAcks.end() && it->second == ack.slot) {
    pendingAcks.erase(it);
    ack.slot->Close();
  }
}

std::optional<std::pair<DataFrame, PersistentStream::pendingAck>> PersistentStream::formDataFrame(
    const Bytes& payload) {
  auto ack = addAck();
  if (!ack) return std::nullopt;
  return std::pair{DataFrame(id, payload, true, ack->id), *ack};
}

platform::Result<bool> PersistentStream::waitAck(const pendingAck& ack, const platform::Context& ctx,
                                                 const Error& onExpiry) const {
  timeLimit tl(clock, ctx, kWaitLimit);
  if (auto v = ack.slot->Pop(tl.ctx())) return *v;
  return Fail(tl.failure(onExpiry));
}

Status PersistentStream::establish(const platform::Context& ctx, std::optional<Bytes> params,
                                   std::optional<Bytes> firstPayload) {
  EstablishStreamFrame est(id, params ? std::move(*params) : Bytes());
  std::optional<std::pair<DataFrame, pendingAck>> first;
  if (firstPayload) {
    first = formDataFrame(*firstPayload);
    if (!first) return Fail(Error::Wrap(ErrStreamAlreadyClosed, "%w before establish"));
  }
  struct cancelOnExit {
    PersistentStream* s;
    const std::optional<std::pair<DataFrame, pendingAck>>& f;
    ~cancelOnExit() {
      if (f) s->cancelAck(f->second);
    }
  } guard{this, first};

  std::vector<const Frame*> frames{&est};
  if (first) frames.push_back(&first->first);
  if (auto st = writeFrames(ctx, *conn, frames); !st) return Fail(st.error());

  if (auto st = waitFor(established, ctx, kWaitLimit, Error::Wrap(ErrAckTimedOut, "%w for establish frame")); !st) {
    return Fail(st.error());
  }
  if (auto err = getEstablishErr()) return Fail(Error::Wrap(*err, "dgw: establish error: %w"));
  if (first) {
    auto acked = waitAck(first->second, ctx, Error::Wrap(ErrAckTimedOut, "%w for init payload"));
    if (!acked) return Fail(acked.error());
    if (!*acked) return Fail(Error::Wrap(ErrStreamClosedBeforeAck, "%w for init payload"));
  }
  return platform::Ok();
}

Status PersistentStream::SendData(const platform::Context& ctx, const Bytes& payload) {
  auto formed = formDataFrame(payload);
  if (!formed) return Fail(ErrStreamAlreadyClosed);
  auto& [frame, ack] = *formed;
  struct cancelOnExit {
    PersistentStream* s;
    const pendingAck& a;
    ~cancelOnExit() { s->cancelAck(a); }
  } guard{this, ack};

  if (auto st = writeFrames(ctx, *conn, {&frame}); !st) return Fail(st.error());
  auto acked = waitAck(ack, ctx, ErrAckTimedOut);
  if (!acked) return Fail(acked.error());
  if (!*acked) return Fail(ErrStreamClosedBeforeAck);
  return platform::Ok();
}

bool PersistentStream::receiveAck(uint16_t ackID) {
  std::lock_guard lock(mu_);
  auto it = pendingAcks.find(ackID);
  if (it == pendingAcks.end()) return false;
  ackSlot slot = std::move(it->second);
  pendingAcks.erase(it);
  slot->TryPush(true);
  slot->Close();
  return true;
}

Status PersistentStream::receiveFrame(const platform::Context& ctx, const DataFrame& frame) {
  if (auto st = frameHandler(ctx, frame.Payload); !st) {
    log.Error("Failed to handle frame", {log::Err(st.error())});
    return st;
  }
  if (frame.RequiresAck) {
    const uint16_t ackID = frame.AckID;
    writeInBackground(tasks, "stream ack", ctx, conn, {std::make_shared<AckFrame>(id, ackID)},
                      [log = log, ackID](const Error& err) {
                        log.Error("Failed to send ack", {log::Err(err), log::Int("frame_ack_id", ackID)});
                      });
  }
  return platform::Ok();
}

void PersistentStream::close(bool endOfData) {
  log.Debug("Close called for persistent stream");
  {
    std::lock_guard lock(mu_);
    if (closed.IsSet()) return;
    closed.Set();
    for (auto& [ackID, slot] : pendingAcks) {
      slot->TryPush(false);
      slot->Close();
    }
    pendingAcks.clear();
  }
  if (!established.IsSet()) {
    setEstablishErr(ErrStreamClosedBeforeAck);
    established.Set();
  } else if (endOfData && onClose) {
    onClose();
  }
}

}  // namespace parlox::dgw
