// Media download ("media.download") and the media files of attachments.
#include "core/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/core.h"
#include "core/store.h"
#include "core/tables.h"
#include "platform/http/identity.h"
#include "platform/http/plain_client.h"
#include "platform/mime/registry.h"
#include "platform/mime/sniff.h"

namespace core {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The desktop browser identity presented by media downloads.
const platform::http::Headers& browserHeaders() {
  // Built on the first call and kept until the process exits. The Sec-Fetch values describe an
  // image load, and they are sent for plain downloads of other kinds too.
  static const platform::http::Headers headers = {
      {"User-Agent", platform::http::identity::kUserAgent},
      {"sec-ch-ua", platform::http::identity::kSecChUa},
      {"sec-ch-ua-platform", platform::http::identity::kSecChUaPlatform},
      {"Sec-Fetch-Dest", "image"},
      {"Sec-Fetch-Mode", "no-cors"},
      {"Sec-Fetch-Site", "cross-site"},
  };
  return headers;
}

std::string mediaDir(const std::string& dataDir) { return (std::filesystem::path(dataDir) / "media").string(); }

// The suffix of a file name from its last ".": kept only when it is a short
// run of ASCII letters and digits, since the name may come from a peer.
std::string fileNameExtension(const std::string& filename) {
  // With "archive.tar.gz" the last dot gives ".gz". With "dir.d/file" the suffix is "d/file",
  // whose slash fails the character check below, so the result is empty.
  size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return "";
  std::string_view ext = std::string_view(filename).substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtensionLength) return "";
  for (char c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
  }
  return filename.substr(dot);
}

// The error number comes in as an argument because clean-up calls made before this point, such as
// close and unlink in failWith, may change errno.
Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// Writes `content` to a fresh temporary file beside `path` (created
// exclusively, never through a symbolic link, mode 0600) and only then puts
// it at `path`, so a reader never finds a partly written file there. With
// `replace` false an existing entry at `path` is kept as it is.
Status writeFileAtomically(const std::string& path, std::string_view content, bool replace) {
  std::filesystem::path target(path);
  // The temporary file shares the target's directory because rename and link work only within one
  // filesystem. mkostemp overwrites the X characters in place, so tmp then holds the real name.
  std::string tmp = (target.parent_path() / ".partial-XXXXXX").string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  auto failWith = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(fileError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod", errno);
  // write may take fewer bytes than asked, so each pass continues at the offset reached. Empty
  // content skips the loop and yields an empty file.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write", errno);
    done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the final name appears; otherwise a system crash could
  // leave that name on a file with missing content.
  if (::fsync(fd) != 0) return failWith("write", errno);
  int closed = ::close(fd);
  // Cleared before the result is checked, so that failWith does not close the number again:
  // another thread may have been given it by then.
  fd = -1;
  if (closed != 0) return failWith("write", errno);
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename", errno);
    return platform::Ok();
  }
  // link() never replaces an existing entry: a file that appeared meanwhile wins.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) return failWith("link", errno);
  ::unlink(tmp.c_str());
  return platform::Ok();
}

std::string peerFileName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  out.reserve(std::min(name.size(), kMaxFileNameBytes));
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The length of the UTF-8 sequence that starts here; a stray byte counts alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the name would otherwise count bytes that are not there: a
    // three-byte lead in last place is clipped to 1.
    len = std::min(len, name.size() - i);
    if (len == 1 && (c < 0x20 || c == 0x7F)) {
      ++i;
      continue;
    }
    if (out.size() + len > kMaxFileNameBytes) break;
    out.append(name.substr(i, len));
    i += len;
  }
  // Tested after the filtering, so two dots with a control character between them are also caught
  // once they have shrunk to "..".
  if (out == "." || out == "..") return "";
  return out;
}

std::string mediaFileBase(std::string_view messageID, std::string_view attachmentID) {
  std::string base;
  base.reserve(messageID.size() + 1 + attachmentID.size());
  base.append(messageID).append("-").append(attachmentID);
  for (char& c : base) {
    if (c == '/' || c == ':' || c == '$' || c == '.') c = '_';
  }
  return base;
}

std::string extensionFor(std::string_view mimeType) {
  std::string_view type = mimeType.substr(0, mimeType.find(';'));
  for (const auto& [known, ext] : kMimeExtensions) {
    if (known == type) return std::string(ext);
  }
  auto exts = platform::mime::SystemRegistry().ExtensionsByType(type);
  return exts.empty() ? "" : exts.front();
}

Result<std::string> httpGet(const platform::Context& ctx, const std::string& url) {
  static platform::http::PlainClient client;
  auto resp = client.Do(ctx, {"GET", url, browserHeaders()});
  if (!resp) return Fail(resp.error());
  // Checked before the body error, so a 404 with a broken body still reads "HTTP 404". Other
  // success codes such as 204 are errors too.
  if (resp->status != 200) return Fail("HTTP " + std::to_string(resp->status));
  if (resp->body_error) return Fail(*resp->body_error);
  return std::move(resp->body);
}

Result<std::string> Core::downloadMedia(const platform::Context& ctx, const std::string& messageID,
                                        const std::string& attachmentID) {
  auto msg = store_->GetMessage(messageID);
  if (!msg) return Fail("unknown message " + messageID);
  const storedAttachment* att = msg->attachment(attachmentID);
  if (!att) return Fail("unknown attachment " + attachmentID);
  // A recorded path counts only while its file exists. A failed check sets ec instead of throwing
  // and leads to a new download.
  if (!att->localPath.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(att->localPath, ec)) return att->localPath;
  }

  Result<std::string> content;
  // Tested first: an attachment with encrypted media never falls back to its plain url. A failure
  // to get the client returns here, without the "download failed" prefix.
  if (att->ox) {
    auto client = waitForConnection<std::shared_ptr<E2EEClient>>(ctx, [this] { return requireE2EE(); });
    if (!client) return Fail(client.error());
    content = (*client)->Download(ctx, *att->ox);
  } else if (att->url.empty() || att->kind == "link") {
    return Fail("attachment has no downloadable media");
  } else {
    content = httpGet(ctx, att->url);
  }
  if (!content) return Fail(Error::Wrap(content.error(), "download failed: %w"));

  std::string ext = fileNameExtension(att->filename);
  if (ext.empty()) {
    // Sniffing is used only when no type is stated. A stated type with no known extension gives a
    // file without one.
    ext = extensionFor(!att->mimeType.empty() ? att->mimeType : platform::mime::Sniff(*content));
  }
  std::string path = mediaDir(dataDir_) + "/" + mediaFileBase(messageID, attachmentID) + ext;
  if (auto written = writeFileAtomically(path, *content, true); !written) return Fail(written.error());
  // Recorded only after the write succeeded, so a failed download leaves the stored path as it
  // was.
  store_->SetAttachmentLocalPath(messageID, attachmentID, path);
  return path;
}

Result<std::string> Core::saveVideoThumbnail(const std::string& messageID, const std::string& attachmentID,
                                             std::string_view jpeg) {
  std::string path = mediaDir(dataDir_) + "/" + mediaFileBase(messageID, attachmentID) + "-thumbnail.jpg";
  std::error_code ec;
  // The first thumbnail wins. Should one appear between this check and the write, the false
  // argument keeps it, and the path is returned either way.
  if (std::filesystem::exists(path, ec)) return path;
  if (auto written = writeFileAtomically(path, jpeg, false); !written) return Fail(written.error());
  return path;
}

}  // namespace core
