// Test access to a protocol client's internals: the one test friend of Client.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "parlox/client.h"
#include "parlox/sync.h"
#include "parlox/dgw/bytes.h"
#include "platform/base/context.h"

namespace parlox {

// The tests' way to the client's internals.
class ClientTestPeer {
 public:
  static platform::Result<std::shared_ptr<table::KSTable>> SetupConfigs(Client& c,
                                                                        std::shared_ptr<table::KSTable> table) {
    return c.setupConfigs(platform::Background(), std::move(table));
  }
  // True once no connection loop runs, waiting at most `timeout`.
  static bool WaitConnectionLoopStopped(const Client& c, std::chrono::nanoseconds timeout) {
    return c.connectionLoopStopped_.WaitFor(timeout);
  }
  static platform::Result<EncodedRequest> EncodeKSRequest(Client& c, std::string_view payload, int type) {
    return c.EncodeKSRequest(payload, type);
  }
  static SyncWaiter AddSyncWaiter(Client& c, int64_t requestID) { return c.AddSyncWaiter(requestID); }
  static platform::Status HandleFrame(Client& c, const platform::Context& ctx, const dgw::Bytes& payload) {
    return c.handleFrame(ctx, payload);
  }
};

}  // namespace parlox
