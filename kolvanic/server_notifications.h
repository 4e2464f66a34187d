// The server's notifications about the account and its contacts, and call
// stanzas: picture and about changes, the account's own sync items (devices,
// picture, privacy settings, block list), privacy tokens that contacts issue
// to this account, channel updates (as nodes and as JSON), the app-state
// collections the server reports changed, and one call event per call
// stanza. internal::ServerNotifications takes the device's store, the answers
// (for a call's ack), the account's privacy settings, the device directory,
// the storage address of a contact's token, the app-state fetch and the event
// dispatch, not the client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kolvanic/answers.h"
#include "kolvanic/binary/node.h"
#include "kolvanic/device_directory.h"
#include "kolvanic/events/events.h"
#include "kolvanic/privacy_settings.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class ServerNotifications {
 public:
  // The address a contact's privacy token is stored under.
  using StorageLIDFunc = std::function<types::JID(const platform::Context&, const types::JID&)>;
  // Fetches an app-state collection (not a full sync, also when synced before).
  using FetchAppStateFunc = std::function<platform::Status(const platform::Context&, const std::string& name)>;
  // Hands an event to the client's handlers; true when one failed.
  using DispatchFunc = std::function<bool(const events::Event&)>;

  ServerNotifications(std::shared_ptr<store::Device> device, Answers& answers, AccountPrivacy& privacy,
                      DeviceDirectory& devices, StorageLIDFunc storageLID, FetchAppStateFunc fetchAppState,
                      DispatchFunc dispatch, util::log::LoggerPtr log)
      : device_(std::move(device)),
        answers_(answers),
        privacy_(privacy),
        devices_(devices),
        storageLID_(std::move(storageLID)),
        fetchAppState_(std::move(fetchAppState)),
        dispatch_(std::move(dispatch)),
        log_(std::move(log)) {}

  // Notifications by type: "picture", "account_sync", "privacy_token",
  // "status", "newsletter", "mex" and "server_sync" (the app-state
  // collections that changed).
  void HandlePicture(const binary::Node& node);
  void HandleAccountSync(const platform::Context& ctx, const binary::Node& node);
  // Stores the trusted-contact tokens a contact issued to this account.
  void HandlePrivacyToken(const platform::Context& ctx, const binary::Node& node);
  void HandleStatus(const binary::Node& node);
  void HandleNewsletter(const binary::Node& node);
  std::vector<types::NewsletterMessage> ParseNewsletterMessages(const binary::Node& node);
  // JSON updates: channel join, leave and mute changes, the reach-out time lock.
  void HandleMex(const binary::Node& node);
  void HandleAppState(const platform::Context& ctx, const binary::Node& node);
  // Node handler "call": one call event per stanza, always acknowledged.
  void HandleCall(const platform::Context& ctx, const binary::Node& node);

 private:
  void handleBlocklist(const binary::Node& item);

  const std::shared_ptr<store::Device> device_;
  Answers& answers_;
  AccountPrivacy& privacy_;
  DeviceDirectory& devices_;
  const StorageLIDFunc storageLID_;
  const FetchAppStateFunc fetchAppState_;
  const DispatchFunc dispatch_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
