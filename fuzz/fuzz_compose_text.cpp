// Reads arbitrary bytes as text pasted into the composer: finds the mention
// query at every caret, the word before every index and its emoticon, and
// builds the sent text from runs cut out of it. Checks the rules that hold
// for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/compose/mention_rules.h"

using namespace app::compose;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text = toUTF16(bytes);
  const std::string utf8 = fromUTF16(text);
  if (toUTF16(utf8) != text) std::abort();
  for (size_t caret = 0; caret <= text.size(); ++caret) {
    auto q = mentionQuery(text, caret, false, [](size_t) { return false; });
    if (q && (q->range.end() != caret || text[q->range.location] != u'@' || q->range.length > kMentionQueryLimit))
      std::abort();
    auto w = wordRange(text, caret);
    if (w && (w->end() != caret || w->length == 0)) std::abort();
    if (w) (void)emojiFor(std::u16string_view(text).substr(w->location, w->length));
  }
  (void)matchingCandidates({{"1", utf8, {}}, {"2", "Ann Lee", {}}}, utf8);
  // Runs: the text cut in three, the middle one a mention, with a chip.
  const size_t third = text.size() / 3;
  std::vector<ContentRun> runs = {
      {ContentRun::Kind::text, fromUTF16(std::u16string_view(text).substr(0, third)), {}, {}},
      {ContentRun::Kind::linkChip, {}, {}, "https://example.com/"},
      {ContentRun::Kind::text, fromUTF16(std::u16string_view(text).substr(third)), std::string("u1"), {}},
  };
  auto built = buildMessageText(runs);
  const size_t units = toUTF16(built.text).size();
  for (const auto& m : built.mentions) {
    if (m.offset < 0 || m.length <= 0 || size_t(m.offset + m.length) > units) std::abort();
  }
  return 0;
}
