/*
 * Turns a call into the words, icon and colours its card shows. callTexts is the entry for the
 * texts: it takes the title, picks a second line by outcome, and joins both into the accessible
 * label. The glyph and circle functions stand apart from it, and the circle expects the caller to
 * have worked out the missed-incoming flag first.
 */
#include "app/cells/call_card_rules.h"

#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "app/text/date_texts.h"

namespace app::cells {

std::string callTitle(bool isVideo, CallOutcome outcome, bool isFromMe) {
  std::string base = isVideo ? "Video Call" : "Audio Call";
  // The && binds before the ?:, so a missed call of the user's own keeps the plain title;
  // callTexts marks it in the second line instead.
  return outcome == CallOutcome::missed && !isFromMe ? "Missed " + base : base;
}

bool isMissedIncoming(const model::Attachment::Call& call, bool isFromMe) {
  return call.outcome == CallOutcome::missed && !isFromMe;
}

CallGlyph callGlyph(bool isVideo, bool isFromMe) {
  if (!isVideo) return {isFromMe ? "call-outgoing-symbolic" : "call-incoming-symbolic", CallGlyph::Arrow::none};
  return {"camera-video-symbolic", isFromMe ? CallGlyph::Arrow::outgoing : CallGlyph::Arrow::incoming};
}

CallCircleColors callCircleColors(bool missedIncoming, Appearance appearance) {
  if (missedIncoming) return {namedColor(NamedColor::red, appearance), Rgba{1, 1, 1, 1}};
  return {namedColor(NamedColor::quaternaryLabel, appearance), namedColor(NamedColor::label, appearance)};
}

std::optional<std::string> callDurationText(int64_t seconds, const std::string& locale) {
  if (seconds <= 0) return std::nullopt;
  // Hours are not folded into days: 90061 s gives {25, 1, 1}.
  const int64_t parts[] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  icu::MeasureFormat format(where, UMEASFMT_WIDTH_SHORT, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<icu::Measure> measures;
  // Goes from the largest unit down and stops at two, so what is left is dropped, not rounded:
  // 3725 s is {1, 2, 5} and loses its 5 seconds. A zero unit takes no place: 3605 s is {1, 0, 5}
  // and keeps hour and seconds.
  for (int i = 0; i < 3 && measures.size() < 2; ++i) {
    if (parts[i] == 0) continue;
    icu::MeasureUnit* unit = i == 0   ? icu::MeasureUnit::createHour(status)
                             : i == 1 ? icu::MeasureUnit::createMinute(status)
                                      : icu::MeasureUnit::createSecond(status);
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(parts[i])), unit, status);  // takes the unit
  }
  icu::UnicodeString text;
  icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
  format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
  // ICU calls do nothing once status holds a failure, so this one check covers the units made in
  // the loop as well as the formatting.
  if (U_FAILURE(status) || text.isEmpty()) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

CallTexts callTexts(const model::Attachment::Call& call, const model::ChatMessage& message, text::DateTexts& dates,
                    const std::string& locale) {
  CallTexts t;
  t.title = callTitle(call.isVideo, call.outcome, message.isFromMe);
  switch (call.outcome) {
    case CallOutcome::started:
      break;
    case CallOutcome::ended:
      // A ready-made text wins over the number; an empty one counts as absent. With neither a text
      // nor a positive duration the line stays unset.
      if (call.durationText && !call.durationText->empty()) {
        t.secondLine = call.durationText;
      } else if (call.duration && *call.duration > 0) {
        t.secondLine = callDurationText(*call.duration, locale);
      }
      break;
    case CallOutcome::missed: {
      std::string time = dates.shortTimeText(message.timestamp);
      t.secondLine = message.isFromMe ? "No Answer \u00b7 " + time : time;
      break;
    }
  }
  t.accessibleLabel = t.secondLine ? t.title + ", " + *t.secondLine : t.title;
  return t;
}

}  // namespace app::cells
