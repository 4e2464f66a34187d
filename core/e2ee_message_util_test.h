// Builders of the encrypted transport's events for the core's tests: decrypted
// messages of consumer and bastion content, and the media records they carry.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxBastionApplication/OXBastionApplication.pb.h"
#include "kolvanic/proto/oxBastionXMA/OXBastionXMA.pb.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "kolvanic/proto/oxMediaTransport/OXMediaTransport.pb.h"
#include "kolvanic/events/events.h"

namespace core::testing {

namespace oxev = kolvanic::events;
using Content = OXConsumerApplication::ConsumerApplication::Content;

// The default device 0 stands for the user as such; a test passes a device number to check that
// the core drops it from user ids.
inline kolvanic::types::JID Person(const std::string& user, uint16_t device = 0) {
  return kolvanic::types::JID{user, 0, device, 0, "zdr"};
}
inline kolvanic::types::JID Group(const std::string& id) {
  return kolvanic::types::JID{id, 0, 0, 0, std::string(kolvanic::types::GroupServer)};
}

// Takes milliseconds since the epoch, the unit of the times in the app's envelopes.
inline oxev::Time AtMillis(int64_t ms) { return oxev::Time(std::chrono::milliseconds(ms)); }

// A decrypted message `id` in `chat` from `sender` at `ms` carrying `app`.
template <class App>
oxev::DVMessage DV(const std::string& id, const kolvanic::types::JID& chat, const kolvanic::types::JID& sender,
                   int64_t ms, const App& app) {
  oxev::DVMessage m;
  m.Info.ID = id;
  m.Info.Chat = chat;
  m.Info.Sender = sender;
  m.Info.Timestamp = AtMillis(ms);
  // The message is a copy of its own, so the caller's record may go out of scope. The template
  // type is kept, which lets the receiver tell consumer content from bastion content.
  m.Message = std::make_shared<const App>(app);
  return m;
}

inline OXConsumerApplication::ConsumerApplication Consumer(const Content& content) {
  OXConsumerApplication::ConsumerApplication app;
  *app.mutable_payload()->mutable_content() = content;
  return app;
}
inline Content Text(const std::string& text) {
  Content c;
  c.mutable_messagetext()->set_text(text);
  return c;
}
inline OXCommon::MessageKey Key(const std::string& id) {
  OXCommon::MessageKey k;
  k.set_id(id);
  return k;
}
// A revoke travels as application data and not as content, so it cannot go through Consumer() and
// builds its own envelope.
inline OXConsumerApplication::ConsumerApplication Revoke(const std::string& target) {
  OXConsumerApplication::ConsumerApplication app;
  *app.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key() = Key(target);
  return app;
}
// The target is the id of the message being edited. The edit's own id is given separately, when
// DV() wraps the result.
inline OXConsumerApplication::ConsumerApplication Edit(const std::string& target, const std::string& text) {
  Content c;
  *c.mutable_editmessage()->mutable_key() = Key(target);
  c.mutable_editmessage()->mutable_message()->set_text(text);
  return Consumer(c);
}
inline OXConsumerApplication::ConsumerApplication React(const std::string& target, const std::string& emoji) {
  Content c;
  *c.mutable_reactionmessage()->mutable_key() = Key(target);
  c.mutable_reactionmessage()->set_text(emoji);
  return Consumer(c);
}

// The common media record every test medium uses: key "K", hashes "S" and
// "E", path "/p" (Base64 "Sw==", "Uw==", "RQ==").
inline OXMediaTransport::OXMediaTransport Media(const std::string& mime) {
  OXMediaTransport::OXMediaTransport m;
  m.mutable_integral()->set_mediakey("K");
  m.mutable_integral()->set_filesha256("S");
  m.mutable_integral()->set_fileencsha256("E");
  m.mutable_integral()->set_directpath("/p");
  // An empty type leaves the field unset rather than set to an empty text, which gives a record
  // without a MIME type.
  if (!mime.empty()) m.mutable_ancillary()->set_mimetype(mime);
  return m;
}
// The JSON of that record's reference under a media-key text.
inline std::string MediaJSON(const std::string& type) {
  // Written out by hand to match Media(), so the two have to change together.
  return R"({"type":")" + type + R"(","key":"Sw==","sha256":"Uw==","encSHA256":"RQ==","directPath":"/p"})";
}

template <class T>
OXCommon::SubProtocol Sub(const T& record, int32_t version) {
  // Marshalling can fail, and the result is then an empty sub-protocol. A test would see a medium
  // without content instead of a crash.
  auto sub = kolvanic::proto::bastionutil::Marshal(record, version);
  return sub ? *sub : OXCommon::SubProtocol{};
}

inline OXMediaTransport::ImageTransport Image(int w, int h, const std::string& path = "/p") {
  OXMediaTransport::ImageTransport img;
  *img.mutable_integral()->mutable_transport() = Media("image/jpeg");
  // Set after the common record is copied in, because that assignment replaces the whole
  // transport, path included. A path of its own tells several images in one message apart;
  // MediaJSON() fits only the default "/p".
  img.mutable_integral()->mutable_transport()->mutable_integral()->set_directpath(path);
  // Sizes are expected to be non-negative: the cast would turn -1 into 4294967295.
  img.mutable_ancillary()->set_width(static_cast<uint32_t>(w));
  img.mutable_ancillary()->set_height(static_cast<uint32_t>(h));
  return img;
}

// A video record: gif playback, inline thumbnail bytes and a downloadable thumbnail when given.
inline OXMediaTransport::VideoTransport Video(bool gif, const std::string& inlineJPEG, bool downloadable) {
  OXMediaTransport::VideoTransport v;
  *v.mutable_integral()->mutable_transport() = Media("video/mp4");
  // Asking for the mutable thumbnail creates it, so the record has a thumbnail even when both
  // kinds are left out; it is then present but empty.
  auto* thumb = v.mutable_integral()->mutable_transport()->mutable_ancillary()->mutable_thumbnail();
  if (!inlineJPEG.empty()) thumb->set_jpegthumbnail(inlineJPEG);
  if (downloadable) {
    auto* d = thumb->mutable_downloadablethumbnail();
    // These values differ from those of the video itself, so a test notices when the core takes
    // the wrong record.
    d->set_mediakey("TK");
    d->set_filesha256("TS");
    d->set_fileencsha256("TE");
    d->set_directpath("/thumb");
  }
  // Left unset, not set to false, for an ordinary video.
  if (gif) v.mutable_ancillary()->set_gifplayback(true);
  v.mutable_ancillary()->set_width(320);
  v.mutable_ancillary()->set_height(240);
  return v;
}
inline Content VideoContent(const OXMediaTransport::VideoTransport& v, const std::string& caption = "") {
  Content c;
  *c.mutable_videomessage()->mutable_video() = Sub(v, 1);
  // Without a caption the field is absent, as opposed to present with an empty text.
  if (!caption.empty()) c.mutable_videomessage()->mutable_caption()->set_text(caption);
  return c;
}

}  // namespace core::testing
