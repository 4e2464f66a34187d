// Logical streams on a gateway connection: one-off request streams and
// persistent streams, and the operations through which the read loop feeds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parlox/dgw/errors.h"
#include "parlox/dgw/frames.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"
#include "platform/base/tasks.h"
#include "platform/log/log.h"

namespace parlox::dgw {

// Handles a payload pushed on a persistent stream; an error ends the connection.
using FrameHandler = std::function<platform::Status(const platform::Context& ctx, const Bytes& payload)>;

// Writes `frames`, one message each, on a task of `tasks`, so that the read
// loop and the dispatcher never wait for a write. `onError` (may be null)
// sees each failure, also a task that could not be started.
void writeInBackground(platform::TaskGroup& tasks, std::string name, const platform::Context& ctx,
                       std::shared_ptr<const connection> conn, std::vector<std::shared_ptr<Frame>> frames,
                       std::function<void(const platform::Error&)> onError);

// What the read loop calls on a stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // The stream ended: by the gateway (endOfData true) or with the connection.
  virtual void close(bool endOfData) = 0;
  // True when the ack matched something the stream waited for.
  virtual bool receiveAck(uint16_t ackID) = 0;
  virtual void receiveEstablish(const EstablishStreamFrame& frame) = 0;
  virtual platform::Status receiveFrame(const platform::Context& ctx, const DataFrame& frame) = 0;
};

// What both kinds share: the establish answer.
class baseStream : public Stream {
 public:
  // `tasks` runs the stream's background writes and must outlive the stream's use.
  baseStream(platform::log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
             std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks);
  void receiveEstablish(const EstablishStreamFrame& frame) override;
  StreamID ID() const { return id_; }

 protected:
  std::optional<platform::Error> getEstablishErr() const;
  void setEstablishErr(platform::Error err);
  // Waits for `ev` at most `limit`: Ok, `onExpiry`, or the context's error.
  platform::Status waitFor(const platform::Event& ev, const platform::Context& ctx, platform::Clock::Duration limit,
                           const platform::Error& onExpiry) const;

  // Constant after construction.
  platform::log::Logger log_;
  std::shared_ptr<const connection> conn_;
  StreamID id_;
  std::shared_ptr<platform::Clock> clock_;
  platform::TaskGroup& tasks_;

  platform::Event established_;

 private:
  mutable std::mutex errMu_;
  std::optional<platform::Error> establishErr_;  // guarded by errMu_
};

// Carries one request and at most one answer.
class OneOffStream : public baseStream {
 public:
  OneOffStream(platform::log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
               std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks, bool noAck, bool noData);

  // Sends the request and waits for the establish answer, its ack and the
  // response. Gives the response payload (empty when none is awaited).
  platform::Result<Bytes> Do(const platform::Context& ctx, std::optional<Bytes> params, const Bytes& payload);

  void close(bool endOfData) override;
  bool receiveAck(uint16_t ackID) override;
  platform::Status receiveFrame(const platform::Context& ctx, const DataFrame& frame) override;

 private:
  const bool noAck_;
  const bool noData_;
  platform::Event acked_;
  platform::Event received_;
  std::atomic<bool> closed_{false};
  std::mutex dataMu_;
  std::optional<Bytes> data_;  // guarded by dataMu_
};

// Stays open: further payloads with SendData, pushed data to the frame handler.
class PersistentStream : public baseStream {
 public:
  PersistentStream(platform::log::Logger log, std::shared_ptr<const connection> conn, StreamID id,
                   std::shared_ptr<platform::Clock> clock, platform::TaskGroup& tasks, FrameHandler frameHandler,
                   std::function<void()> onClose);

  // Sends the establish frame (with the first payload in the same message, when
  // given) and waits for the answer and the payload's ack.
  platform::Status establish(const platform::Context& ctx, std::optional<Bytes> params,
                             std::optional<Bytes> firstPayload);
  // Sends a payload and waits for the gateway's ack.
  platform::Status SendData(const platform::Context& ctx, const Bytes& payload);

  void close(bool endOfData) override;
  bool receiveAck(uint16_t ackID) override;
  platform::Status receiveFrame(const platform::Context& ctx, const DataFrame& frame) override;

 private:
  using ackSlot = std::shared_ptr<platform::BoundedQueue<bool>>;
  struct pendingAck {
    uint16_t id;
    ackSlot slot;
  };
  // A data frame with a fresh ack ID and its slot; none once the stream is closed.
  std::optional<std::pair<DataFrame, pendingAck>> formDataFrame(const Bytes& payload);
  std::optional<pendingAck> addAck();
  void cancelAck(const pendingAck& ack);
  // Waits for the slot's value at most 5 s on the stream's clock.
  platform::Result<bool> waitAck(const pendingAck& ack, const platform::Context& ctx,
                                 const platform::Error& onExpiry) const;

  // Constant after construction.
  std::function<void()> onClose_;
  FrameHandler frameHandler_;

  std::mutex mu_;
  platform::Event closed_;
  uint16_t nextAckID_ = 0;                   // guarded by mu_
  std::map<uint16_t, ackSlot> pendingAcks_;  // guarded by mu_
};

}  // namespace parlox::dgw
