/*
 * Pairs callers that write frames and then block with the receive calls that wake them. Replies
 * are stored before the matching event is set or slot filled, so a woken caller finds its result
 * in place. A one-off stream waits on single events, in the order establish answer, ack, data. A
 * persistent stream gives each data frame its own ack slot, kept by ack ID under mu_. Closing
 * wakes waiters too, so code after a wait must still find out why it woke. Answers to received
 * frames are written on background tasks.
 */
#include "parlox/dgw/stream.h"

#include <algorithm>
#include <cmath>

#include "platform/json/json.h"

namespace parlox::dgw {

using platform::Error;
using platform::Fail;
using platform::Status;
namespace log = platform::log;

namespace {

// Bounds each wait on its own, not the whole call: Do has up to three waits, so it can spend about
// 15 s waiting.
constexpr auto kWaitLimit = std::chrono::seconds(5);

// Why a wait under a time limit ended without its event: the caller's
// context, or else the limit.
Error waitFailure(const platform::Context& caller, const Error& onExpiry) {
  // If the caller's context has ended by now, its error wins, even when the limit has passed as
  // well.
  return caller.Done() ? caller.Err() : onExpiry;
}

}  // namespace

void writeInBackground(platform::TaskGroup& tasks, std::string name, const platform::Context& ctx,
                       std::shared_ptr<const connection> conn, std::vector<std::shared_ptr<Frame>> frames,
                       std::function<void(const Error&)> onError) {
  // The captures are copies because the task can outlive this call; the shared pointers keep the
  // connection and the frames alive until the writes are done.
  auto started = tasks.Go(std::move(name), [ctx, conn, frames, onError](const platform::Context&) {
    for (const auto& f : frames) {
      // One call per frame makes each its own message. A failure does not stop the loop, so with
      // two frames onError can run twice.
      auto st = writeFrames(ctx, *conn, {f.get()});
      if (!st && onError) onError(st.error());
    }
  });
  // Here onError runs on the calling thread, not on a task, so it must not need a lock the caller
  // holds.
  if (!started && onError) onError(started.error());
}

// --- baseStream ---

baseStream::baseStream(log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                       std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks)
    : log_(std::move(log)), conn_(std::move(conn)), id_(id), clock_(std::move(clock)), tasks_(tasks) {}

// Returns a copy, so the caller can use the error after the lock is released.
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
  // An event that is already set counts even if the context has ended, so an answer that came
  // before the wait began is not lost.
  if (ev.IsSet()) return platform::Ok();
  if (ev.Wait(platform::WithTimeout(ctx, limit, clock_))) return platform::Ok();
  return Fail(waitFailure(ctx, onExpiry));
}

void baseStream::receiveEstablish(const EstablishStreamFrame& frame) {
  namespace json = platform::json;
  const std::string raw(frame.RawParameters.view());
  auto params = json::Document::Parse(raw);
  // The "code" member of an object (the last of repeated ones), else the value itself.
  const json::Node* code = nullptr;
  if (params && json::KindOf(params->Root()) == json::Kind::kObject) {
    for (size_t i = 0; i < json::ObjectSize(params->Root()); ++i) {
      if (auto [key, value] = json::ObjectAt(params->Root(), i); key == "code") code = value;
    }
  } else if (params) {
    code = params->Root();
  }
  // Bad JSON and an object without "code" both leave code null. They end up in the last branch,
  // together with strings and other values that are not numbers.
  const json::Kind kind = code != nullptr ? json::KindOf(code) : json::Kind::kNull;
  if (kind == json::Kind::kInteger || kind == json::Kind::kUnsigned || kind == json::Kind::kFloat) {
    // The integer part decides, whatever the number's JSON form.
    const double value = json::GetDouble(code);
    // Casting a double outside the int64_t range is undefined, so it is clamped first; 9.2e18 lies
    // just below 2^63. For example 200.9 becomes 200 and passes, while 503.5 becomes 503 and is an
    // error.
    const auto whole = static_cast<int64_t>(std::clamp(std::trunc(value), -9.2e18, 9.2e18));
    if (whole != 200) {
      setEstablishErr(Error("code " + std::to_string(whole)));
    } else {
      log_.Debug("Stream established", {log::Int("stream_id", id_), log::RawJSON("parameters", raw)});
    }
  } else {
    log_.Warn("Encountered establish stream response without code field",
             {log::Int("stream_id", id_), log::RawJSON("raw_params", raw)});
    setEstablishErr(Error("no response status code"));
  }
  // Must come after setEstablishErr: a waiter reads the error as soon as it wakes, and would take
  // a missing one for success.
  established_.Set();
}

// --- OneOffStream ---

OneOffStream::OneOffStream(log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                           std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks, bool noAck, bool noData)
    : baseStream(std::move(log), std::move(conn), id, std::move(clock), tasks), noAck_(noAck), noData_(noData) {}

