// Retry receipts for messages this device could not decrypt, and the
// requests to the account's phone for them: the sender's device is asked to
// encrypt the message again, with fresh key material from the second attempt
// on, at most four times per message. Outside Zedadorad mode the first
// attempt also asks the account's phone for the message, at once or after a
// delay that a decryption or a disconnect cancels. internal::RetryRequests
// takes the device's store, the options of the moment and the send, phone
// request and task steps it uses, not the client.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "kolvanic/binary/node.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
}

namespace kolvanic::internal {

class RetryRequests {
 public:
  // What the requests read of the client's options, at the time they read them.
  struct Settings {
    bool Zedadorad = false;
    bool SynchronousAck = false;
    bool AutomaticMessageRerequestFromPhone = false;
    std::shared_ptr<platform::Clock> Clock;
  };
  using SettingsSource = std::function<Settings()>;
  struct Steps {
    // Encodes and sends a node; gives the bytes also when sending failed.
    std::function<platform::Result<std::string>(const platform::Context&, const binary::Node&)> Send;
    // Asks the own devices to send again message `info` that could not be read.
    std::function<std::optional<platform::Error>(const platform::Context&, const types::MessageInfo& info)>
        AskOwnDevices;
    // Starts work on a task of the client's.
    std::function<void(std::string, std::function<void()>)> Go;
  };

  // `background` is the client's context of background work, which outlives this.
  RetryRequests(std::shared_ptr<store::Device> device, SettingsSource settings, Steps steps,
                const platform::Context& background, util::log::LoggerPtr log)
      : device_(std::move(device)),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        background_(background),
        log_(std::move(log)) {}

  // Asks the sender's device to encrypt the undecryptable message `node`
  // again: attempts counted per message ID, keys from the second one on (or
  // when forced), none after the fourth. Failures are logged.
  void SendRetryReceipt(const platform::Context& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool force);
  // Asks the account's phone for a message now, or after a delay that a
  // decryption or a disconnect cancels. Never in Zedadorad mode.
  void ImmediateRequestFromPhone(const platform::Context& ctx, const types::MessageInfo& info);
  void DelayedRequestFromPhone(const types::MessageInfo& info);
  void CancelDelayedRequestFromPhone(const std::string& messageID);
  void ClearDelayedRequests();

 private:
  // One more attempt for message `id`; a first count continues from the
  // number the message itself carried.
  int64_t CountMessageRetry(const std::string& id, int64_t carried);

  friend class kolvanic::ClientTestPeer;

  const std::shared_ptr<store::Device> device_;
  const SettingsSource settings_;
  const Steps steps_;
  const platform::Context& background_;
  const util::log::LoggerPtr log_;
  // Retry receipts sent per message ID; the oldest IDs are forgotten first.
  std::mutex messageRetriesMu_;
  std::map<std::string, int64_t> messageRetries_;  // guarded by messageRetriesMu_
  std::deque<std::string> messageRetriesOrder_;    // guarded by messageRetriesMu_; oldest first
  // The delayed requests to the phone waiting, by message ID: each one's
  // context, whose cancellation ends its wait.
  std::shared_mutex pendingPhoneRerequestsMu_;
  std::map<std::string, platform::Context> pendingPhoneRerequests_;  // guarded by pendingPhoneRerequestsMu_
};

}  // namespace kolvanic::internal
