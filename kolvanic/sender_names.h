// Sender names: the push names and verified business names that incoming
// messages and user lookups carry are kept in the contact store under the
// sender's address and its alternate (LID or phone number), and a change is
// announced as an event. internal::SenderNames takes the device's store and
// the event dispatch, not the client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kolvanic/events/events.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"

namespace kolvanic::internal {

class SenderNames {
 public:
  // Hands an event to the client's handlers; true when one failed.
  using DispatchFunc = std::function<bool(const events::Event&)>;

  SenderNames(std::shared_ptr<store::Device> device, DispatchFunc dispatch, util::log::LoggerPtr log)
      : device_(std::move(device)), dispatch_(std::move(dispatch)), log_(std::move(log)) {}

  // Store a contact's push name (business name) under its address and its
  // alternate one, and announce a change.
  void UpdatePushName(const platform::Context& ctx, const types::JID& user, const types::JID& alt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void UpdateBusinessName(const platform::Context& ctx, const types::JID& user, const types::JID& alt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);

 private:
  const std::shared_ptr<store::Device> device_;
  const DispatchFunc dispatch_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
