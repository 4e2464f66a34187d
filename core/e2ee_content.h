// The content of an incoming encrypted message as stored rows and
// attachments: the content kinds, media references, video thumbnails,
// locations and the picture of a shared card.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/store.h"
#include "kolvanic/proto/oxCommon/OXCommon.pb.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMediaTransport/OXMediaTransport.pb.h"

namespace core {

// The media-key derivation text of images, stickers and card pictures.
inline constexpr std::string_view kOXImageKeys = "Ombrix Image Keys";

// The stored notice of a message this program cannot show.
inline constexpr std::string_view kUnsupportedNotice = "Unsupported message, view it in the Zedadorad app";
inline constexpr std::string_view kViewOnceNotice = "View-once media, open it in the Zedadorad app";

// Fills the row's text, system flag and attachments from a consumer
// message's content; false when the content is not understood (an unknown
// kind, or media whose record does not decode).
bool fillConsumerContent(messageRow& row, const OXConsumerApplication::ConsumerApplication::Content& content);

// The download reference of a media record under a media-key derivation text.
oxMediaInfo mediaInfo(const OXMediaTransport::OXMediaTransport& media, std::string_view mediaType);
// An attachment of `kind` for a media record.
storedAttachment oxAttachment(const std::string& id, const std::string& kind,
                              const OXMediaTransport::OXMediaTransport& media, std::string_view mediaType);

// A video's inline thumbnail bytes (empty: none) and its downloadable thumbnail.
struct videoThumbnail {
  std::string inlineJPEG;
  std::optional<oxMediaInfo> downloadable;
};
videoThumbnail videoThumbnailInfo(const OXMediaTransport::VideoTransport& video);

// Adds a location attachment unless the location is absent or at 0, 0.
bool addLocation(messageRow& row, const std::string& id,
                 const OXConsumerApplication::ConsumerApplication::Location* location, const std::string& address,
                 bool live);

// The first preview that decodes as a version-2 image record with a download path.
std::optional<OXMediaTransport::ImageTransport> xmaPreviewImage(
    const google::protobuf::RepeatedPtrField<OXCommon::SubProtocol>& previews);

// Whether `incoming` comes from the sender of the stored message: the same
// encrypted sender, or the same user when the stored row has none.
bool sameSender(const messageRow& stored, const messageRow& incoming);

}  // namespace core
