// Encrypted media shared by downloads and uploads: the media-type tables, the
// key expansion, the file MAC, and the errors of media transfers.
#include "kolvanic/media.h"

#include <google/protobuf/message.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/base/strings.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

// These three carry a DownloadHTTPError detail with the status, so IsDownloadHTTPError can match
// them against a download error whose headers differ.
const platform::Error ErrMediaDownloadFailedWith403 = NewDownloadHTTPError(403);
const platform::Error ErrMediaDownloadFailedWith404 = NewDownloadHTTPError(404);
const platform::Error ErrMediaDownloadFailedWith410 = NewDownloadHTTPError(410);
const platform::Error ErrNoMediaHosts = platform::Error::Sentinel("no media hosts");
const platform::Error ErrNoURLPresent = platform::Error::Sentinel("no url present");
const platform::Error ErrUnknownMediaType = platform::Error::Sentinel("unknown media type");
const platform::Error ErrMediaNotEncrypted =
    platform::Error::Sentinel("refusing to download media without encrypted hash and media key");
const platform::Error ErrFileTooShort = platform::Error::Sentinel("file too short");
const platform::Error ErrInvalidMediaHMAC = platform::Error::Sentinel("invalid media hmac");
const platform::Error ErrInvalidMediaEncSHA256 = platform::Error::Sentinel("hash of media ciphertext doesn't match");
const platform::Error ErrInvalidMediaSHA256 = platform::Error::Sentinel("hash of media plaintext doesn't match");
const platform::Error ErrInvalidMediaUnencSHA256 = platform::Error::Sentinel("hash of unencrypted media doesn't match");

// Keyed by the message's short protobuf name, without its package, because GetMediaType looks it
// up by the descriptor's name(). The table is built on first use and shared afterwards.
const std::map<std::string, MediaType, std::less<>>& mediaTypeByMessageKind() {
  static const std::map<std::string, MediaType, std::less<>> table{
      {"ImageMessage", std::string(MediaImage)},
      {"AudioMessage", std::string(MediaAudio)},
      {"VideoMessage", std::string(MediaVideo)},
      {"DocumentMessage", std::string(MediaDocument)},
      {"StickerMessage", std::string(MediaImage)},
      {"StickerMetadata", std::string(MediaImage)},
      {"StickerPackMessage", std::string(MediaStickerPack)},
      {"HistorySyncNotification", std::string(MediaHistory)},
      {"ExternalBlobReference", std::string(MediaAppState)},
  };
  return table;
}

const std::map<MediaType, std::string, std::less<>>& mmsTypeByMediaType() {
  static const std::map<MediaType, std::string, std::less<>> table{
      {std::string(MediaImage), "image"},
      {std::string(MediaAudio), "audio"},
      {std::string(MediaVideo), "video"},
      {std::string(MediaDocument), "document"},
      {std::string(MediaHistory), "md-msg-hist"},
      {std::string(MediaAppState), "md-app-state"},
      {std::string(MediaStickerPack), "sticker-pack"},
      {std::string(MediaLinkThumbnail), "thumbnail-link"},
  };
  return table;
}

// Asks the object itself: a message that does not implement MediaTypeable gives an empty type,
// which callers must treat as unknown.
MediaType GetMediaType(const DownloadableMessage& message) {
  if (const auto* typed = dynamic_cast<const MediaTypeable*>(&message)) return typed->GetMediaType();
  return {};
}

MediaType GetMediaType(const google::protobuf::Message& message) {
  const auto& table = mediaTypeByMessageKind();
  auto it = table.find(message.GetDescriptor()->name());
  return it == table.end() ? MediaType{} : it->second;
}

// Stretches one media key into an IV of 16 bytes and two keys of 32 bytes. The media type goes
// into the expansion, so the same media key yields different keys for an image and a video, and
// both sides must use the same type. Bytes 80 to 111 of the output are derived but not used here.
platform::Result<MediaKeys> getMediaKeys(std::string_view mediaKey, std::string_view mediaType) {
  auto expanded = platform::crypto::HkdfSha256(mediaKey, "", mediaType, 112);
  if (!expanded) return platform::Fail(expanded.error());
  return MediaKeys{expanded->substr(0, 16), expanded->substr(16, 32), expanded->substr(48, 32)};
}

// Authenticates the IV followed by the ciphertext and keeps only the first kMediaMACSize bytes of
// the HMAC-SHA256.
std::string mediaFileMAC(std::string_view macKey, std::string_view iv, std::string_view ciphertext) {
  // In two parts, so that a large file is not copied behind its IV first.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr,
                                                               &EVP_MAC_CTX_free);
  // The parameter takes a non-const pointer, hence a local array; the length 0 passed with it
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(macKey.data());
  // The chain stops at the first failing call, and a null context, which also covers a failed
  // fetch, is caught before it is used. The length check keeps the copy below within the bytes
  // written.
  if (!ctx || EVP_MAC_init(ctx.get(), key, macKey.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(iv.data()), iv.size()) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1 || len < kMediaMACSize) {
    throw std::runtime_error("HMAC-SHA256 failed");  // OpenSSL without HMAC is a broken installation
  }
  return std::string(reinterpret_cast<const char*>(out), kMediaMACSize);
}