platform::Result<Bytes> OneOffStream::Do(const platform::Context& ctx, std::optional<Bytes> params,
                                         const Bytes& payload) {
  EstablishStreamFrame est(id_, params ? std::move(*params) : Bytes("{}"));
  // The ack ID is fixed at 0, the one value receiveAck accepts. No ack is requested when noAck_ is
  // set, and the wait for it below is skipped.
  DataFrame request(id_, payload, !noAck_, 0);
  if (auto st = writeFrames(ctx, *conn_, {&est, &request}); !st) return Fail(st.error());

  if (auto st = waitFor(established_, ctx, kWaitLimit, Error::Wrap(ErrAckTimedOut, "%w for establish frame")); !st) {
    return Fail(st.error());
  }
  // close sets established_ without recording an error, so a closed stream passes this check and
  // the ack wait. The cause is sorted out at the end.
  if (auto err = getEstablishErr()) return Fail(Error::Wrap(*err, "dgw: establish error: %w"));
  if (!noAck_) {
    if (auto st = waitFor(acked_, ctx, kWaitLimit, Error::Wrap(ErrAckTimedOut, "%w for init payload")); !st) {
      return Fail(st.error());
    }
  }
  if (!noData_) {
    if (auto st = waitFor(received_, ctx, kWaitLimit, ErrDataReceiveTimedOut); !st) return Fail(st.error());
  }
  {
    // Data is checked before closed_, so a response that arrived before the close is still
    // returned.
    std::lock_guard lock(dataMu_);
    if (data_) return *data_;
  }
  // Comes before the closed_ check: a request that awaits no data succeeds with an empty payload
  // even if the stream was closed meanwhile.
  if (noData_) return Bytes();
  if (closed_.load()) return Fail(ErrStreamClosedBeforeAck);
  return Fail("dgw: data is unexpectedly nil");
}

Status OneOffStream::receiveFrame(const platform::Context& ctx, const DataFrame& frame) {
  bool hadData;
  {
    std::lock_guard lock(dataMu_);
    hadData = data_.has_value();
    // A later frame replaces the payload, so Do returns the newest one stored by the time it
    // looks.
    data_ = frame.Payload;
  }
  if (hadData) {
    log_.Warn("Received multiple frames in one-off stream",
             {log::Int("stream_id", id_), log::Int("frame_ack_id", frame.AckID)});
  } else {
    log_.Trace("Received data frame for one-off stream",
              {log::Int("stream_id", id_), log::Int("frame_ack_id", frame.AckID)});
    received_.Set();
  }
  // Both replies go to one task and are written in turn, so the ack of this frame precedes its end
  // of data. Replies to different frames have no fixed order.
  std::vector<std::shared_ptr<Frame>> replies;
  if (frame.RequiresAck) replies.push_back(std::make_shared<AckFrame>(id_, frame.AckID));
  replies.push_back(std::make_shared<EndOfDataFrame>(id_));
  writeInBackground(tasks_, "one-off stream reply", ctx, conn_, std::move(replies), nullptr);
  return platform::Ok();
}

bool OneOffStream::receiveAck(uint16_t ackID) {
  // True at most once. After close the event is set as well, so a late ack is reported as
  // unmatched.
  if (ackID != 0 || acked_.IsSet()) return false;
  acked_.Set();
  return true;
}

void OneOffStream::close(bool) {
  log_.Trace("Close called for one-off stream", {log::Int("stream_id", id_)});
  // Stored before the events are set, so that Do, once woken, sees the close and not just missing
  // data.
  closed_.store(true);
  received_.Set();
  acked_.Set();
  established_.Set();
}

// --- PersistentStream ---

PersistentStream::PersistentStream(log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                                   std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks,
                                   FrameHandler frameHandler, std::function<void()> onClose)
    : baseStream(std::move(log), std::move(conn), id, std::move(clock), tasks),
      onClose_(std::move(onClose)),
      frameHandler_(std::move(frameHandler)) {}

std::optional<PersistentStream::pendingAck> PersistentStream::addAck() {
  std::lock_guard lock(mu_);
  // Checked under the same lock that close holds while it empties the map, so no slot can be added
  // after that and left without a wake-up.
  if (closed_.IsSet()) return std::nullopt;
  pendingAck ack{nextAckID_, std::make_shared<platform::BoundedQueue<bool>>(1)};
  // Data frames carry 15 bits of ack ID.
  nextAckID_ = nextAckID_ >= 32767 ? 0 : nextAckID_ + 1;
  pendingAcks_[ack.id] = ack.slot;
  return ack;
}

// Drops a slot nobody waits for any more. After an ack or a close the entry is already gone and
// this does nothing, so callers can run it on every exit.
void PersistentStream::cancelAck(const pendingAck& ack) {
  std::lock_guard lock(mu_);
  auto it = pendingAcks_.find(ack.id);
  // IDs come round again after 32768 frames, so the ID alone could name a newer send. Comparing
  // the slot keeps that one's entry intact.
  if (it != pendingAcks_.end() && it->second == ack.slot) {
    pendingAcks_.erase(it);
    ack.slot->Close();
  }
}

