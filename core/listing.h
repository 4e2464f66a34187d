// The item behind a Marketplace chat: the chat's in-thread banner asked for
// with a task of the core's own, its call-to-action rows decoded with a
// table of their own, and the item ID taken from the buttons' links.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parlox/socket/task.h"
#include "platform/base/error.h"

namespace core {

// One call-to-action row of a banner.
struct lsUpsertCTA {
  int64_t CTAID = 0;
  std::string Type;
  int64_t ThreadKey = 0;
  std::string Title;
  std::string NativeURL;
  std::string WebURL;
};

// Asks for the banners of one chat.
struct fetchBannersTask : parlox::socket::Task {
  int64_t ThreadKey = 0;
  parlox::socket::TaskCreation Create() override;
  std::string GetLabel() const override;
};

// Runs a reply's step-program document into banner rows; the document's
// reading error is returned unchanged.
platform::Result<std::vector<std::shared_ptr<lsUpsertCTA>>> decodeBanners(std::string_view payload);

// The item ID of the first row of `threadKey` whose web link, or else native
// link, names an item; empty when no row does. Always decimal digits.
std::string listingItemID(const std::vector<std::shared_ptr<lsUpsertCTA>>& rows, int64_t threadKey);

// The item ID a link names, by the Marketplace item pattern; empty when none.
std::string itemIDInLink(std::string_view link);

}  // namespace core
