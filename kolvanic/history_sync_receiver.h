// The receiving side of history sync: the queue of notifications from the
// account's own devices and the loop that takes them one at a time, the
// download (or inline payload) of each blob, its delivery as a HistorySync
// event and the deletion of the server's copy, and the steps that keep what a
// blob teaches the transport itself (NCT salt, LID pairs, push names, message
// secrets, privacy tokens, the LID migration time and the companion meta
// nonce). internal::HistorySyncReceiver takes the device's store, the media
// transfers, the settings of the moment and the dispatch and task steps it
// uses, not the client; it owns the lock of the device record's fields its
// storing steps change while others read them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kolvanic/events/events.h"
#include "kolvanic/history_sync.h"
#include "kolvanic/media_transfer.h"
#include "kolvanic/store/device.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/sync.h"

namespace OXHistorySync {
class Conversation;
class GlobalSettings;
class PhoneNumberToLIDMapping;
class Pushname;
}  // namespace OXHistorySync
namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}
namespace kolvanic {
class ClientTestPeer;
}

namespace kolvanic::internal {

class HistorySyncReceiver {
 public:
  // What the receiver reads of the client's options, at the time it reads them.
  struct Settings {
    size_t MaxHistorySyncBytes = 0;
    std::shared_ptr<platform::Clock> Clock;
  };
  using SettingsSource = std::function<Settings()>;
  struct Steps {
    // Hands an event to the event handlers; true when one failed.
    std::function<bool(const events::Event&)> Dispatch;
    // Starts work on a task of the client's.
    std::function<void(std::string, std::function<void()>)> Go;
  };

  // `background` is the client's context of background work, which outlives this.
  HistorySyncReceiver(std::shared_ptr<store::Device> device, MediaTransfer& media, SettingsSource settings, Steps steps,
                      const platform::Context& background, util::log::LoggerPtr log)
      : device_(std::move(device)),
        media_(media),
        settings_(std::move(settings)),
        steps_(std::move(steps)),
        background_(background),
        log_(std::move(log)) {}

  // Queues the notification of message `messageID`, waiting while the queue
  // is full, and starts the loop when none runs; a failed wait drops it (logged).
  void Enqueue(const platform::Context& ctx, HistorySyncNotificationPtr notification, const std::string& messageID);
  // The blob of a notification (inline or downloaded), inflated and parsed;
  // what it teaches the transport is stored before returning when
  // `synchronousStorage`, else on a task of its own.
  platform::Result<std::shared_ptr<const OXHistorySync::HistorySync>> Download(
      const platform::Context& ctx, const OXE2E::HistorySyncNotification& notification, bool synchronousStorage);
  // The storing steps of one blob; each reports only through the log.
  void Store(const platform::Context& ctx, const OXHistorySync::HistorySync& blob);

  // The companion meta nonce of the device record.
  std::string CompanionMetaNonce();
  // Holds the device record's LID migration time and companion meta nonce
  // for another writer of them.
  std::unique_lock<std::mutex> LockDeviceRecord() { return std::unique_lock(deviceRecordMu_); }

 private:
  friend class kolvanic::ClientTestPeer;

  // Takes the queued notifications, one at a time, until none came for a
  // minute; then ends, or starts anew when one came meanwhile.
  void loop();
  // One notification: the blob downloaded, delivered, and deleted from the server.
  void handle(const HistorySyncNotificationPtr& notification);
  // The end of a loop: clears handlerStarted_, and starts a new loop when
  // notifications are queued and no other loop took over.
  void finishLoop();
  void storeMessageSecrets(const platform::Context& ctx,
                           const google::protobuf::RepeatedPtrField<OXHistorySync::Conversation>& conversations);
  void storePNLIDMappings(const platform::Context& ctx,
                          const google::protobuf::RepeatedPtrField<OXHistorySync::PhoneNumberToLIDMapping>& mappings);
  void storeGlobalSettings(const platform::Context& ctx, const OXHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const platform::Context& ctx, const std::string& nonce);
  // Stores the push names in the contact store; no events.
  void storePushNames(const platform::Context& ctx,
                      const google::protobuf::RepeatedPtrField<OXHistorySync::Pushname>& names);

  const std::shared_ptr<store::Device> device_;
  MediaTransfer& media_;
  const SettingsSource settings_;
  const Steps steps_;
  const platform::Context& background_;
  const util::log::LoggerPtr log_;
  // Guards the device record's LID migration time and companion meta nonce,
  // which storing steps on tasks of their own change while others read them.
  std::mutex deviceRecordMu_;
  // Notifications waiting for their download; a full queue holds up the
  // message task that adds one.
  platform::BoundedQueue<HistorySyncNotificationPtr> notifications_{HistorySyncQueueSize};
  // Set while a task takes from notifications_.
  std::atomic<bool> handlerStarted_{false};
};

}  // namespace kolvanic::internal
