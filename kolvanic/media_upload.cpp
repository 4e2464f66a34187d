// The media connection (the media hosts and their access token, cached for
// the lifetime the server gives it), encrypted uploads and media deletion.
// The access token and the file token travel in URL queries, so errors name
// only a URL's host and path.
#include <map>

#include "kolvanic/media_transfer.h"
#include "platform/base/strings.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace kolvanic {

using binary::Node;

namespace {

// The media host's answer to an upload.
struct uploadAnswer {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  // Ties each JSON key of the answer to the member Unmarshal fills. rawUpload then moves the
  // members one by one into the UploadResponse, so a new field needs an entry here and a move
  // there.
  static auto JsonFields() {
    using platform::json::Field;
    return std::tuple{Field("url", &uploadAnswer::URL), Field("direct_path", &uploadAnswer::DirectPath),
                      Field("handle", &uploadAnswer::Handle), Field("object_id", &uploadAnswer::ObjectID)};
  }
};

// "k=v&..." with the keys in sorted order and the values escaped.
std::string encodeQuery(const std::map<std::string, std::string>& values) {
  // The std::map does the sorting, whatever the order in which the caller lists the pairs:
  // {"token", "t"}, {"auth", "a"} gives "auth=a&token=t".
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += platform::QueryEscape(k) + "=" + platform::QueryEscape(v);
  }
  return out;
}

// All attribute errors of a reader, as "[first second]".
std::string errorList(const binary::AttrUtility& ag) {
  std::string out = "[";
  // The space comes before each error but the first, and a reader without errors gives "[]".
  for (size_t i = 0; i < ag.Errors().size(); ++i) out += (i ? " " : "") + ag.Errors()[i].Text();
  return out + "]";
}

}  // namespace

platform::Result<MediaConn> internal::MediaTransfer::RefreshConn(const platform::Context& ctx, bool force) {
  // The cache gets the current time and a way to query, and decides by itself whether to run
  // queryConn. The settings must carry a Clock, since it is dereferenced here.
  return conn_.Get(settings_().Clock->Now(), force, [&] { return queryConn(ctx); });
}

platform::Result<MediaConn> internal::MediaTransfer::queryConn(const platform::Context& ctx) {
  IQRequest q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = types::ServiceJID;
  q.Content = std::vector<Node>{Node{"media_conn", {}, {}}};
  auto answer = query_(ctx, std::move(q));
  if (!answer) return platform::Fail(platform::Error::Wrap(answer.error(), "failed to query media connections: %w"));
  // Kept in a local because `mc` below refers to its first element, which has to live until the
  // hosts are read.
  const auto children = answer->GetChildren();
  // The emptiness test has to come first: front() on an empty list is undefined.
  if (children.empty() || children.front().Tag != "media_conn") {
    return platform::Fail("failed to query media connections: unexpected child tag");
  }
  const Node& mc = children.front();
  MediaConn conn;
  // Read after the answer has arrived, so FetchedAt doesn't count the wait for the query as age.
  conn.FetchedAt = settings_().Clock->Now();
  auto ag = mc.AttrGetter();
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  // The reader collects errors while the four reads go on, so this one check covers them together
  // and the text lists each failure.
  if (!ag.OK()) return platform::Fail("failed to parse media connections: " + errorList(ag));
  for (const Node& child : mc.GetChildren()) {
    // An unknown child is logged and skipped, whereas a host whose hostname can't be read fails
    // the whole query.
    if (child.Tag != "host") {
      log_->Warnf("Unexpected child in media_conn element: {}", child.String());
      continue;
    }
    auto hag = child.AttrGetter();
    std::string hostname = hag.String("hostname");
    if (!hag.OK()) return platform::Fail("failed to parse media connection host: " + errorList(hag));
    // The server's order must be kept, because rawUpload picks the first or the last host by
    // position.
    conn.Hosts.push_back({std::move(hostname)});
  }
  return conn;
}

platform::Result<UploadResponse> internal::MediaTransfer::Upload(const platform::Context& ctx,
                                                                 std::string_view plaintext,
                                                                 const MediaType& mediaType) {
  UploadResponse resp;
  // The length and FileSHA256 describe the plaintext, while FileEncSHA256 describes the encrypted
  // body that is sent.
  resp.FileLength = plaintext.size();
  // Each upload draws its own 32-byte key. It goes back to the caller in MediaKey, as the file
  // can't be decrypted without it.
  auto key = platform::crypto::RandomBytes(32);
  if (!key) return platform::Fail(key.error());
  resp.MediaKey = std::move(*key);
  resp.FileSHA256 = platform::crypto::Sha256(plaintext);
  auto keys = getMediaKeys(resp.MediaKey, mediaType);
  if (!keys) return platform::Fail(keys.error());
  auto body = encryptMediaFile(*keys, plaintext);
  if (!body) return platform::Fail(body.error());
  // Hashed before the body is moved away below. This hash also becomes the token in the upload's
  // URL.
  resp.FileEncSHA256 = platform::crypto::Sha256(*body);
  // rawUpload gets a view of resp.FileEncSHA256 together with `resp` itself, so it must not change
  // that field while it still uses the view.
  if (auto st = rawUpload(ctx, std::move(*body), resp.FileEncSHA256, mediaType, false, resp); !st) {
    return platform::Fail(st.error());
  }
  return resp;
}

