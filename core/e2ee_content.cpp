// The content table of incoming encrypted messages.
#include "core/e2ee_content.h"

#include "core/media.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"

namespace core {

namespace CA = OXConsumerApplication;
namespace bastionutil = kolvanic::proto::bastionutil;

namespace {

// These texts go into the key derivation, so a single changed letter gives keys that do not
// decrypt the media.
constexpr std::string_view kVideoKeys = "Ombrix Video Keys";
constexpr std::string_view kAudioKeys = "Ombrix Audio Keys";
constexpr std::string_view kDocumentKeys = "Ombrix Document Keys";
// A pushpin and a space, put before the text of a location that has no usable coordinates.
constexpr std::string_view kPin = "\U0001F4CD ";

// An absent field gives a default-built value, so callers pass the has_ flag along with the
// getter's result, which alone reads as empty in both cases.
Base64Bytes bytesOf(bool present, const std::string& value) {
  return present ? Base64Bytes{value} : Base64Bytes{};
}

// Numbers attachments by how many the row already has: for row "m1" the first gets "m1-0", the
// next "m1-1". Take the ID before adding the attachment, and only once per attachment, since two
// calls in a row give the same ID.
std::string nextID(const messageRow& row) { return row.ID + "-" + std::to_string(row.Attachments.size()); }

}  // namespace

// Copies only what a later download needs; nothing is fetched here.
oxMediaInfo mediaInfo(const OXMediaTransport::OXMediaTransport& media, std::string_view mediaType) {
  const auto& in = media.integral();
  oxMediaInfo info;
  info.type = std::string(mediaType);
  info.key = bytesOf(in.has_mediakey(), in.mediakey());
  info.sha256 = bytesOf(in.has_filesha256(), in.filesha256());
  info.encSHA256 = bytesOf(in.has_fileencsha256(), in.fileencsha256());
  info.directPath = in.directpath();
  return info;
}

// Sets what all media kinds share; size, file name and thumbnails are left for the caller to add.
storedAttachment oxAttachment(const std::string& id, const std::string& kind,
                              const OXMediaTransport::OXMediaTransport& media, std::string_view mediaType) {
  storedAttachment a;
  a.id = id;
  a.kind = kind;
  a.mimeType = media.ancillary().mimetype();
  a.ox = mediaInfo(media, mediaType);
  return a;
}

// Unset protobuf submessages read as empty defaults, so the long getter chain needs no checks and
// missing inline bytes come out as an empty string. The downloadable part does need its has_
// check, or a video without one would get a reference with nothing in it.
videoThumbnail videoThumbnailInfo(const OXMediaTransport::VideoTransport& video) {
  videoThumbnail out;
  const auto& thumb = video.integral().transport().ancillary().thumbnail();
  out.inlineJPEG = thumb.jpegthumbnail();
  if (thumb.has_downloadablethumbnail()) {
    const auto& d = thumb.downloadablethumbnail();
    oxMediaInfo info;
    // The thumbnail is a picture, so it takes the image text even though it belongs to a video.
    info.type = std::string(kOXImageKeys);
    info.key = bytesOf(d.has_mediakey(), d.mediakey());
    info.sha256 = bytesOf(d.has_filesha256(), d.filesha256());
    info.encSHA256 = bytesOf(d.has_fileencsha256(), d.fileencsha256());
    info.directPath = d.directpath();
    out.downloadable = std::move(info);
  }
  return out;
}

bool addLocation(messageRow& row, const std::string& id, const CA::ConsumerApplication::Location* location,
                 const std::string& address, bool live) {
  // Unset coordinates read as 0, so 0, 0 counts as no position; a point with just one zero, such
  // as 0, 10 on the equator, is kept. On false the row is untouched and the caller can write a
  // text instead.
  if (!location || (location->degreeslatitude() == 0 && location->degreeslongitude() == 0)) return false;
  storedAttachment a;
  a.id = id;
  a.kind = "location";
  a.location = apiLocation{location->degreeslatitude(), location->degreeslongitude(), location->name(), address, live};
  row.Attachments.push_back(std::move(a));
  return true;
}

std::optional<OXMediaTransport::ImageTransport> xmaPreviewImage(
    const google::protobuf::RepeatedPtrField<OXCommon::SubProtocol>& previews) {
  for (const auto& p : previews) {
    // A preview that does not decode, or has no download path, is passed over and the search goes
    // on with the next.
    auto image = bastionutil::Unmarshal<OXMediaTransport::ImageTransport>(&p, 2);
    if (image && !image->integral().transport().integral().directpath().empty()) return std::move(*image);
  }
  return std::nullopt;
}

bool sameSender(const messageRow& stored, const messageRow& incoming) {
  // Once the stored row names an encrypted sender, that alone decides: an incoming row with a
  // different or empty OXSender does not match, even if both have the same SenderID.
  if (!stored.OXSender.empty()) return stored.OXSender == incoming.OXSender;
  return stored.SenderID == incoming.SenderID;
}

// Media is decoded before the row is changed, so false leaves the row as it was. On true the text
// has been set or cleared, replacing any earlier text, while attachments are added to those
// already there and IsSystem is never reset.
bool fillConsumerContent(messageRow& row, const CA::ConsumerApplication::Content& content) {
  using C = CA::ConsumerApplication::Content;
  switch (content.content_case()) {
    case C::kMessageText:
      row.Text = content.messagetext().text();
      return true;
    case C::kExtendedTextMessage: {
      const auto& m = content.extendedtextmessage();
      row.Text = m.text().text();
      // The canonical address wins over the text matched in the message. A link attachment needs a
      // title as well; without one, only the text is kept.
      const std::string& url = !m.canonicalurl().empty() ? m.canonicalurl() : m.matchedtext();
      if (!url.empty() && !m.title().empty()) {
        storedAttachment a;
        a.id = nextID(row);
        a.kind = "link";
        a.url = url;
        a.title = m.title();
        row.Attachments.push_back(std::move(a));
      }
      return true;
    }
    case C::kImageMessage: {
      auto image = bastionutil::Decode(content.imagemessage());
      if (!image) return false;
      // A picture without a caption reads as an empty caption, which clears the text.
      row.Text = content.imagemessage().caption().text();
      auto a = oxAttachment(nextID(row), "image", image->integral().transport(), kOXImageKeys);
      a.width = image->ancillary().width();
      a.height = image->ancillary().height();
      row.Attachments.push_back(std::move(a));
      return true;
    }
    case C::kVideoMessage: {
      auto video = bastionutil::Decode(content.videomessage());
      if (!video) return false;
      row.Text = content.videomessage().caption().text();
      // A GIF arrives as a video with a playback flag, so it keeps the video keys and differs only
      // in its kind and in having no thumbnails stored.
      const bool gif = video->ancillary().has_gifplayback() && video->ancillary().gifplayback();
      auto a = oxAttachment(nextID(row), gif ? "gif" : "video", video->integral().transport(), kVideoKeys);
      a.width = video->ancillary().width();
      a.height = video->ancillary().height();
      if (!gif) {
        auto thumb = videoThumbnailInfo(*video);
        a.embeddedThumbnail = std::move(thumb.inlineJPEG);
        a.thumbnailOX = std::move(thumb.downloadable);
      }
      row.Attachments.push_back(std::move(a));
      return true;
    }
    case C::kAudioMessage: {
      auto audio = bastionutil::Decode(content.audiomessage());
      if (!audio) return false;
      row.Text.clear();
      auto a = oxAttachment(nextID(row), "audio", audio->integral().transport(), kAudioKeys);
      // The name is built from the attachment's ID and an extension chosen by its MIME type.
      a.filename = a.id + extensionFor(a.mimeType);
      row.Attachments.push_back(std::move(a));
      return true;
    }
    case C::kDocumentMessage: {
      auto document = bastionutil::Decode(content.documentmessage());
      if (!document) return false;
      row.Text.clear();
      auto a = oxAttachment(nextID(row), "file", document->integral().transport(), kDocumentKeys);
      // This name is chosen by the sender, so it goes through peerFileName instead of being stored
      // as received.
      a.filename = peerFileName(content.documentmessage().filename());
      row.Attachments.push_back(std::move(a));
      return true;
    }
    case C::kStickerMessage: {
      auto sticker = bastionutil::Decode(content.stickermessage());
      if (!sticker) return false;
      row.Text.clear();
      auto a = oxAttachment(nextID(row), "sticker", sticker->integral().transport(), kOXImageKeys);
      a.width = sticker->ancillary().width();
      a.height = sticker->ancillary().height();
      row.Attachments.push_back(std::move(a));
      return true;
    }
    case C::kViewOnceMessage:
      // The media inside is neither decoded nor attached; the row holds just the notice, marked as
      // a system message.
      row.Text = std::string(kViewOnceNotice);
      row.IsSystem = true;
      return true;
    case C::kLocationMessage: {
      const auto& m = content.locationmessage();
      // The presence check turns a missing location into null, where the getter alone would give
      // an empty default record.
      if (addLocation(row, nextID(row), m.has_location() ? &m.location() : nullptr, m.address(), false)) {
        row.Text.clear();
      } else {
        // Without coordinates the address still tells something: "Old harbour" becomes the pin
        // followed by "Old harbour", and an empty address becomes the pin and "Shared a location".
        row.Text = std::string(kPin) + (m.address().empty() ? std::string("Shared a location") : m.address());
      }
      return true;
    }
    case C::kLiveLocationMessage: {
      const auto& m = content.livelocationmessage();
      // The caption is passed where a fixed location passes its address, and the last argument
      // marks the attachment as live.
      if (addLocation(row, nextID(row), m.has_location() ? &m.location() : nullptr, m.caption().text(), true)) {
        row.Text.clear();
      } else {
        row.Text = std::string(kPin) + "Shared live location";
      }
      return true;
    }
    default:
      // Returning false instead of writing a notice leaves it to the caller to decide what an
      // unknown kind becomes.
      return false;
  }
}

}  // namespace core
