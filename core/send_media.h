// Local files sent as media: how a file is read and typed, the thumbnail size
// an encrypted media message announces, and the encrypted media content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/e2ee.h"
#include "core/store.h"
#include "kolvanic/proto/oxConsumerApplication/OXConsumerApplication.pb.h"
#include "platform/base/error.h"

namespace core {

// One local file, read whole.
struct mediaFile {
  std::string path;
  std::string filename;  // the last path element
  std::string mimeType;  // without parameters
  std::string kind;      // "image", "gif", "video", "audio" or "file"
  std::string data;
  int64_t width = 0;  // pixels; 0 when unknown
  int64_t height = 0;
};

// The content of one encrypted file and the attachment it is stored as.
struct prepared {
  OXConsumerApplication::ConsumerApplication_Content content;
  storedAttachment attachment;
};

// Reads a file and works out its name, MIME type (by lower-cased extension,
// else by content), kind and pixel size. Read errors are returned as they are.
platform::Result<mediaFile> readMediaFile(const std::string& path);

// "gif" for exactly "image/gif", else by the type's prefix ("image/", "video/",
// "audio/"), else "file". Case-sensitive.
std::string kindForMime(std::string_view mimeType);

// The size announced for a picture of w x h: fits 400 x 400, never enlarged;
// 400 x 400 when the size is unknown.
std::pair<uint32_t, uint32_t> thumbnailSize(int64_t w, int64_t h);

// The encrypted media type name (which also selects the media keys) of a kind.
std::string e2eeMediaType(std::string_view kind);

// The consumer-application content of an uploaded file: its media record
// wrapped as a version 1 sub-protocol. `now` is the upload time in Unix seconds.
platform::Result<OXConsumerApplication::ConsumerApplication_Content> e2eeMediaContent(const mediaFile& file, const std::string& mediaType,
                                                              const UploadResult& upload, int64_t now);

}  // namespace core
