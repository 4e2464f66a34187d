// Pre-keys: keeping enough one-time pre-keys uploaded to the server, asking
// how many it still holds, fetching other devices' pre-key bundles, and the
// pre-key nodes of those exchanges. Every request is an info query in the
// namespace "encrypt" to the server address, sent through the client's
// request exchange (handed in as a function, so that this package does not
// depend on the client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/store/device.h"
#include "kolvanic/util/keys/keys.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/signal/library.h"

namespace kolvanic::signal {

using platform::Context;
using platform::Result;
// The Signal library's context and owners of its objects.
using platform::signal::Adopt;
using platform::signal::GlobalContext;
using platform::signal::Ref;
using types::JID;

// A count of uploaded keys below this, on the server or in the store, asks for an upload.
inline constexpr int64_t preKeyMinimum = 5;
// Keys of an ordinary upload; a server count at or above it cancels a repeated upload.
inline constexpr uint32_t preKeyBatch = 50;
// Keys of a device's first upload.
inline constexpr uint32_t preKeyFirstBatch = 812;
// After a successful upload, a new one first asks the server's count for this long.
inline constexpr auto preKeyRecheckWindow = std::chrono::minutes(10);

// One info query: the client sends it and gives its answer, or the failure
// (an error answer included).
struct PreKeyQuery {
  std::string Namespace;  // "encrypt"
  std::string Type;       // "get" or "set"
  JID To;                 // the server address
  binary::NodeContent Content;
};
using SendIQFunc = std::function<Result<binary::Node>(const Context&, const PreKeyQuery&)>;

// One device's part of a fetch answer.
struct preKeyResp {
  Ref<session_pre_key_bundle> bundle;
  std::optional<platform::Error> err;
};

class PreKeys {
 public:
  PreKeys(std::shared_ptr<store::Device> device, SendIQFunc sendIQ, util::log::LoggerPtr log,
          std::shared_ptr<platform::Clock> clock = platform::Clock::Real());

  // How many of this device's one-time pre-keys the server still holds.
  Result<int64_t> getServerPreKeyCount(const Context& ctx);
  // Makes or takes keys and uploads them; failures only reach the log.
  void uploadPreKeys(const Context& ctx, bool initialUpload);
  // The check after a connect success: uploads when the store or the server
  // holds fewer than preKeyMinimum uploaded keys (the first upload when both
  // hold none) and logs the server's count afterwards.
  void checkPreKeysAfterConnect(const Context& ctx);
  // One request for all devices; devices the answer does not mention have no entry.
  Result<std::map<JID, preKeyResp>> fetchPreKeys(const Context& ctx, const std::vector<JID>& devices);
  // The same with failures logged: only devices with a bundle (absent for a
  // device the answer did not mention); none at all for an empty list or a
  // failed request.
  std::optional<std::map<JID, Ref<session_pre_key_bundle>>> fetchPreKeysNoError(const Context& ctx,
                                                                                 const std::vector<JID>& devices);

 private:
  Result<binary::Node> send(const Context& ctx, std::string type, binary::NodeContent content);

  // Constant after construction.
  const std::shared_ptr<store::Device> device_;
  const SendIQFunc sendIQ_;
  const util::log::LoggerPtr log_;
  const std::shared_ptr<platform::Clock> clock_;

  // Held for the whole of an upload.
  std::mutex uploadPreKeysLock_;
  // The time of the last fully successful upload; guarded by uploadPreKeysLock_.
  std::chrono::system_clock::time_point lastPreKeyUpload_{};
};

binary::Node preKeyToNode(const util::keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<std::shared_ptr<util::keys::PreKey>>& keys);
Result<Ref<session_pre_key_bundle>> nodeToPreKeyBundle(uint32_t deviceID, const binary::Node& node);
// A pre-key with its ID, public key and (for "skey") signature; no private key.
Result<util::keys::PreKey> nodeToPreKey(const binary::Node& node);

}  // namespace kolvanic::signal
