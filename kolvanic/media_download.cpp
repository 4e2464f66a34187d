// Downloads of encrypted media: each media host in turn, retries of
// transient failures, and the checks of the file's hashes and MAC before
// and after decryption. Media URLs carry file tokens in their query, so
// errors and log lines name only a URL's host and path.
#include <charconv>
#include <ctime>
#include <typeinfo>

#include "kolvanic/media_transfer.h"
#include "platform/crypto/crypto.h"

namespace kolvanic {

namespace {

// Counted per host: DownloadMediaWithPath starts a new retry loop, and so a new count, for each
// host it turns to.
constexpr int kMediaDownloadAttempts = 5;

// Marks a failure of the HTTP exchange itself (no answer), which is retried.
struct MediaNetworkError : platform::ErrorDetail {};

// Keeps only the text of `err`. The MediaNetworkError detail is what shouldRetryMediaDownload
// looks for, so an error that skips this wrapper is not retried as a network failure.
platform::Error networkError(const platform::Error& err) {
  return platform::Error::WithDetail(err.Text(), std::make_shared<MediaNetworkError>());
}

// The path of a direct path, without its query.
std::string_view withoutQuery(std::string_view path) { return path.substr(0, path.find('?')); }

// "Retry-After" as a delay: whole seconds, or an HTTP date (the time left
// until it; none when past). nullopt when empty or unreadable.
std::optional<std::chrono::nanoseconds> parseRetryAfter(const std::string& value,
                                                        std::chrono::system_clock::time_point now) {
  // nullopt leaves the caller's own delay in place, while a zero delay replaces it and means an
  // immediate retry.
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole value has to be digits: "7" gives seven seconds, while "7 s" or a number too big for
  // int64_t goes on to the date parse and ends as nullopt.
  if (ec == std::errc() && end == value.data() + value.size()) {
    if (seconds < 0) return std::nullopt;
    // The clamp keeps the later conversion to nanoseconds in range: INT32_MAX seconds is about
    // 2.1e18 ns, and int64_t holds about 9.2e18.
    return std::chrono::seconds(std::min<int64_t>(seconds, INT32_MAX));
  }
  std::tm tm{};
  const char* parsed = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the date unreadable, just as a failed parse does.
  if (!parsed || *parsed != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the date by the machine's time zone.
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (when <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
}

}  // namespace

// Whether a failed download is worth another attempt on the same host.
bool shouldRetryMediaDownload(const platform::Context& ctx, const platform::Error& err) {
  // Comes first because a cancelled exchange can also look like a network failure, and retrying it
  // would outlive the caller's context.
  if (ctx.Done() || platform::Is(err, platform::ErrCanceled)) return false;
  if (platform::As<MediaNetworkError>(err)) return true;
  if (err.Text().starts_with("stream error:")) return true;
  if (const auto* http = platform::As<DownloadHTTPError>(err)) {
    const int s = http->StatusCode;
    // Other statuses give up on this host at once. A 500, for example, makes DownloadMediaWithPath
    // go on to the next host without a wait.
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  return false;
}

platform::Result<std::string> internal::MediaTransfer::Download(const platform::Context& ctx,
                                                                const DownloadableMessage& message) {
  const MediaType mediaType = GetMediaType(message);
  if (mediaType.empty()) {
    return platform::Fail(platform::Error::Wrap(ErrUnknownMediaType, std::string("%w ") + typeid(message).name()));
  }
  const std::string directPath = message.GetDirectPath();
  if (directPath.empty()) return platform::Fail(ErrNoURLPresent);
  const std::string encFileHash = message.GetFileEncSHA256();
  const std::string mediaKey = message.GetMediaKey();
  // A record without them would be fetched in the clear and checked only
  // against a hash its sender chose.
  if (encFileHash.empty() || mediaKey.empty()) return platform::Fail(ErrMediaNotEncrypted);
  const auto& mms = mmsTypeByMediaType();
  auto it = mms.find(mediaType);
  // `false` for keepMissingHash makes a record without a plaintext hash fail its check instead of
  // passing unchecked. A type missing from the map goes on with an empty mmsType.
  return DownloadMediaWithPath(ctx, directPath, encFileHash, message.GetFileSHA256(), mediaKey, false, mediaType,
                               it == mms.end() ? std::string() : it->second);
}

platform::Result<std::string> internal::MediaTransfer::DownloadMediaWithPath(
    const platform::Context& ctx, std::string_view directPath, std::string_view encFileHash, std::string_view fileHash,
    std::string_view mediaKey, bool keepMissingHash, const MediaType& mediaType, std::string mmsType) {
  std::string expectedHash(fileHash);
  // The 32 filler bytes pass the length checks in downloadAndDecrypt, so the hash is compared and
  // found different. With keepMissingHash an empty hash stays empty, which skips the check for
  // unencrypted files but still fails it for encrypted ones.
  if (!keepMissingHash && expectedHash.empty()) expectedHash.assign(32, '\0');
  // The path is joined straight to the hostname, so without a slash its first characters would
  // become part of the host or port.
  if (!directPath.starts_with('/')) {
    return platform::Fail("media download path does not start with slash: " + std::string(withoutQuery(directPath)));
  }
  auto conn = RefreshConn(ctx, false);
  if (!conn) return platform::Fail(platform::Error::Wrap(conn.error(), "failed to refresh media connections: %w"));
  if (mmsType.empty()) {
    const auto& mms = mmsTypeByMediaType();
    if (auto it = mms.find(mediaType); it != mms.end()) mmsType = it->second;
  }
  if (conn->Hosts.empty()) return platform::Fail(ErrNoMediaHosts);
  // Starts with "&" because it continues the query of the direct path, which therefore has to
  // contain a "?" already.
  const std::string query = "&hash=" + base64URLPadded(encFileHash) + "&mms-type=" + mmsType + "&__ox-mms=";
  for (size_t i = 0; i < conn->Hosts.size(); ++i) {
    const std::string url = "https://" + conn->Hosts[i].Hostname + std::string(directPath) + query;
    auto got = downloadAndDecrypt(ctx, url, mediaType, mediaKey, encFileHash, expectedHash);
    if (got) return got;
    const platform::Error& err = got.error();
    // These failures end the download and are returned unwrapped. A wrong MAC, a wrong ciphertext
    // hash or a wrong hash of an unencrypted file is not among them, so the next host is asked.
    if (platform::Is(err, ErrInvalidMediaSHA256) || IsDownloadHTTPError(err, ErrMediaDownloadFailedWith403) ||
        IsDownloadHTTPError(err, ErrMediaDownloadFailedWith404) ||
        IsDownloadHTTPError(err, ErrMediaDownloadFailedWith410) || ctx.Done() ||
        platform::Is(err, platform::ErrCanceled)) {
      return got;
    }
    if (i + 1 < conn->Hosts.size()) {
      log_->Warnf("Failed to download media: {}, trying with next host...", err.Text());
      continue;
    }
    return platform::Fail(platform::Error::Wrap(err, "failed to download media from last host: %w"));
  }
  return platform::Fail(ErrNoMediaHosts);  // not reached
}

platform::Result<std::string> internal::MediaTransfer::downloadAndDecrypt(
    const platform::Context& ctx, const std::string& url, const MediaType& mediaType, std::string_view mediaKey,
    std::string_view encFileHash, std::string_view fileHash) {
  // Expanded before the fetch, so a key that cannot be expanded costs no request. The unencrypted
  // road passes through here too, with an empty key, and leaves the result unused.
  auto keys = getMediaKeys(mediaKey, mediaType);
  if (!keys) return platform::Fail(keys.error());
  auto fetched = downloadPossiblyEncryptedMediaWithRetries(ctx, url, encFileHash);
  if (!fetched) return platform::Fail(fetched.error());
  auto& [body, mac] = *fetched;
  // One of the three is enough to demand full verification. A key without an encrypted hash comes
  // back with an empty MAC, so it fails validateMedia instead of being handed out as plain data.
  if (!mediaKey.empty() || !encFileHash.empty() || !mac.empty()) {
    // The MAC is checked before decryption, so the padding of a body that was not made with this
    // key is not interpreted.
    if (!validateMedia(*keys, body, mac)) return platform::Fail(ErrInvalidMediaHMAC);
    // The body becomes the plaintext: a large file is held once, not twice.
    if (auto st = decryptMediaFileInPlace(*keys, body); !st) {
      return platform::Fail(platform::Error::Wrap(st.error(), "failed to decrypt file: %w"));
    }
    if (fileHash.size() != 32 || !platform::crypto::Equal(platform::crypto::Sha256(body), fileHash)) {
      return platform::Fail(ErrInvalidMediaSHA256);
    }
    // `body` is a structured binding, which a plain return would copy; the move hands the buffer
    // on.
    return std::move(body);
  }
  if (!fileHash.empty() &&
      (fileHash.size() != 32 || !platform::crypto::Equal(platform::crypto::Sha256(body), fileHash))) {
    return platform::Fail(ErrInvalidMediaUnencSHA256);
  }
  return std::move(body);
}

bool internal::MediaTransfer::validateMedia(const MediaKeys& keys, std::string_view ciphertext, std::string_view mac) {
  // The unencrypted road yields an empty MAC, which is refused here by its length.
  if (mac.size() != kMediaMACSize) return false;
  return platform::crypto::Equal(mediaFileMAC(keys.MACKey, keys.IV, ciphertext), mac);
}

platform::Result<std::pair<std::string, std::string>>
internal::MediaTransfer::downloadPossiblyEncryptedMediaWithRetries(const platform::Context& ctx, const std::string& url,
                                                                   std::string_view encFileHash) {
  for (int attempt = 1;; ++attempt) {
    platform::Result<std::pair<std::string, std::string>> got;
    if (encFileHash.empty()) {
      auto body = downloadMedia(ctx, url, {});
      if (body) {
        got = std::pair<std::string, std::string>{std::move(*body), {}};
      } else {
        got = platform::Fail(body.error());
      }
    } else {
      got = downloadEncryptedMedia(ctx, url, encFileHash);
    }
    if (got || !shouldRetryMediaDownload(ctx, got.error())) return got;
    // The wait grows by a second per attempt: 1 s, 2 s, 3 s and so on, unless the host names its
    // own delay.
    std::chrono::nanoseconds delay = std::chrono::seconds(attempt);
    if (const auto* http = platform::As<DownloadHTTPError>(got.error())) {
      if (auto after = parseRetryAfter(http->Headers.Get("Retry-After"), settings_().Clock->Now())) delay = *after;
    }
    // Applied after Retry-After, so an answer of 3600 waits 60 s.
    delay = std::min<std::chrono::nanoseconds>(delay, MaxMediaRetryAfter);
    log_->Warnf("Failed to download media due to network error: {}, retrying in {}...", got.error().Text(),
               events::FormatDuration(delay));
    // A context that ends during the wait ends the loop with the error of the sleep, not with that
    // of the download.
    if (auto slept = settings_().Clock->Sleep(ctx, delay); !slept) return platform::Fail(slept.error());
    // The count is checked after the wait, so five failures come with five waits before the last
    // error is returned.
    if (attempt == kMediaDownloadAttempts) return got;
  }
}

platform::Result<std::pair<std::string, std::string>> internal::MediaTransfer::downloadEncryptedMedia(
    const platform::Context& ctx, const std::string& url, std::string_view encFileHash) {
  if (encFileHash.size() != 32) {
    return platform::Fail("invalid checksum length: expected 32, got " + std::to_string(encFileHash.size()));
  }
  auto body = downloadMedia(ctx, url, base64URLPadded(encFileHash));
  if (!body) return platform::Fail(body.error());
  // At least one ciphertext byte must stand before the MAC: 10 bytes are refused, 11 go on to the
  // hash check. This also keeps the subtraction below from wrapping.
  if (body->size() <= kMediaMACSize) return platform::Fail(ErrFileTooShort);
  // The encrypted hash covers ciphertext and MAC together, so it has to be compared before the two
  // are split.
  if (!platform::crypto::Equal(platform::crypto::Sha256(*body), encFileHash)) {
    return platform::Fail(ErrInvalidMediaEncSHA256);
  }
  // The MAC is copied out before the resize cuts it off. A body of 26 bytes becomes 16 of
  // ciphertext and 10 of MAC.
  std::string mac = body->substr(body->size() - kMediaMACSize);
  body->resize(body->size() - kMediaMACSize);
  return std::pair<std::string, std::string>{std::move(*body), std::move(mac)};
}

platform::Result<std::string> internal::MediaTransfer::downloadMedia(const platform::Context& ctx,
                                                                     const std::string& url,
                                                                     std::string_view fileToken) {
  auto resp = doMediaDownloadRequest(ctx, url, fileToken);
  if (!resp) return platform::Fail(resp.error());
  // The status arrived but the body broke off. Marked as a network error, it is retried like an
  // exchange without an answer.
  if (resp->body_error) return platform::Fail(networkError(*resp->body_error));
  return std::move(resp->body);
}

platform::Result<platform::http::Response> internal::MediaTransfer::doMediaDownloadRequest(const platform::Context& ctx,
                                                                                           const std::string& url,
                                                                                           std::string_view fileToken) {
  const Settings s = settings_();
  platform::http::Request req;
  req.url = url;
  req.headers.Add("Origin", s.DefaultOrigin);
  req.headers.Add("Referer", s.DefaultOrigin + "/");
  if (!s.UserAgent.empty()) req.headers.Add("User-Agent", s.UserAgent);
  // Calling an empty std::function would throw, so a missing client becomes an ordinary error,
  // which is not retried.
  if (!s.HTTP) return platform::Fail("failed to prepare request: no media HTTP client");
  auto resp = s.HTTP(ctx, req);
  if (!resp) {
    // Gives the context's own error in place of the client's, so callers see a cancellation and
    // not a network failure.
    if (ctx.Done()) return platform::Fail(ctx.Err());
    return platform::Fail(networkError(withoutSecrets(resp.error(), {fileToken})));
  }
  // The headers travel with the error because the retry loop reads "Retry-After" from them.
  if (resp->status != 200) return platform::Fail(NewDownloadHTTPError(resp->status, std::move(resp->headers)));
  return resp;
}

}  // namespace kolvanic
