/*
 * Shows that a replacement leaves earlier readers alone: the held pointer still reads "contacts"
 * after the cache has moved on to "none".
 */
#include "kolvanic/internal/privacy_settings_cache.h"

#include <gtest/gtest.h>

namespace kolvanic::internal {
namespace {

TEST(PrivacySettingsCacheTest, AReaderKeepsTheSettingsItGotAcrossAReplacement) {
  PrivacySettingsCache cache;
  EXPECT_EQ(cache.Get(), nullptr);
  auto first = std::make_shared<types::PrivacySettings>();
  first->LastSeen = "contacts";
  cache.Set(first);
  auto held = cache.Get();
  // Changes a copy, as a writer must: editing the shared object would alter what the holder reads.
  auto second = std::make_shared<types::PrivacySettings>(*held);
  second->LastSeen = "none";
  cache.Set(second);
  EXPECT_EQ(held->LastSeen, "contacts");
  EXPECT_EQ(cache.Get()->LastSeen, "none");
}

}  // namespace
}  // namespace kolvanic::internal
