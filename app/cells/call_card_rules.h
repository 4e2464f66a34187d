// The texts and looks of a call's card as plain values: the title (shared
// with the notifier), the direction glyph, the circle's colours, the second
// line (the duration of an ended call, the time of a missed one) and the
// accessible label. Pure apart from the time and duration formatters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/cells/palette.h"
#include "app/model/attachment.h"
#include "app/model/message.h"

namespace app::text {
class DateTexts;
}

namespace app::cells {

using CallOutcome = model::Attachment::Call::Outcome;

// "Video Call" or "Audio Call", with "Missed " in front for a call the user missed.
std::string callTitle(bool isVideo, CallOutcome outcome, bool isFromMe);

// A missed call that was not the user's own.
bool isMissedIncoming(const model::Attachment::Call& call, bool isFromMe);

// A themed symbolic icon and, for video (whose camera icon has no
// direction), an arrow drawn beside it.
struct CallGlyph {
  enum class Arrow { none, outgoing, incoming };
  std::string iconName;
  Arrow arrow = Arrow::none;
  bool operator==(const CallGlyph&) const = default;
};
CallGlyph callGlyph(bool isVideo, bool isFromMe);

// Red with a white glyph for a missed incoming call, else the quaternary
// label colour with the label colour.
struct CallCircleColors {
  Rgba circle;
  Rgba glyph;
  bool operator==(const CallCircleColors&) const = default;
};
CallCircleColors callCircleColors(bool missedIncoming, Appearance appearance);

// Whole seconds in the locale's short measure style, at most two units
// (hours, minutes, seconds; zero units left out); none for 0 or less.
// `locale` empty: the user's.
std::optional<std::string> callDurationText(int64_t seconds, const std::string& locale = "");

struct CallTexts {
  std::string title;
  std::optional<std::string> secondLine;
  // The title, then ", " and the second line when there is one.
  std::string accessibleLabel;
  bool operator==(const CallTexts&) const = default;
};
CallTexts callTexts(const model::Attachment::Call& call, const model::ChatMessage& message, text::DateTexts& dates,
                    const std::string& locale = "");

}  // namespace app::cells
