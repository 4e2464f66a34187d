// Sending local files: each file is read whole and typed, the app sees an
// echo with one attachment per file, then plain chats upload every file to the
// media endpoint and send one message that lists the attachment IDs, while
// encrypted chats upload each file through the encrypted transport and send
// one media message per file (an album when there are several).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/core.h"
#include "core/send_media.h"
#include "core/store.h"
#include "kolvanic/proto/bastionutil/bastionutil.h"
#include "kolvanic/proto/oxMediaTransport/OXMediaTransport.pb.h"
#include "kolvanic/proto/oxMsgApplication/OXMsgApplication.pb.h"
#include "parlox/httpclient/upload.h"
#include "parlox/socket/tasks.h"
#include "parlox/types/errors.h"
#include "platform/base/strings.h"
#include "platform/mime/image_size.h"
#include "platform/mime/registry.h"
#include "platform/mime/sniff.h"

namespace core {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kSendTypeMedia = 3;
constexpr uint32_t kThumbnailBound = 400;
// The same constants serve twice: e2eeMediaType picks the name given to Upload, and
// e2eeMediaContent compares against it to choose the message member. The name is also stored with
// the attachment.
constexpr std::string_view kImageKeys = "Ombrix Image Keys";
constexpr std::string_view kVideoKeys = "Ombrix Video Keys";
constexpr std::string_view kDocumentKeys = "Ombrix Document Keys";

// Takes the error number as an argument because a caller may have to close a descriptor first,
// which can change errno.
Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Reads in 64 KiB pieces until end of file, so the whole content ends up in memory. An empty file
// gives an empty string, not an error. Both returns after a successful open close the descriptor
// by hand; a new early return must do the same.
Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno and with it the reason for the failed read.
      const int err = errno;
      ::close(fd);
      return Fail(fileError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The extension of a path: from its last "." when no "/" follows it.
std::string_view extensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  // The second test rejects a dot that belongs to a folder: "dir.d/README" gives an empty result,
  // while "photo.PNG" gives ".PNG", dot included.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

// The extension outranks the content: a PNG named "notes.txt" is still text/plain. Sniffing
// happens only when the extension is missing or unregistered.
std::string mimeTypeOf(std::string_view path, std::string_view data) {
  std::string type;
  if (auto ext = extensionOf(path); !ext.empty()) {
    type = platform::mime::SystemRegistry().TypeByExtension(platform::ToLowerASCII(ext));
  }
  if (type.empty()) type = platform::mime::Sniff(data.substr(0, platform::mime::kSniffLength));
  // Turns "text/plain; charset=utf-8" into "text/plain". Without a ";" find returns npos and
  // substr keeps the whole string.
  return type.substr(0, type.find(';'));
}

// The attachment ID of a plain-chat upload: the first of its IDs that is set.
int64_t uploadedAttachmentID(const parlox::types::FileMetadata& m) {
  // The order decides when several IDs are set: audio 22 and file 33 give 22. Zero counts as not
  // set, so a result of 0 tells sendDVMedia that the upload gave no ID.
  for (const auto* id : {&m.VideoID, &m.AudioID, &m.ImageID, &m.GifID, &m.FileID}) {
    if (id->Value != 0) return id->Value;
  }
  return 0;
}

apiAttachment echoAttachment(const mediaFile& f, std::string id) {
  apiAttachment a;
  a.id = std::move(id);
  a.kind = f.kind;
  a.localPath = f.path;
  a.width = f.width;
  a.height = f.height;
  a.filename = f.filename;
  a.mimeType = f.mimeType;
  return a;
}

}  // namespace

// The default for a client that does not override it: the arguments are ignored and the call
// fails, which uploadE2EEMedia reports with "upload failed: " in front.
Result<UploadResult> E2EEClient::Upload(const platform::Context&, std::string_view, const std::string&) {
  return Fail(ErrNotAvailable);
}

std::string kindForMime(std::string_view mimeType) {
  // Must come before the "image/" prefix test, which would match it too; e2eeMediaType treats the
  // two kinds differently.
  if (mimeType == "image/gif") return "gif";
  if (mimeType.starts_with("image/")) return "image";
  if (mimeType.starts_with("video/")) return "video";
  if (mimeType.starts_with("audio/")) return "audio";
  return "file";
}

Result<mediaFile> readMediaFile(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return Fail(data.error());
  mediaFile f;
  f.path = path;
  const size_t slash = path.rfind('/');
  f.filename = slash == std::string::npos ? path : path.substr(slash + 1);
  f.mimeType = mimeTypeOf(path, *data);
  f.kind = kindForMime(f.mimeType);
  // Looks at the content whatever the MIME type says, so a PNG named "notes.txt" has kind "file"
  // and still gets its pixel size.
  if (auto size = platform::mime::ImageSizeOf(*data)) {
    f.width = size->width;
    f.height = size->height;
  }
  f.data = std::move(*data);
  return f;
}

// Scales the longer side to 400 and the other in proportion, multiplying before the integer
// division: 1000 x 500 gives a height of 500 * 400 / 1000 = 200, and 300 x 900 a width of 133,
// rounded down. One unknown side is enough for the 400 x 400 fallback.
std::pair<uint32_t, uint32_t> thumbnailSize(int64_t w, int64_t h) {
  if (w < 1 || h < 1) return {kThumbnailBound, kThumbnailBound};
  if (h < w && w > kThumbnailBound) return {kThumbnailBound, static_cast<uint32_t>(h * kThumbnailBound / w)};
  // Squares land here too, since the test above wants a strictly smaller height: 800 x 800 gives
  // 400 x 400.
  if (h > kThumbnailBound) return {static_cast<uint32_t>(w * kThumbnailBound / h), kThumbnailBound};
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

std::string e2eeMediaType(std::string_view kind) {
  if (kind == "image") return std::string(kImageKeys);
  // A gif travels as a video. Audio has no branch of its own and falls through to the document
  // name.
  if (kind == "video" || kind == "gif") return std::string(kVideoKeys);
  return std::string(kDocumentKeys);
}

// Fills one transport record, then moves it into the image, video or document wrapper that
// mediaType selects; a name that is neither image nor video becomes a document. Pass the mediaType
// that was given to Upload, as uploadE2EEMedia does.
Result<OXConsumerApplication::ConsumerApplication_Content> e2eeMediaContent(const mediaFile& file,
                                                                           const std::string& mediaType,
                                                                           const UploadResult& upload, int64_t now) {
  using kolvanic::proto::bastionutil::Marshal;
  OXMediaTransport::OXMediaTransport t;
  auto* integral = t.mutable_integral();
  integral->set_filesha256(upload.FileSHA256);
  integral->set_mediakey(upload.MediaKey);
  integral->set_fileencsha256(upload.FileEncSHA256);
  integral->set_directpath(upload.DirectPath);
  integral->set_mediakeytimestamp(now);
  auto* ancillary = t.mutable_ancillary();
  ancillary->set_filelength(file.data.size());
  ancillary->set_mimetype(file.mimeType);
  // No picture, only the size to show.
  auto [tw, th] = thumbnailSize(file.width, file.height);
  ancillary->mutable_thumbnail()->set_thumbnailwidth(tw);
  ancillary->mutable_thumbnail()->set_thumbnailheight(th);
  ancillary->set_objectid(upload.ObjectID);

  // Unlike the thumbnail size, these have no fallback: an unknown size is written as 0.
  const auto width = static_cast<uint32_t>(file.width);
  const auto height = static_cast<uint32_t>(file.height);
  OXConsumerApplication::ConsumerApplication_Content content;
  if (mediaType == kImageKeys) {
    OXMediaTransport::ImageTransport image;
    *image.mutable_integral()->mutable_transport() = std::move(t);
    image.mutable_ancillary()->set_height(height);
    image.mutable_ancillary()->set_width(width);
    auto wrapped = Marshal(image, 1);
    if (!wrapped) return Fail(wrapped.error());
    *content.mutable_imagemessage()->mutable_image() = std::move(*wrapped);
  } else if (mediaType == kVideoKeys) {
    OXMediaTransport::VideoTransport video;
    *video.mutable_integral()->mutable_transport() = std::move(t);
    video.mutable_ancillary()->set_height(height);
    video.mutable_ancillary()->set_width(width);
    // Set for ordinary videos too, so there the field is present and false rather than absent.
    video.mutable_ancillary()->set_gifplayback(file.kind == "gif");
    auto wrapped = Marshal(video, 1);
    if (!wrapped) return Fail(wrapped.error());
    *content.mutable_videomessage()->mutable_video() = std::move(*wrapped);
  } else {
    OXMediaTransport::DocumentTransport document;
    *document.mutable_integral()->mutable_transport() = std::move(t);
    document.mutable_ancillary();  // present and empty
    auto wrapped = Marshal(document, 1);
    if (!wrapped) return Fail(wrapped.error());
    *content.mutable_documentmessage()->mutable_document() = std::move(*wrapped);
    content.mutable_documentmessage()->set_filename(file.filename);
  }
  return content;
}

// An empty list, an unknown thread and an unreadable file are refused before the echo, so they
// only answer the request, and one bad file stops all of them. After emitEcho the app shows a
// pending message, which is why the two senders report their own failures through failPending.
Status Core::sendMedia(const platform::Context& ctx, const std::string& threadID, const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail("no files to send");
  auto row = thread(threadID);
  if (!row) return Fail(row.error());
  std::vector<mediaFile> files;
  files.reserve(paths.size());
  for (const auto& path : paths) {
    auto f = readMediaFile(path);
    if (!f) return Fail(f.error());
    files.push_back(std::move(*f));
  }

  const outgoingID out = newOutgoing();
  std::vector<apiAttachment> echo;
  for (size_t i = 0; i < files.size(); ++i) echo.push_back(echoAttachment(files[i], out.pendingID + "-" + std::to_string(i)));
  emitEcho(threadID, out, std::nullopt, "", {}, echo);

  if (IsEncryptedType(row->Type)) return sendE2EEMedia(ctx, *row, out, files);
  return sendDVMedia(ctx, *row, out, files);
}

// Uploads the files one after another so that the IDs keep the order of the paths. A failure at
// any file returns before the task is built, so no message goes out with only part of the files.
Status Core::sendDVMedia(const platform::Context& ctx, const threadRow& row, const outgoingID& out,
                         const std::vector<mediaFile>& files) {
  auto session = waitForConnection<std::shared_ptr<ProtocolClient>>(ctx, [this] { return requireClient(); });
  if (!session) return Fail(failPending(row.ID, out.pendingID, session.error()));
  const int64_t threadKey = dvThreadKey(row.ID);
  std::vector<int64_t> ids;
  for (const auto& file : files) {
    parlox::httpclient::CourierMedia media;
    media.Filename = file.filename;
    media.MimeType = file.mimeType;
    media.Data = file.data;
    auto uploaded = (*session)->UploadMedia(ctx, threadKey, media);
    if (!uploaded) return Fail(failPending(row.ID, out.pendingID, platform::Wrapf(uploaded.error(), "upload failed: %w")));
    const int64_t id = uploadedAttachmentID(uploaded->RealMetadata);
    if (id == 0) return Fail(failPending(row.ID, out.pendingID, Error("upload failed: no attachment ID")));
    ids.push_back(id);
  }
  auto task = newSendTask(row, out, kSendTypeMedia);
  task.AttachmentFBIds = std::move(ids);
  return sendDVTask(ctx, row.ID, task, out);
}

// Builds both the content to send and the attachment to store. On failure it leaves the echo
// alone; sendE2EEMedia calls failPending for it.
Result<prepared> Core::uploadE2EEMedia(const platform::Context& ctx, E2EEClient& client, const mediaFile& file,
                                       const std::string& index) {
  const std::string mediaType = e2eeMediaType(file.kind);
  auto uploaded = client.Upload(ctx, file.data, mediaType);
  if (!uploaded) return Fail(platform::Wrapf(uploaded.error(), "upload failed: %w"));
  // The clock gives milliseconds; the media record takes Unix seconds.
  auto content = e2eeMediaContent(file, mediaType, *uploaded, clock_->NowMillis() / 1000);
  if (!content) return Fail(content.error());

  prepared p;
  p.content = std::move(*content);
  storedAttachment& a = p.attachment;
  // Assigns just the apiAttachment base part; ox, which storedAttachment adds, is filled next from
  // the upload result.
  static_cast<apiAttachment&>(a) = echoAttachment(file, index);
  a.ox = oxMediaInfo{mediaType, Base64Bytes{uploaded->MediaKey}, Base64Bytes{uploaded->FileSHA256},
                     Base64Bytes{uploaded->FileEncSHA256}, uploaded->DirectPath};
  return p;
}

Status Core::sendE2EEMedia(const platform::Context& ctx, const threadRow& row, const outgoingID& out,
                           const std::vector<mediaFile>& files) {
  auto client = waitForConnection<std::shared_ptr<E2EEClient>>(ctx, [this] { return requireE2EE(); });
  if (!client) return Fail(failPending(row.ID, out.pendingID, client.error()));
  std::vector<prepared> items;
  items.reserve(files.size());
  // All uploads finish before the first send, so when one fails nothing has gone to the chat yet.
  for (size_t i = 0; i < files.size(); ++i) {
    auto item = uploadE2EEMedia(ctx, **client, files[i], std::to_string(i));
    if (!item) return Fail(failPending(row.ID, out.pendingID, item.error()));
    items.push_back(std::move(*item));
  }

  if (items.size() == 1) {
    messageRow message;
    message.Attachments.push_back(items[0].attachment);
    return sendE2EE(ctx, row, out, items[0].content, nullptr, std::move(message));
  }

  // An album: one message per file under a shared group ID, stored as one
  // message with every attachment under the first message's ID.
  const kolvanic::types::JID self = (*client)->OwnAddress();
  if (self.IsZero()) return Fail(failPending(row.ID, out.pendingID, ErrNotConnected));
  const kolvanic::types::JID to = chatAddress(row);
  messageRow message;
  SendResult first;
  for (size_t i = 0; i < items.size(); ++i) {
    // The first message reuses the echo's ID, which is also the group ID and the ID of the stored
    // row; the others get fresh ones.
    const std::string messageID = i == 0 ? out.text : newOutgoing().text;
    OXConsumerApplication::ConsumerApplication app;
    *app.mutable_payload()->mutable_content() = items[i].content;
    OXMsgApplication::MessageApplication_Metadata album;
    album.set_groupid(out.text);
    album.set_groupsize(static_cast<uint32_t>(items.size()));
    album.set_groupindex(static_cast<uint32_t>(i));
    auto sent = (*client)->SendDVMessage(ctx, to, app, &album, SendExtraParams{messageID});
    if (!sent) {
      // With no message sent yet the echo can simply fail. From the second file on part of the
      // album is out, so that part is stored instead.
      if (i == 0) return Fail(failPending(row.ID, out.pendingID, sent.error()));
      // What went out is kept; the error still answers the request.
      if (auto st = storeSentE2EE(row, out, std::move(message), first, to, self); !st) {
        // Only logged, so that the caller still gets the send error.
        log_.Warn("Failed to store a partly sent album", {platform::log::Err(st.error()), platform::log::Str("thread_id", row.ID)});
      }
      return Fail(sent.error());
    }
    if (i == 0) first = *sent;
    // Added only after a successful send, so a row stored after a failure lists just what went
    // out: if the third of three files fails, it has two attachments.
    message.Attachments.push_back(items[i].attachment);
  }
  return storeSentE2EE(row, out, std::move(message), first, to, self);
}

}  // namespace core
