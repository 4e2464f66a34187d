/*
 * Picks the call notification's icon, trying the chat's picture first and the page's second, and
 * returns it as PNG bytes.
 */
#include "app/main/call_picture.h"

#include "app/system/png_thumbnail.h"

namespace app {

std::string CallerPicturePNG(const system::SharePictures& pictures, const std::optional<std::string>& imageURL,
                             const std::optional<model::Conversation>& chat) {
  if (chat) {
    if (auto png = pictures.picture(*chat)) return std::move(*png);
  }
  // Also reached with a chat whose own picture gave nothing.
  if (auto image = pictures.cachedImage(imageURL)) {
    if (auto png = system::pngThumbnail(image)) return std::move(*png);
  }
  return {};
}

}  // namespace app
