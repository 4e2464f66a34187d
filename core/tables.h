// Fixed tables of the core, shared by several features.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace core {

// Marketplace listing IDs in links of a chat.
inline constexpr std::string_view kMarketplaceItemPattern =
    R"(marketplace/item/(\d+)|similar_items/(\d+)|productItemID=(\d+)|marketplace_product_details\?id=(\d+))";

// File extensions of downloaded media by MIME type.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMimeExtensions = {{
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"video/mp4", ".mp4"},
    {"video/quicktime", ".mov"},
    {"audio/mpeg", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/aac", ".aac"},
    {"audio/ogg", ".ogg"},
    {"application/pdf", ".pdf"},
}};

// The service's thumbs-up stickers.
inline constexpr std::array<int64_t, 3> kThumbsUpStickers = {369239263222822, 369239343222814, 369239383222810};

// Parent thread keys of the message-request lists.
inline constexpr std::array<int64_t, 2> kMayKnowParentKeys = {-12, -28};
inline constexpr std::array<int64_t, 1> kSpamParentKeys = {-2};

// A chat bubble colour.
inline constexpr std::string_view kColorPattern = "^#[0-9a-f]{6}$";
// The avatar key inside a chat row's picture address.
inline constexpr std::string_view kAvatarKeyPattern = R"((\d+_\d+_\d+)_n\.)";
// The age texts of chat rows: a number and its unit; a spelled-out one becomes "1".
inline constexpr std::string_view kAgePattern = R"((\d+)\s*([^\d\s.]+))";
inline constexpr std::string_view kAgeOnePattern = R"(\b(an?|one|egy)\b)";

}  // namespace core
