// The icon of the incoming-call notification, from the image cache's memory
// tier only: nothing is loaded while a call rings, so a picture that is not in
// memory leaves the notification without an icon.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/model/chat.h"
#include "app/system/share_pictures.h"

namespace app {

// The caller's picture as PNG bytes: with a chat, the chat's picture (a group
// without one gets the members' composite, the account left out), else the
// page's picture; empty when nothing needed is in memory.
std::string CallerPicturePNG(const system::SharePictures& pictures, const std::optional<std::string>& imageURL,
                             const std::optional<model::Conversation>& chat);

}  // namespace app
