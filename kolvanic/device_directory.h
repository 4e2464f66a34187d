// The device lists of users as a client knows them: usync lookups, the
// "dvid:devices" queries of Zedadorad users, the cache of each user's devices
// and the notifications that patch or replace a cached list. The directory
// takes the info-query function, the privacy tokens a lookup may carry and
// the store of LID pairs, not the client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/devices.h"
#include "kolvanic/request.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic {
class ClientTestPeer;
}

namespace kolvanic::internal {

class DeviceDirectory {
 public:
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;
  // A new request ID (a usync's "sid").
  using RequestIDFunc = std::function<std::string()>;
  // The contact's valid stored privacy token, or none.
  using TokenFunc =
      std::function<platform::Result<std::optional<std::string>>(const platform::Context&, const types::JID&)>;
  // Saves the pair when one address is a LID and the other a phone number.
  using MappingFunc = std::function<void(const platform::Context&, const types::JID&, const types::JID&)>;

  DeviceDirectory(std::shared_ptr<store::Device> device, QueryFunc query, RequestIDFunc requestID, TokenFunc token,
                  MappingFunc storeMapping, util::log::LoggerPtr log)
      : device_(std::move(device)),
        query_(std::move(query)),
        requestID_(std::move(requestID)),
        token_(std::move(token)),
        storeMapping_(std::move(storeMapping)),
        log_(std::move(log)) {}

  // The devices of `users`: cached lists as they are, bots as themselves,
  // the rest asked for (Zedadorad users 15 a "dvid:devices" query, the
  // others in one usync query) and cached. The lock is held across the
  // queries, so concurrent lookups wait for each other.
  platform::Result<std::vector<types::JID>> GetUserDevices(const platform::Context& ctx,
                                                           const std::vector<types::JID>& users);
  // A usync query; gives the answer's "list". At most one extras record.
  platform::Result<binary::Node> Usync(const platform::Context& ctx, const std::vector<types::JID>& users,
                                       std::string_view mode, std::string_view contextName,
                                       std::vector<binary::Node> query, const std::vector<UsyncExtras>& extras = {});
  // Drops the cached devices of `user` (a send's answer named other devices).
  void Forget(const types::JID& user);

  // "dvid:devices": replaces the sender's cached device list.
  void HandleDVDeviceNotification(const binary::Node& node);
  // "devices": patches the sender's cached list, kept only while the server's hash matches.
  void HandleDeviceNotification(const platform::Context& ctx, const binary::Node& node);
  // The own device list of an account-sync notification, cached under both own addresses.
  void HandleOwnDevicesNotification(const types::JID& from, const binary::Node& item);

 private:
  friend class kolvanic::ClientTestPeer;

  // The Zedadorad users' devices, 15 users a query; caches each answer (requires mu_).
  platform::Result<std::vector<types::JID>> getDVIDDevices(const platform::Context& ctx,
                                                           const std::vector<types::JID>& users);
  // One "dvid:devices" query; gives the answer's "users".
  platform::Result<binary::Node> getDVIDDevicesInternal(const platform::Context& ctx,
                                                        const std::vector<types::JID>& users);

  const std::shared_ptr<store::Device> device_;
  const QueryFunc query_;
  const RequestIDFunc requestID_;
  const TokenFunc token_;
  const MappingFunc storeMapping_;
  const util::log::LoggerPtr log_;
  // Held across a whole lookup with its queries, and across a notification's
  // change (with the LID pair it stores).
  std::mutex mu_;
  std::map<types::JID, deviceCache> cache_;  // guarded by mu_
};

}  // namespace kolvanic::internal
