// Mentions of a sent message and their wire form: four comma-separated texts
// carrying one value per mention in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace parlox::socket {

using MentionType = std::string;

struct Mention {
  int64_t ID = 0;
  int Offset = 0;
  int Length = 0;
  MentionType Type;  // "p" for a person

  bool operator==(const Mention&) const = default;
};

struct MentionData;

// A list of mentions, sortable by offset.
class Mentions : public std::vector<Mention> {
 public:
  using std::vector<Mention>::vector;

  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Offset < (*this)[j].Offset; }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }

  // The wire form, values joined in list order (not sorted).
  MentionData ToData() const;
};

struct MentionData {
  std::string MentionIDs;
  std::string MentionOffsets;
  std::string MentionLengths;
  std::string MentionTypes;

  bool operator==(const MentionData&) const = default;

  // The mentions sorted by offset; none when "mention_ids" is empty.
  platform::Result<Mentions> Parse() const;

  static auto JsonFields() {
    using platform::json::Field;
    using T = MentionData;
    return std::tuple{Field("mention_ids", &T::MentionIDs), Field("mention_offsets", &T::MentionOffsets),
                      Field("mention_lengths", &T::MentionLengths), Field("mention_types", &T::MentionTypes)};
  }
};

// Absent data gives no mentions and no error.
platform::Result<Mentions> ParseMentionData(const std::optional<MentionData>& data);
// An absent list gives no mention data.
std::optional<MentionData> ToMentionData(const std::optional<Mentions>& mentions);

}  // namespace parlox::socket
