// Who receives a status update: the account's status privacy lists as the
// server keeps them, the contacts the list in use selects, and the account
// itself, which always receives its own status. The lists take the device's
// store and the info-query function, not the client.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kolvanic/binary/node.h"
#include "kolvanic/request.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class StatusBroadcasts {
 public:
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;

  StatusBroadcasts(std::shared_ptr<store::Device> device, QueryFunc query)
      : device_(std::move(device)), query_(std::move(query)) {}

  // The account's status privacy lists, the one in use first; the default
  // "contacts" list when the server keeps none.
  platform::Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const platform::Context& ctx);
  // The contacts the list in use lets see a status: a whitelist as it is,
  // otherwise every named contact but those a blacklist lists.
  platform::Result<std::vector<types::JID>> Recipients(const platform::Context& ctx);
  // The status list's recipients and the account itself; other broadcast
  // lists are refused before anything is asked.
  platform::Result<std::vector<types::JID>> ListParticipants(const platform::Context& ctx, const types::JID& jid);

 private:
  const std::shared_ptr<store::Device> device_;
  const QueryFunc query_;
};

}  // namespace kolvanic::internal
