// What a message cell is told besides its message: the layout record the chat
// view computes for each message row (grouping with the neighbours, sender
// name and avatar, width limit, theme colours, expanded edits), the key by
// which a cell recognises the attachments it already shows, and the bubble
// width of a chat. Plain values; the cell views alias them
// (MessageCellView::Layout, MessageCellView::AttachmentsKey).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/cells/palette.h"
#include "app/model/attachment.h"
#include "app/model/json.h"

namespace app::cells {

// Where a caption row sits: centred (system messages, notices) or at the
// trailing edge (the send status under the user's last message).
enum class CaptionPlacement { center, trailing };

// The width budget of bubbles, captions, poll cards and the restore row:
// 0.68 of the chat's content width, at least 220 and at most 520.
inline double bubbleWidth(double contentWidth) { return std::clamp(contentWidth * 0.68, 220.0, 520.0); }

// The widest an attachment view gets.
inline constexpr double kMaxAttachmentWidth = 280;

struct Layout {
  bool showSenderName = false;                // the sender label above the message
  std::string senderName;                     // empty for own messages and outside groups
  std::optional<std::string> senderRealName;  // the service's name when `senderName` is a nickname
  bool showAvatar = false;                    // the avatar beside the last message of a run
  bool reserveAvatarSpace = false;            // the avatar's column stays free when it is hidden
  std::optional<std::string> avatarURL;
  bool isFirstInGroup = false;  // top gap 8 instead of 1
  bool isLastInGroup = false;   // the bubble gets its tail
  double maxWidth = 0;          // width limit of the message column
  std::vector<Rgba> outgoingColors;  // the chat's theme, top to bottom; empty: the blue
  bool showsEditHistory = false;

  bool operator==(const Layout&) const = default;
  // Fields in declaration order; hashing feeds them in this order (an
  // optional as a presence flag and then its text, the colours as their count
  // and then each colour).
  static auto ModelFields() {
    using L = Layout;
    using model::Field;
    return std::tuple{Field("showSenderName", &L::showSenderName),
                      Field("senderName", &L::senderName),
                      Field("senderRealName", &L::senderRealName),
                      Field("showAvatar", &L::showAvatar),
                      Field("reserveAvatarSpace", &L::reserveAvatarSpace),
                      Field("avatarURL", &L::avatarURL),
                      Field("isFirstInGroup", &L::isFirstInGroup),
                      Field("isLastInGroup", &L::isLastInGroup),
                      Field("maxWidth", &L::maxWidth),
                      Field("outgoingColors", &L::outgoingColors),
                      Field("showsEditHistory", &L::showsEditHistory)};
  }
};

// What an attachments stack shows: the message, its attachments after the
// cell's filtering, and the width given to the attachment views. A cell keeps
// its views while the key it last built for stays equal.
struct AttachmentsKey {
  std::string messageID;
  std::vector<model::Attachment> attachments;
  double maxWidth = 0;  // the smaller of the layout's maxWidth and kMaxAttachmentWidth

  AttachmentsKey() = default;
  AttachmentsKey(std::string messageID, std::vector<model::Attachment> attachments, double layoutMaxWidth)
      : messageID(std::move(messageID)),
        attachments(std::move(attachments)),
        maxWidth(std::min(layoutMaxWidth, kMaxAttachmentWidth)) {}

  bool operator==(const AttachmentsKey&) const = default;
};

}  // namespace app::cells

template <>
struct std::hash<app::cells::Layout> {
  size_t operator()(const app::cells::Layout& layout) const { return app::model::Hasher{}(layout); }
};
