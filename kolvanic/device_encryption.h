// Per-device encryption of sent messages: the Signal ciphertext for one
// device (a new session from a pre-key bundle when given, else the stored
// one), its "enc" node of either format, and the "to" nodes of a fan-out to
// many devices, whose sessions are loaded and saved in one store call each
// and whose devices without a session get fetched bundles. Without a
// Zedadorad configuration a phone-number device whose LID is known is
// encrypted under the LID's session, moved there first. The encryption takes
// the device's store, the pre-key fetch and the identity steps it uses, not
// the client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/signal/prekeys.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace OXMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace OXMsgTransport

namespace kolvanic::internal {

class DeviceEncryption {
 public:
  // What the encryption reads of the client's options, at the time it reads them.
  struct Settings {
    bool AutoTrustIdentity = false;  // an untrusted identity is forgotten and the bundle processed again
    bool Zedadorad = false;          // a pre-key message of the other format needs no device identity
  };
  using SettingsSource = std::function<Settings()>;
  using Payload = OXMsgTransport::MessageTransport_Payload;
  using SKDM = OXMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
  using DSM = OXMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;
  // The steps that belong to the pre-keys and the receive side.
  struct Steps {
    // The bundles of the devices the answer had (none for a failed request).
    std::function<std::optional<std::map<types::JID, signal::Ref<session_pre_key_bundle>>>(
        const platform::Context&, const std::vector<types::JID>&)>
        FetchPreKeys;
    // Forgets a peer's untrusted identity and session and reports the change.
    std::function<platform::Status(const platform::Context&, const types::JID&)> ClearUntrustedIdentity;
    // Moves the sessions kept under a phone-number address to its LID.
    std::function<void(const platform::Context&, const types::JID& pn, const types::JID& lid)> MigrateSessions;
  };

  DeviceEncryption(std::shared_ptr<store::Device> device, SettingsSource settings, Steps steps,
                   util::log::LoggerPtr log)
      : device_(std::move(device)), settings_(std::move(settings)), steps_(std::move(steps)), log_(std::move(log)) {}

  // The Signal ciphertext of `plaintext` for one device and whether it is a
  // pre-key message: a new session from `bundle` when given, else the one
  // `existingSessions` (by address text) or the store knows.
  platform::Result<std::pair<std::string, bool>> SignalEncrypt(const platform::Context& ctx,
                                                               const types::JID& device,
                                                               session_pre_key_bundle* bundle,
                                                               std::string_view plaintext,
                                                               const std::map<std::string, bool>* existingSessions);

  // --- Zedadorad messages (version 3) ---
  // The "to" nodes of every device but the own one that could be encrypted
  // for; the sessions are loaded and saved in one store call each.
  platform::Result<std::vector<binary::Node>> ForDevicesV3(const platform::Context& ctx,
                                                           const std::vector<types::JID>& devices,
                                                           const std::string& id, const Payload* payload,
                                                           const types::JID& ownID, const SKDM* skdm, const DSM* dsm,
                                                           const binary::AttrMap& encAttrs);
  platform::Result<binary::Node> ForDeviceAndWrapV3(const platform::Context& ctx, const Payload* payload,
                                                    const SKDM* skdm, const DSM* dsm, session_pre_key_bundle* bundle,
                                                    const binary::AttrMap& encAttrs, const types::JID& device);
  // The "enc" node for one device: a new session from `bundle` when given,
  // else the stored one.
  platform::Result<binary::Node> ForDeviceV3(const platform::Context& ctx, const Payload* payload, const SKDM* skdm,
                                             const DSM* dsm, session_pre_key_bundle* bundle,
                                             const binary::AttrMap& encAttrs, const types::JID& device);

  // --- Messages of the other format (version 2) ---
  // The "to" nodes of every device but the own ones that could be encrypted
  // for (phone-number devices under their LID's session when one is known;
  // the account's other devices get `deviceSentCopy` when given), and
  // whether one is a pre-key message that needs the device identity.
  platform::Result<std::pair<std::vector<binary::Node>, bool>> ForDevices(const platform::Context& ctx,
                                                                          const std::vector<types::JID>& devices,
                                                                          const std::string& id,
                                                                          const std::string& plaintext,
                                                                          const std::string* deviceSentCopy,
                                                                          const binary::AttrMap& encAttrs);
  // One device's "enc" node inside a "to" node that names `wireJID`.
  platform::Result<std::pair<binary::Node, bool>> ForDeviceAndWrap(const platform::Context& ctx,
                                                                   const std::string& plaintext,
                                                                   const types::JID& wireJID,
                                                                   const types::JID& encryptionJID,
                                                                   session_pre_key_bundle* bundle,
                                                                   const binary::AttrMap& encAttrs,
                                                                   const std::map<std::string, bool>* existingSessions);
  // The "enc" node (version 2, padded plaintext) for one device.
  platform::Result<std::pair<binary::Node, bool>> ForDevice(const platform::Context& ctx,
                                                            const std::string& plaintext, const types::JID& device,
                                                            session_pre_key_bundle* bundle,
                                                            const binary::AttrMap& encAttrs,
                                                            const std::map<std::string, bool>* existingSessions);

 private:
  const std::shared_ptr<store::Device> device_;
  const SettingsSource settings_;
  const Steps steps_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
