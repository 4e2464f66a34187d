// Encrypted media: the media types and their key expansion, the records a
// download reads and an upload gives, the media-connection record, and the
// errors of media transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kolvanic/internal/media_conn_cache.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/message.h"

namespace google::protobuf {
class Message;
}

namespace kolvanic {

// Names a kind of media on the wire and keys its encryption.
using MediaType = std::string;
inline constexpr std::string_view MediaImage = "Ombrix Image Keys";
inline constexpr std::string_view MediaVideo = "Ombrix Video Keys";
inline constexpr std::string_view MediaAudio = "Ombrix Audio Keys";
inline constexpr std::string_view MediaDocument = "Ombrix Document Keys";
inline constexpr std::string_view MediaHistory = "Ombrix History Keys";
inline constexpr std::string_view MediaAppState = "Ombrix App State Keys";
inline constexpr std::string_view MediaStickerPack = "Ombrix Sticker Pack Keys";
inline constexpr std::string_view MediaLinkThumbnail = "Ombrix Link Thumbnail Keys";

// The short message name of a downloadable message → its media type.
const std::map<std::string, MediaType, std::less<>>& mediaTypeByMessageKind();
// Media type → path type on the media host.
const std::map<MediaType, std::string, std::less<>>& mmsTypeByMediaType();

// Anything that can be downloaded.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual std::string GetFileEncSHA256() const = 0;
  virtual std::string GetFileSHA256() const = 0;
  virtual std::string GetMediaKey() const = 0;
};
// A record that names its own media type.
class MediaTypeable {
 public:
  virtual ~MediaTypeable() = default;
  virtual MediaType GetMediaType() const = 0;
};

// The media type of a record that names its own; empty otherwise.
MediaType GetMediaType(const DownloadableMessage& message);
// The media type of a protobuf message kind; empty when not listed.
MediaType GetMediaType(const google::protobuf::Message& message);

// A media key expanded for one media type.
struct MediaKeys {
  std::string IV;         // 16 bytes
  std::string CipherKey;  // 32 bytes, AES-256
  std::string MACKey;     // 32 bytes, HMAC-SHA256
};
platform::Result<MediaKeys> getMediaKeys(std::string_view mediaKey, std::string_view mediaType);
// The first 10 bytes of HMAC-SHA256(macKey, iv followed by ciphertext): the
// MAC stored behind an encrypted file.
inline constexpr size_t kMediaMACSize = 10;
std::string mediaFileMAC(std::string_view macKey, std::string_view iv, std::string_view ciphertext);
// The stored form of a file: its AES-256-CBC ciphertext (PKCS#7 padding)
// followed by its MAC, built in one buffer.
platform::Result<std::string> encryptMediaFile(const MediaKeys& keys, std::string_view plaintext);
// Decrypts a file body in its own buffer (no second buffer of the file's
// size) and drops the padding its last byte names.
platform::Status decryptMediaFileInPlace(const MediaKeys& keys, std::string& body);
// `err`, or when its text holds one of the secrets (as is or query-escaped),
// an error of the same text with each replaced by "REDACTED".
platform::Error withoutSecrets(const platform::Error& err, std::initializer_list<std::string_view> secrets);
// Standard base64 with the URL-safe alphabet and padding.
std::string base64URLPadded(std::string_view data);

// The media host answered with another status than 200. Found with
// platform::As; two are the same error when their status codes are.
struct DownloadHTTPError : platform::ErrorDetail {
  int StatusCode = 0;
  platform::http::Headers Headers;
};
// "download failed with status code <n>".
platform::Error NewDownloadHTTPError(int status, platform::http::Headers headers = {});
// Whether `err` is or wraps a DownloadHTTPError with the status of `target`'s.
bool IsDownloadHTTPError(const platform::Error& err, const platform::Error& target);
extern const platform::Error ErrMediaDownloadFailedWith403;
extern const platform::Error ErrMediaDownloadFailedWith404;
extern const platform::Error ErrMediaDownloadFailedWith410;

extern const platform::Error ErrNoMediaHosts;                // "no media hosts"
extern const platform::Error ErrNoURLPresent;                // "no url present"
extern const platform::Error ErrUnknownMediaType;            // "unknown media type"
extern const platform::Error ErrMediaNotEncrypted;           // the record lacks the encrypted hash or the key
extern const platform::Error ErrFileTooShort;                // "file too short"
extern const platform::Error ErrInvalidMediaHMAC;            // "invalid media hmac"
extern const platform::Error ErrInvalidMediaEncSHA256;       // "hash of media ciphertext doesn't match"
extern const platform::Error ErrInvalidMediaSHA256;          // "hash of media plaintext doesn't match"
extern const platform::Error ErrInvalidMediaUnencSHA256;     // "hash of unencrypted media doesn't match"

// The longest wait a "Retry-After" answer can ask of a download.
inline constexpr auto MaxMediaRetryAfter = std::chrono::seconds(60);


// What an upload gives: the media host's answer, and the key, hashes and
// length computed here.
struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  std::string MediaKey;
  std::string FileEncSHA256;
  std::string FileSHA256;
  uint64_t FileLength = 0;
};

// The HTTP exchange of media transfers; tests and benchmarks put in their own.
using MediaHTTPClient =
    std::function<platform::Result<platform::http::Response>(const platform::Context&, const platform::http::Request&)>;

// Whether a failed media download is worth another attempt on the same
// host: a network failure, a "stream error:", or the statuses 429 and 502 to
// 504; never once the context ended.
bool shouldRetryMediaDownload(const platform::Context& ctx, const platform::Error& err);

}  // namespace kolvanic
