// Encrypted media transfers: downloads from each media host in turn (with
// retries of transient failures and the checks of hashes and MAC), uploads,
// deletions and the media connection they share. A transfer takes the cached
// media connection, the info-query function that asks for a new one and the
// client's settings of the moment, not the client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kolvanic/binary/node.h"
#include "kolvanic/internal/media_conn_cache.h"
#include "kolvanic/media.h"
#include "kolvanic/request.h"
#include "kolvanic/util/log/log.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/message.h"

namespace kolvanic::internal {

class MediaTransfer {
 public:
  // What a transfer reads of the client's options and hooks, at the time it reads them.
  struct Settings {
    std::string DefaultOrigin;
    std::string UserAgent;     // the Zedadorad one in Zedadorad mode
    bool Zedadorad = false;    // uploads go to the last host under "ox-zdr/mms"
    std::shared_ptr<platform::Clock> Clock;
    MediaHTTPClient HTTP;      // none: every exchange fails
  };
  using SettingsSource = std::function<Settings()>;
  // Sends an info query and waits for its answer.
  using QueryFunc = std::function<platform::Result<binary::Node>(const platform::Context&, IQRequest)>;
  // The companion meta nonce a deletion of an uploaded handle carries (empty: none).
  using NonceSource = std::function<std::string()>;

  MediaTransfer(MediaConnCache& conn, SettingsSource settings, QueryFunc query, NonceSource nonce,
                util::log::LoggerPtr log)
      : conn_(conn),
        settings_(std::move(settings)),
        query_(std::move(query)),
        nonce_(std::move(nonce)),
        log_(std::move(log)) {}

  // The decrypted file of a downloadable record; a record without its
  // encrypted hash or key is refused.
  platform::Result<std::string> Download(const platform::Context& ctx, const DownloadableMessage& message);
  // Downloads from each media host in turn. Without `encFileHash` the file is
  // fetched in the clear and checked against `fileHash` only; a missing
  // `fileHash` fails the check unless `keepMissingHash`.
  platform::Result<std::string> DownloadMediaWithPath(const platform::Context& ctx, std::string_view directPath,
                                                      std::string_view encFileHash, std::string_view fileHash,
                                                      std::string_view mediaKey, bool keepMissingHash,
                                                      const MediaType& mediaType, std::string mmsType);
  platform::Result<UploadResponse> Upload(const platform::Context& ctx, std::string_view plaintext,
                                          const MediaType& mediaType);
  platform::Status DeleteMedia(const platform::Context& ctx, const MediaType& mediaType, std::string_view directPath,
                               std::string_view handle, std::string_view encFileHash);
  // The cached media connection, queried anew when absent, expired or forced.
  // Concurrent callers share one query.
  platform::Result<MediaConn> RefreshConn(const platform::Context& ctx, bool force);

 private:
  platform::Result<MediaConn> queryConn(const platform::Context& ctx);
  // Posts an encrypted body; fills the media host's fields of `resp`.
  platform::Status rawUpload(const platform::Context& ctx, std::string body, std::string_view encFileHash,
                             const MediaType& mediaType, bool newsletter, UploadResponse& resp);
  platform::Result<std::string> downloadAndDecrypt(const platform::Context& ctx, const std::string& url,
                                                   const MediaType& mediaType, std::string_view mediaKey,
                                                   std::string_view encFileHash, std::string_view fileHash);
  // (body, MAC); the MAC is empty for a file fetched in the clear.
  platform::Result<std::pair<std::string, std::string>> downloadPossiblyEncryptedMediaWithRetries(
      const platform::Context& ctx, const std::string& url, std::string_view encFileHash);
  platform::Result<std::pair<std::string, std::string>> downloadEncryptedMedia(const platform::Context& ctx,
                                                                               const std::string& url,
                                                                               std::string_view encFileHash);
  // `fileToken` is kept out of error texts.
  platform::Result<std::string> downloadMedia(const platform::Context& ctx, const std::string& url,
                                              std::string_view fileToken);
  platform::Result<platform::http::Response> doMediaDownloadRequest(const platform::Context& ctx,
                                                                    const std::string& url,
                                                                    std::string_view fileToken);
  static bool validateMedia(const MediaKeys& keys, std::string_view ciphertext, std::string_view mac);

  MediaConnCache& conn_;
  const SettingsSource settings_;
  const QueryFunc query_;
  const NonceSource nonce_;
  const util::log::LoggerPtr log_;
};

}  // namespace kolvanic::internal
