/*
 * Gives an attachment kind its display name by using the kind's value as a table index.
 */
#include "app/model/attachment.h"

namespace app::model {

std::string_view Label(Attachment::Kind kind) {
  // Must follow the order of Attachment::Kind, because the lookup has no range check.
  static constexpr std::array<std::string_view, 10> labels{"Photo", "GIF",  "Video", "Voice Message", "Sticker",
                                                           "File",  "Link", "Call",  "Poll",          "Location"};
  return labels[static_cast<size_t>(kind)];
}

}  // namespace app::model
