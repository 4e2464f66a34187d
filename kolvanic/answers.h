// Answers to received nodes: the ack, sent at once or after the event
// handlers, the delivery receipt of a decrypted message (whose kind follows
// the own availability), and the batching of both while a handler-queue
// worker handles a run of nodes. internal::Answers takes the ack mode of the
// moment, the client's task starter, the current socket, the node sender and
// the client's background context, not the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kolvanic/binary/node.h"
#include "kolvanic/socket/noise_socket.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
}

namespace kolvanic::internal {

class Answers {
 public:
  // Whether acks wait for the handlers (SynchronousAck), as the options say now.
  using SynchronousFunc = std::function<bool()>;
  // Starts work on a task of the client's.
  using GoFunc = std::function<void(std::string, std::function<void()>)>;
  // The socket of the current connection, or none.
  using SocketFunc = std::function<std::shared_ptr<socket::NoiseSocket>()>;
  // Encodes and sends a node; gives the bytes also when sending failed.
  using SendFunc = std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)>;
  // The step an ack becomes, called with whether a handler failed.
  using AckStep = std::function<void(const bool* handlerFailed)>;

  // `background` is the client's context of background work, which outlives this.
  Answers(SynchronousFunc synchronous, GoFunc go, SocketFunc socket, SendFunc send,
          const platform::Context& background, util::log::LoggerPtr log, util::log::LoggerPtr sendLog)
      : synchronous_(std::move(synchronous)),
        go_(std::move(go)),
        socket_(std::move(socket)),
        send_(std::move(send)),
        background_(background),
        log_(std::move(log)),
        sendLog_(std::move(sendLog)) {}

  // The ack of `node`: with SynchronousAck the returned step sends it after
  // the handlers, unless one failed or the context ended; without it the
  // ack goes out now on a task of its own and the step does nothing.
  AckStep Deferred(const platform::Context& ctx, const binary::Node& node);
  // Runs `fn` now with SynchronousAck, else on a task of its own.
  void BackgroundIfAsync(std::function<void()> fn);
  // Sends the ack of `node`; errorCode 0 sends none. A failure is logged.
  void SendAck(const platform::Context& ctx, const binary::Node& node, int errorCode);
  // Sends the delivery receipt of a decrypted message. A failure is logged.
  void SendMessageReceipt(const platform::Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // From Keep(true) this thread's acks and receipts are kept; from
  // Keep(false) on they are sent at once, the kept ones first, in order.
  void Keep(bool keep);
  // The own availability was sent: delivery receipts of other users'
  // messages are "inactive" until the client is available.
  void SetAvailable(bool available);

 private:
  friend class kolvanic::ClientTestPeer;

  // Sends an ack or receipt, or keeps it while this thread keeps answers;
  // a failure is logged with `what`.
  void sendAnswer(const platform::Context& ctx, const binary::Node& answer, std::string what);

  const SynchronousFunc synchronous_;
  const GoFunc go_;
  const SocketFunc socket_;
  const SendFunc send_;
  const platform::Context& background_;
  const util::log::LoggerPtr log_;
  const util::log::LoggerPtr sendLog_;
  // 1 while this client has told the server it is available.
  std::atomic<uint32_t> activeReceipts_{0};
};

}  // namespace kolvanic::internal
