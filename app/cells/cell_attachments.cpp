/*
 * Works out from a message the plain values its cell is built from. cellPreview picks the link
 * source, shownAttachments drops what that preview already covers, and stackItems groups the
 * remainder into views. The filter and the bubble rule both need the CellPreview made from the
 * same message, or a link could appear twice or vanish. Nothing is kept between calls.
 */
#include "app/cells/cell_attachments.h"

#include <algorithm>

#include "app/cells/attachment_rules.h"

namespace app::cells {

using Kind = model::Attachment::Kind;

CellPreview cellPreview(const model::ChatMessage& message, const LinkRules& rules) {
  CellPreview p;
  if (message.isUnsent) return p;
  p.source = rules.source(message.text, message.attachments);
  if (!p.source) return p;
  std::optional<std::string> url;
  if (const auto* web = std::get_if<WebLink>(&*p.source)) {
    url = web->url;
  } else {
    // Relies on LinkSource holding either a WebLink or a LinkCard; with a third alternative
    // std::get would throw here.
    url = std::get<LinkCard>(*p.source).url;
  }
  p.isMap = url && rules.isMapLink(*url);
  return p;
}

std::vector<model::Attachment> shownAttachments(const model::ChatMessage& message, const CellPreview& preview) {
  std::vector<model::Attachment> out;
  if (message.isUnsent) return out;
  for (const auto& a : message.attachments) {
    if (preview.source && a.kind == Kind::link) continue;
    if (preview.isMap && a.kind == Kind::location) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<StackItem> stackItems(const std::vector<model::Attachment>& shown) {
  const std::vector<model::Attachment> group = stackedAttachments(shown);
  auto inGroup = [&](const model::Attachment& a) {
    return std::find(group.begin(), group.end(), a) != group.end();
  };
  std::vector<StackItem> items;
  bool groupPlaced = false;
  for (const auto& a : shown) {
    // Pictures after another attachment are pulled forward: picture, picture, file, picture gives
    // one stack of three, then the file's tile.
    if (!group.empty() && inGroup(a)) {
      if (!groupPlaced) items.push_back({StackItem::Kind::photoStack, group});
      groupPlaced = true;
    } else if (a.kind == Kind::location && a.location) {
      items.push_back({StackItem::Kind::location, {a}});
    } else if (a.kind == Kind::poll) {
      continue;  // polls have rows of their own
    } else if (a.kind == Kind::call && a.call) {
      items.push_back({StackItem::Kind::call, {a}});
    } else {
      items.push_back({StackItem::Kind::tile, {a}});
    }
  }
  return items;
}

bool bubbleGivesWayToCard(const std::string& text, const CellPreview& preview) {
  // A bare link without a preview keeps its bubble, otherwise the row would show nothing of it.
  return text.empty() || (preview.source && isBareLink(text));
}

double linkCardWidth(double maxWidth) { return std::min(maxWidth, 300.0); }

}  // namespace app::cells
