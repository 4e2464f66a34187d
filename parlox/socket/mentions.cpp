/*
 * Converts mentions between a list and four comma-separated texts in which the n-th values belong
 * together. Parse checks the counts, reads the numbers and sorts by offset, while ToData writes
 * the list in its present order, so a round trip can reorder the texts. The two free functions add
 * only the absent case.
 */
#include "parlox/socket/mentions.h"

#include <algorithm>
#include <fmt/format.h>

#include "parlox/types/strconv.h"
#include "platform/base/strings.h"

namespace parlox::socket {

MentionData Mentions::ToData() const {
  std::vector<std::string> ids, offsets, lengths, types;
  for (const auto& m : *this) {
    ids.push_back(std::to_string(m.ID));
    offsets.push_back(std::to_string(m.Offset));
    lengths.push_back(std::to_string(m.Length));
    types.push_back(m.Type);
  }
  return MentionData{platform::Join(ids, ","), platform::Join(offsets, ","), platform::Join(lengths, ","),
                     platform::Join(types, ",")};
}

platform::Result<Mentions> MentionData::Parse() const {
  // Only the IDs decide emptiness: offsets "1" beside empty IDs give an empty list, not a count
  // mismatch.
  if (MentionIDs.empty()) return Mentions{};
  auto ids = platform::Split(MentionIDs, ",");
  auto offsets = platform::Split(MentionOffsets, ",");
  auto lengths = platform::Split(MentionLengths, ",");
  auto types = platform::Split(MentionTypes, ",");
  // Equal counts let the loop index all four lists with i.
  if (ids.size() != offsets.size() || ids.size() != lengths.size() || ids.size() != types.size()) {
    return platform::Fail(fmt::format("mismatching mention data lengths: {}, {}, {}, {}", ids.size(), offsets.size(),
                                      lengths.size(), types.size()));
  }
  Mentions out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t n = i + 1;
    auto id = types::ParseDecimal(ids[i], 64);
    if (!id) return platform::Fail(platform::Wrapf(id.error(), fmt::format("failed to parse mention #{} user ID: %w", n)));
    auto offset = types::ParseDecimal(offsets[i], 32);
    if (!offset)
      return platform::Fail(platform::Wrapf(offset.error(), fmt::format("failed to parse mention #{} offset: %w", n)));
    // Parsing to 32 bits keeps the later cast to int from changing the value; 99999999999 ends
    // here as an out-of-range error.
    auto length = types::ParseDecimal(lengths[i], 32);
    if (!length)
      return platform::Fail(platform::Wrapf(length.error(), fmt::format("failed to parse mention #{} length: %w", n)));
    out.push_back(Mention{*id, static_cast<int>(*offset), static_cast<int>(*length), types[i]});
  }
  // A stable sort keeps mentions with equal offsets in wire order.
  std::stable_sort(out.begin(), out.end(), [](const Mention& a, const Mention& b) { return a.Offset < b.Offset; });
  return out;
}

platform::Result<Mentions> ParseMentionData(const std::optional<MentionData>& data) {
  if (!data) return Mentions{};
  return data->Parse();
}

std::optional<MentionData> ToMentionData(const std::optional<Mentions>& mentions) {
  if (!mentions) return std::nullopt;
  return mentions->ToData();
}

}  // namespace parlox::socket
