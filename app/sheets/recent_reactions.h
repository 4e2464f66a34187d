// The reactions a user picks most: the six defaults of the reaction menu,
// the five recent others kept in the application's user defaults under
// "RecentReactions" (one list for every account, most recent first), and the
// emoji tests the menu and the emoji input share. Main thread only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::defaults {
class Defaults;
}

namespace app::sheets {

inline constexpr std::array<std::string_view, 6> kDefaultReactions = {
    "\u2764\uFE0F", "\U0001F606", "\U0001F62E", "\U0001F622", "\U0001F620", "\U0001F44D"};
inline constexpr std::array<std::string_view, 5> kFallbackRecentReactions = {
    "\U0001F602", "\U0001F60D", "\U0001F64F", "\U0001F525", "\U0001F389"};
inline constexpr char kRecentReactionsKey[] = "RecentReactions";

// Always five: the stored ones (in the service's form) that are not
// defaults, topped up from the fallbacks. A stored value that is not a list
// of texts counts as empty.
std::vector<std::string> recentReactions(const platform::defaults::Defaults& defaults);
// Puts `emoji` (in the service's form) first in the stored list (at most
// five); nothing for a default.
void recordRecentReaction(platform::defaults::Defaults& defaults, std::string_view emoji);

// The form of an emoji the service uses and peers send: its fully-qualified
// form, with U+FE0F only where that has one (ICU's RGI_Emoji set). GTK's
// emoji chooser puts U+FE0F after every emoji it inserts (🤩 U+FE0F); typed
// text may lack one (☺ alone). Text that is no emoji in any form stays as it is.
std::string serviceEmojiForm(std::string_view emoji);

// Whether some scalar of `text` has the Emoji_Presentation property.
bool hasEmojiPresentation(std::string_view text);
// The first character (grapheme cluster) of `text` that is an emoji: one with
// emoji presentation, or else one of more than one scalar, not ASCII, whose
// first scalar has the Emoji property (❤️, keycaps). None when there is none.
// It is given in the service's form.
std::optional<std::string> firstReactionEmoji(std::string_view text);

}  // namespace app::sheets