platform::Status internal::MediaTransfer::rawUpload(const platform::Context& ctx, std::string body,
                                                    std::string_view encFileHash, const MediaType& mediaType,
                                                    bool newsletter, UploadResponse& resp) {
  // One snapshot serves the whole upload, so the mode, origin and HTTP client belong together even
  // if the settings change while the connection is refreshed.
  const Settings s = settings_();
  auto conn = RefreshConn(ctx, false);
  if (!conn) return platform::Fail(platform::Error::Wrap(conn.error(), "failed to refresh media connections: %w"));
  if (conn->Hosts.empty()) return platform::Fail(ErrNoMediaHosts);
  const std::string token = base64URLPadded(encFileHash);
  const std::string query = encodeQuery({{"auth", conn->Auth}, {"token", token}});
  std::string mmsType;
  if (auto it = mmsTypeByMediaType().find(mediaType); it != mmsTypeByMediaType().end()) mmsType = it->second;
  std::string prefix = "mms";
  // In this mode an "audio" upload goes to "/ox-zdr/mms/ptt/<token>" instead of
  // "/mms/audio/<token>"; other types keep their name and change only the prefix.
  if (s.Zedadorad) {
    if (mmsType == "audio") mmsType = "ptt";
    prefix = "ox-zdr/mms";
  }
  if (newsletter) {
    mmsType = "newsletter-" + mmsType;
    prefix = "newsletter";
  }
  // front() and back() rely on the check for empty Hosts above. With a single host both modes use
  // the same one.
  const std::string& host = s.Zedadorad ? conn->Hosts.back().Hostname : conn->Hosts.front().Hostname;
  const std::string path = "/" + prefix + "/" + mmsType + "/" + token;
  platform::http::Request req;
  req.method = "POST";
  req.url = "https://" + host + path + "?" + query;
  req.headers.Add("Origin", s.DefaultOrigin);
  req.headers.Add("Referer", s.DefaultOrigin + "/");
  req.body = std::move(body);
  if (!s.HTTP) return platform::Fail("failed to prepare request: no media HTTP client");
  auto answer = s.HTTP(ctx, req);
  if (!answer) {
    // A transport error may quote the URL, which holds both values, so they are removed before the
    // error is wrapped.
    return platform::Fail(
        platform::Error::Wrap(withoutSecrets(answer.error(), {token, conn->Auth}), "failed to execute request: %w"));
  }
  if (answer->status != 200) return platform::Fail("upload failed with status code " + std::to_string(answer->status));
  uploadAnswer parsed;
  if (auto st = platform::json::Unmarshal(answer->body, parsed); !st) {
    return platform::Fail(platform::Error::Wrap(st.error(), "failed to parse upload response: %w"));
  }
  // The host's fields are set only once the answer has been parsed, so a failed upload leaves them
  // as they were.
  resp.URL = std::move(parsed.URL);
  resp.DirectPath = std::move(parsed.DirectPath);
  resp.Handle = std::move(parsed.Handle);
  resp.ObjectID = std::move(parsed.ObjectID);
  return platform::Ok();
}

platform::Status internal::MediaTransfer::DeleteMedia(const platform::Context& ctx, const MediaType& mediaType,
                                                      std::string_view directPath, std::string_view handle,
                                                      std::string_view encFileHash) {
  const Settings s = settings_();
  // Without a direct path there is nothing to delete. That counts as success and asks for no media
  // connection.
  if (directPath.empty()) return platform::Ok();
  auto conn = RefreshConn(ctx, false);
  if (!conn) return platform::Fail(platform::Error::Wrap(conn.error(), "failed to refresh media connections: %w"));
  if (conn->Hosts.empty()) return platform::Fail(ErrNoMediaHosts);
  std::string_view cut = directPath;
  // Only the part before the query is encoded: "/v/1?x=2" becomes "/v/1". A path that begins with
  // '?' is left whole, as cutting it would leave nothing.
  if (auto q = cut.find('?'); q != std::string_view::npos && q > 0) cut = cut.substr(0, q);
  const std::string token = base64URLPadded(encFileHash);
  std::map<std::string, std::string> values{
      {"token", token}, {"d_md", platform::crypto::Base64URLEncode(cut)}, {"auth", conn->Auth}};
  // Adding the handle late doesn't matter for the URL, since the map keeps "e_handle" between
  // "d_md" and "token".
  if (!handle.empty()) values["e_handle"] = std::string(handle);
  std::string mmsType;
  if (auto it = mmsTypeByMediaType().find(mediaType); it != mmsTypeByMediaType().end()) mmsType = it->second;
  platform::http::Request req;
  req.method = "DELETE";
  req.url = "https://" + conn->Hosts.front().Hostname + "/mms/" + mmsType + "/" + token + "?" + encodeQuery(values);
  req.headers.Add("Origin", s.DefaultOrigin);
  req.headers.Add("Referer", s.DefaultOrigin + "/");
  const std::string nonce = nonce_();
  // The nonce goes along only with a handle; a deletion by path alone omits the header even when a
  // nonce exists.
  if (!nonce.empty() && !handle.empty()) req.headers.Add("Companion_user_secret", nonce);
  if (!s.HTTP) return platform::Fail("failed to prepare request: no media HTTP client");
  auto answer = s.HTTP(ctx, req);
  if (!answer) {
    return platform::Fail(
        platform::Error::Wrap(withoutSecrets(answer.error(), {token, conn->Auth}), "failed to execute request: %w"));
  }
  // Any 2xx status counts as deleted, unlike an upload, which must be answered with 200 because
  // its body is read.
  if (answer->status < 200 || answer->status > 299) {
    return platform::Fail("media delete failed with status code " + std::to_string(answer->status));
  }
  return platform::Ok();
}

}  // namespace kolvanic
