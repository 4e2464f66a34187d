// The account's privacy settings as the client last learnt them. They are
// replaced whole, never changed in place, so a reader keeps the copy it got.
#pragma once

#include <memory>
#include <mutex>

#include "kolvanic/types/message.h"

namespace kolvanic::internal {

class PrivacySettingsCache {
 public:
  // None until the first Set.
  std::shared_ptr<const types::PrivacySettings> Get() const;
  void Set(std::shared_ptr<const types::PrivacySettings> settings);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const types::PrivacySettings> settings_;  // guarded by mu_
};

}  // namespace kolvanic::internal
