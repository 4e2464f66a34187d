// The composer's text rules that work in UTF-16 units (the unit the service
// counts mentions in): the mention query before the caret, which candidates
// match it, the text and mentions that are sent, the word before an index
// and the emoticons that become emoji. Pure; the view (compose_view.h) maps
// its buffer to these.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compose/composer_port.h"
#include "app/compose/drafts.h"
#include "app/model/message.h"

namespace app::compose {


std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);

// A range of UTF-16 units.
struct UnitRange {
  size_t location = 0, length = 0;
  size_t end() const { return location + length; }
  bool operator==(const UnitRange&) const = default;
};

// Spaces and tabs (Unicode space separators and U+0009), not line breaks.
bool isMentionWhiteSpace(char16_t unit);

inline constexpr size_t kMentionQueryLimit = 40;
struct MentionQuery {
  UnitRange range;    // the "@" and the query
  std::string query;  // may be empty
  bool operator==(const MentionQuery&) const = default;
};
// The query being typed before `caret` in `text` (the text view's string,
// attachments standing as U+FFFC): an "@" at most 40 units back that starts
// the text or follows white space or a line feed, with no line break or
// attachment between it and the caret, that is not part of a mention
// (`isMention` of its index), and a query not beginning with a space nor
// holding two spaces in a row. None with a selection (`hasSelection`).
std::optional<MentionQuery> mentionQuery(std::u16string_view text, size_t caret, bool hasSelection,
                                         const std::function<bool(size_t)>& isMention);

// The candidates whose name, or a later word of it, begins with the query,
// compared without regard to case and accents; all for an empty query. In
// the candidates' order.
std::vector<MentionCandidate> matchingCandidates(const std::vector<MentionCandidate>& candidates,
                                                 std::string_view query);
// Case and accents folded ("Ánn" → "ann").
std::string foldForMatching(std::string_view text);

// One run of the composer's content, in order.
struct ContentRun {
  enum class Kind { text, linkChip, attachment };
  Kind kind = Kind::text;
  std::string text;                       // text runs
  std::optional<std::string> mentionID;   // text runs inside a mention
  std::string url;                        // link chips
};
// The text that is sent and its mentions (offsets and lengths in UTF-16
// units): a chip is its URL with a space before it unless the text so far
// ends in white space and a space after it unless the next text starts with
// white space; attachments leave nothing; adjacent runs of one user make one
// mention.
ComposerText buildMessageText(const std::vector<ContentRun>& runs);

// The word that ends at unit `n`: back to the first white space, line break
// or surrogate half. None when empty or `n` is out of range.
std::optional<UnitRange> wordRange(std::u16string_view text, size_t n);

// The emoticons typed as words of their own and their emoji (exact,
// case-sensitive).
struct Emoticon {
  std::string_view text;
  std::string_view emoji;
};
extern const Emoticon emoticonReplacements[36];
// The emoji for an emoticon, or none.
std::optional<std::string_view> emojiFor(std::u16string_view word);

}  // namespace app::compose
