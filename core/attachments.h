// The attachments of the service's messages: media, stickers and shared
// cards (calls, polls, links) as stored attachments, and the mention lists
// of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.h"

namespace parlox::table {
struct WrappedXMA;
}

namespace core {

// "sticker", "image", "gif", "video", "audio" or "file" by the service's attachment type.
std::string mediaKind(int64_t attachmentType);
// The attachment of a blob or media row.
apiAttachment mediaAttachment(const std::string& id, int64_t attachmentType, const std::string& playableURL,
                              const std::string& previewURL, int64_t width, int64_t height,
                              const std::string& filename, const std::string& mimeType);
// The call of a call-log card; none when the card is not one.
std::optional<apiCall> callFromXMA(const parlox::table::WrappedXMA& card);
// The poll of a poll card (ID, question, up to three options); none when the card is not one.
std::optional<apiPoll> pollFromXMA(const parlox::table::WrappedXMA& card);
// The attachment of a link card.
apiAttachment linkFromXMA(const parlox::table::WrappedXMA& card);
// The first run of ASCII digits in `text` as an integer; 0 when there is none.
int64_t leadingNumber(std::string_view text);
// The person IDs ("entity_id" of each profile link) of a card's voter list.
std::vector<std::string> voterIDs(std::string_view text);
// The mentions of the service's four comma-separated lists, by offset; none
// when they do not parse.
std::vector<apiMention> parseMentions(const std::string& ids, const std::string& offsets, const std::string& lengths,
                                      const std::string& types);
bool isThumbsUpSticker(int64_t stickerID);
// `text` as a whole decimal integer; none otherwise.
std::optional<int64_t> decimalValue(std::string_view text);

}  // namespace core