std::optional<std::pair<DataFrame, PersistentStream::pendingAck>> PersistentStream::formDataFrame(
    const Bytes& payload) {
  auto ack = addAck();
  if (!ack) return std::nullopt;
  return std::pair{DataFrame(id_, payload, true, ack->id), *ack};
}

// Gives true for an ack and false when the stream closed; running out of time or a cancelled
// context comes back as an error.
platform::Result<bool> PersistentStream::waitAck(const pendingAck& ack, const platform::Context& ctx,
                                                 const Error& onExpiry) const {
  if (auto v = ack.slot->Pop(platform::WithTimeout(ctx, kWaitLimit, clock_))) return *v;
  return Fail(waitFailure(ctx, onExpiry));
}

Status PersistentStream::establish(const platform::Context& ctx, std::optional<Bytes> params,
                                   std::optional<Bytes> firstPayload) {
  EstablishStreamFrame est(id_, params ? std::move(*params) : Bytes());
  std::optional<std::pair<DataFrame, pendingAck>> first;
  if (firstPayload) {
    // The slot is registered before the write, because the ack can arrive while writeFrames is
    // still running.
    first = formDataFrame(*firstPayload);
    if (!first) return Fail(Error::Wrap(ErrStreamAlreadyClosed, "%w before establish"));
  }
  // Removes the slot on each way out. The guard is declared after first, so it is destroyed
  // earlier and its reference stays valid.
  struct cancelOnExit {
    PersistentStream* s;
    const std::optional<std::pair<DataFrame, pendingAck>>& f;
    ~cancelOnExit() {
      if (f) s->cancelAck(f->second);
    }
  } guard{this, first};

  std::vector<const Frame*> frames{&est};
  if (first) frames.push_back(&first->first);
  if (auto st = writeFrames(ctx, *conn_, frames); !st) return Fail(st.error());

  if (auto st = waitFor(established_, ctx, kWaitLimit, Error::Wrap(ErrAckTimedOut, "%w for establish frame")); !st) {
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

// Does not wait for the establish answer itself. Calls may overlap, since each one waits on its
// own slot.
Status PersistentStream::SendData(const platform::Context& ctx, const Bytes& payload) {
  auto formed = formDataFrame(payload);
  if (!formed) return Fail(ErrStreamAlreadyClosed);
  auto& [frame, ack] = *formed;
  struct cancelOnExit {
    PersistentStream* s;
    const pendingAck& a;
    ~cancelOnExit() { s->cancelAck(a); }
  } guard{this, ack};

  if (auto st = writeFrames(ctx, *conn_, {&frame}); !st) return Fail(st.error());
  auto acked = waitAck(ack, ctx, ErrAckTimedOut);
  if (!acked) return Fail(acked.error());
  if (!*acked) return Fail(ErrStreamClosedBeforeAck);
  return platform::Ok();
}

bool PersistentStream::receiveAck(uint16_t ackID) {
  std::lock_guard lock(mu_);
  auto it = pendingAcks_.find(ackID);
  if (it == pendingAcks_.end()) return false;
  ackSlot slot = std::move(it->second);
  // Taking the entry out makes a repeated ack for the same ID return false.
  pendingAcks_.erase(it);
  slot->TryPush(true);
  slot->Close();
  return true;
}

Status PersistentStream::receiveFrame(const platform::Context& ctx, const DataFrame& frame) {
  // The handler runs on the calling thread and before the ack, so a payload it rejects is never
  // acknowledged.
  if (auto st = frameHandler_(ctx, frame.Payload); !st) {
    log_.Error("Failed to handle frame", {log::Err(st.error())});
    return st;
  }
  if (frame.RequiresAck) {
    // Copied because the failure handler can run on the task after frame is gone.
    const uint16_t ackID = frame.AckID;
    writeInBackground(tasks_, "stream ack", ctx, conn_, {std::make_shared<AckFrame>(id_, ackID)},
                      [log = log_, ackID](const Error& err) {
                        log.Error("Failed to send ack", {log::Err(err), log::Int("frame_ack_id", ackID)});
                      });
  }
  return platform::Ok();
}

void PersistentStream::close(bool endOfData) {
  log_.Debug("Close called for persistent stream");
  {
    std::lock_guard lock(mu_);
    // The first call decides: after close(false), a later close(true) does not run onClose_.
    if (closed_.IsSet()) return;
    closed_.Set();
    for (auto& [ackID, slot] : pendingAcks_) {
      // The value false tells waitAck's caller that the stream closed, as opposed to acknowledged.
      slot->TryPush(false);
      slot->Close();
    }
    pendingAcks_.clear();
  }
  // Runs after mu_ is released, so onClose_ can call back into the stream without deadlock. A
  // stream closed before any answer fails its establish call instead and does not run onClose_.
  if (!established_.IsSet()) {
    setEstablishErr(ErrStreamClosedBeforeAck);
    established_.Set();
  } else if (endOfData && onClose_) {
    onClose_();
  }
}

}  // namespace parlox::dgw
