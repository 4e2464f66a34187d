/*
 * Hands out and replaces one shared pointer under a lock, which covers the pointer and not the
 * reading of the settings behind it.
 */
#include "kolvanic/internal/privacy_settings_cache.h"

#include <utility>

namespace kolvanic::internal {

std::shared_ptr<const types::PrivacySettings> PrivacySettingsCache::Get() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void PrivacySettingsCache::Set(std::shared_ptr<const types::PrivacySettings> settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

}  // namespace kolvanic::internal
