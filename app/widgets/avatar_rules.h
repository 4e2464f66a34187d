// What the avatar views show, apart from drawing: the initials of a name, the
// colours of the disc behind them, the order and choice of member faces of a
// group without a picture, and where those faces sit. Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/chat.h"

namespace app::widgets {

// The first letters of the first two words that begin with a letter,
// upper-cased; "?" when no word does.
std::string initials(std::string_view name);

// Grey levels (0..1) of the disc's gradient, top to bottom; the initials are white.
inline constexpr std::array<double, 2> kAvatarGradient{0.66, 0.52};
// The disc behind a group's member faces, whose colour also rings each face.
inline double avatarRingWhite(bool dark) { return dark ? 0.32 : 0.86; }

// The conversation's members minus `excluding`, the last message's sender
// first, then those with a picture; otherwise in their own order.
std::vector<model::Participant> orderedMembers(const model::Conversation& c,
                                               const std::optional<std::string>& excluding);

struct AvatarFace {
  std::string name;
  std::optional<std::string> url;
  bool operator==(const AvatarFace&) const = default;
};

// memberCount 0: one face (`single`); 2 or 3: that many member faces.
struct ConversationAvatarPlan {
  int memberCount = 0;
  AvatarFace single;
  std::vector<AvatarFace> members;
  bool operator==(const ConversationAvatarPlan&) const = default;
};
ConversationAvatarPlan planConversationAvatar(const model::Conversation& c,
                                              const std::optional<std::string>& excluding);

// A member face's square in a view of the given size, in y-down coordinates.
struct FaceFrame {
  double x = 0, y = 0, size = 0;
};
std::vector<FaceFrame> memberFrames(int memberCount, double width, double height);

}  // namespace app::widgets
