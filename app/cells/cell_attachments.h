// What a message cell shows besides its text, as plain values: the message's
// link preview source (and whether it is a map), the attachments left for
// the stack once the preview has taken its link (and, for a map, its place),
// how those attachments group into views (one photo stack for two or more
// pictures and videos, placed at the first of them; cards for places and
// calls that carry their records; nothing for polls; tiles otherwise), and
// whether the bubble gives way to the link card. Pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cells/link_preview_rules.h"
#include "app/model/attachment.h"
#include "app/model/message.h"

namespace app::cells {

struct CellPreview {
  std::optional<LinkSource> source;
  bool isMap = false;  // the source's URL is a map link (never for a card without URL)
  bool operator==(const CellPreview&) const = default;
};
// None for an unsent message.
CellPreview cellPreview(const model::ChatMessage& message, const LinkRules& rules);

// The message's attachments in order, without links when there is a preview
// and without places when the preview is a map; none for an unsent message.
std::vector<model::Attachment> shownAttachments(const model::ChatMessage& message, const CellPreview& preview);

struct StackItem {
  enum class Kind { photoStack, location, call, tile };
  Kind kind = Kind::tile;
  std::vector<model::Attachment> attachments;  // the group of a photo stack, else the one attachment
  bool operator==(const StackItem&) const = default;
};
std::vector<StackItem> stackItems(const std::vector<model::Attachment>& shown);

// The text bubble is hidden when it is empty or holds nothing but the previewed link.
bool bubbleGivesWayToCard(const std::string& text, const CellPreview& preview);

// The link card's width: min(maxWidth, 300).
double linkCardWidth(double maxWidth);

}  // namespace app::cells