// Returns the ciphertext with its MAC appended, in a single string.
platform::Result<std::string> encryptMediaFile(const MediaKeys& keys, std::string_view plaintext) {
  if (keys.CipherKey.size() != 32 || keys.IV.size() != 16) return platform::Fail("failed to encrypt file: bad key size");
  // CBC padding adds 1 to 16 bytes, so a full last block gains a whole extra one: 0 bytes become
  // 16, 15 become 16, and 16 become 32.
  const size_t sealedSize = plaintext.size() - plaintext.size() % 16 + 16;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out;
  // Lives outside the lambda because that can only return a length; a failure inside is reported
  // through this flag and an empty string.
  bool ok = c != nullptr;
  // One buffer with room for the MAC, written without being zeroed first.
  out.resize_and_overwrite(sealedSize + kMediaMACSize, [&](char* buf, size_t) {
    auto* p = reinterpret_cast<unsigned char*>(buf);
    int n = 0, tail = 0;
    ok = ok &&
         EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr,
                            reinterpret_cast<const unsigned char*>(keys.CipherKey.data()),
                            reinterpret_cast<const unsigned char*>(keys.IV.data())) == 1;
    // EVP takes an int length: feed large files in pieces.
    size_t done = 0;
    // Counted apart from the input, since an update writes only complete blocks. For 20 bytes the
    // loop writes 16, and the final call adds the 16 that hold the other 4 and the padding. Empty
    // input skips the loop and gets its one block from the final call.
    size_t written = 0;
    while (ok && done < plaintext.size()) {
      const size_t chunk = std::min<size_t>(plaintext.size() - done, 1 << 30);
      ok = EVP_EncryptUpdate(c.get(), p + written, &n, reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                             static_cast<int>(chunk)) == 1;
      done += chunk;
      written += static_cast<size_t>(n);
    }
    ok = ok && EVP_EncryptFinal_ex(c.get(), p + written, &tail) == 1;
    written += static_cast<size_t>(tail);
    if (!ok || written != sealedSize) return size_t{0};
    // The MAC covers the finished ciphertext, padding block included, so it can only be computed
    // after the final call.
    const std::string mac = mediaFileMAC(keys.MACKey, keys.IV, std::string_view(buf, sealedSize));
    std::memcpy(buf + sealedSize, mac.data(), kMediaMACSize);
    return sealedSize + kMediaMACSize;
  });
  if (!ok || out.size() != sealedSize + kMediaMACSize) return platform::Fail("failed to encrypt file: encryption failed");
  return out;
}

// Expects the ciphertext alone, without the MAC that encryptMediaFile appends, and checks no MAC
// itself. After an error the body may already be partly overwritten, so its content must not be
// used.
platform::Status decryptMediaFileInPlace(const MediaKeys& keys, std::string& body) {
  if (keys.CipherKey.size() != 32 || keys.IV.size() != 16) return platform::Fail("bad key size");
  if (body.empty() || body.size() % 16 != 0) {
    return platform::Fail("ciphertext isn't a multiple of block size: " + std::to_string(body.size()) + " / 16");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  bool ok = c != nullptr &&
            EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(keys.CipherKey.data()),
                               reinterpret_cast<const unsigned char*>(keys.IV.data())) == 1 &&
            EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1;
  // In place: OpenSSL's CBC allows the output to be the input itself.
  auto* p = reinterpret_cast<unsigned char*>(body.data());
  size_t done = 0;
  while (ok && done < body.size()) {
    // Both the piece size and the body are multiples of 16. With OpenSSL's padding off, each
    // update therefore writes exactly as much as it reads, which keeps the input and output
    // positions equal, as working in place needs.
    const size_t chunk = std::min<size_t>(body.size() - done, 1 << 30);
    int n = 0;
    ok = EVP_DecryptUpdate(c.get(), p + done, &n, p + done, static_cast<int>(chunk)) == 1 &&
         static_cast<size_t>(n) == chunk;
    done += chunk;
  }
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(c.get(), p + done, &tail) == 1 && tail == 0;
  if (!ok) return platform::Fail("decryption failed");
  // The last byte tells how many bytes to cut: a body of 32 bytes ending in 5 shrinks to 27. The
  // cast matters because a plain char of 128 or more may be negative and would turn into a huge
  // size.
  const size_t pad = static_cast<unsigned char>(body.back());
  if (pad > body.size()) {
    return platform::Fail("padding is greater then the length: " + std::to_string(pad) + " / " +
                          std::to_string(body.size()));
  }
  body.resize(body.size() - pad);
  return platform::Ok();
}

platform::Error NewDownloadHTTPError(int status, platform::http::Headers headers) {
  auto detail = std::make_shared<DownloadHTTPError>();
  detail->StatusCode = status;
  detail->Headers = std::move(headers);
  return platform::Error::WithDetail("download failed with status code " + std::to_string(status), std::move(detail));
}

// Compares the status code alone and ignores headers and text. If either error lacks the detail,
// the answer is false.
bool IsDownloadHTTPError(const platform::Error& err, const platform::Error& target) {
  const auto* got = platform::As<DownloadHTTPError>(err);
  const auto* want = platform::As<DownloadHTTPError>(target);
  return got && want && got->StatusCode == want->StatusCode;
}

platform::Error withoutSecrets(const platform::Error& err, std::initializer_list<std::string_view> secrets) {
  std::string text = err.Text();
  bool changed = false;
  for (std::string_view secret : secrets) {
    // An empty string is found at every position, so searching for one would never end.
    if (secret.empty()) continue;
    // A secret inside a URL query appears in escaped form, so both spellings are searched for.
    for (const std::string& form : {std::string(secret), platform::QueryEscape(secret)}) {
      for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
        text.replace(at, form.size(), "REDACTED");
        changed = true;
      }
    }
  }
  // A changed error is rebuilt from its text alone and loses its detail, so IsDownloadHTTPError no
  // longer matches it; an unchanged one is returned as it was.
  return changed ? platform::Error(std::move(text)) : err;
}

// Swaps just the two characters that have a meaning of their own in URLs and keeps any '=' at the
// end: the bytes FB FF encode to "+/8=" and come out as "-_8=".
std::string base64URLPadded(std::string_view data) {
  std::string out = platform::crypto::Base64Encode(data);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace kolvanic
