// The full lookup of users: verified business name, status text, picture
// ID, devices and LID, with the LID pairs and business names it learns.
// internal::UserLookups takes the device's store, the device directory (whose
// usync it asks) and the sender names, not the client.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kolvanic/device_directory.h"
#include "kolvanic/sender_names.h"
#include "kolvanic/store/device.h"
#include "kolvanic/types/jid.h"
#include "kolvanic/types/message.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace kolvanic::internal {

class UserLookups {
 public:
  UserLookups(std::shared_ptr<store::Device> device, DeviceDirectory& devices, SenderNames& names,
              util::log::LoggerPtr log)
      : device_(std::move(device)), devices_(devices), names_(names), log_(std::move(log)) {}

  // Asks for the users' details (with their privacy tokens); stores the LID
  // pairs learnt and each verified name as the user's business name.
  platform::Result<std::map<types::JID, types::UserInfo>> GetUserInfo(const platform::Context& ctx,
                                                                    const std::vector<types::JID>& users);

 private:
  const std::shared_ptr<store::Device> device_;
  DeviceDirectory& devices_;
  SenderNames& names_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
