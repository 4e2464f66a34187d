// Media files of attachments: their names in the data directory's media
// folder, file extensions by MIME type, and the plain download of a URL.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace core {

// Bounds of file names that come from peers.
inline constexpr size_t kMaxFileNameBytes = 200;
inline constexpr size_t kMaxExtensionLength = 10;

// A file name sent by a peer, made safe to show and to keep: its last path
// component (after any "/" or "\\"), without control characters, cut at a
// character boundary to kMaxFileNameBytes; "." and ".." become empty.
std::string peerFileName(std::string_view name);

// The base file name of an attachment's media: message ID, "-" and
// attachment ID, with every "/", ":", "$" and "." replaced by "_".
std::string mediaFileBase(std::string_view messageID, std::string_view attachmentID);

// The file extension (with its leading dot) for a MIME type: the text before
// the first ";" looked up exactly in the app's table, else the alphabetically
// first extension the system registry lists for it; empty when there is none.
std::string extensionFor(std::string_view mimeType);

// Writes `content` to a fresh temporary file beside `path` (created
// exclusively, never through a symbolic link, mode 0600) and only then puts
// it at `path`. With `replace` false an existing entry at `path` is kept.
platform::Status writeFileAtomically(const std::string& path, std::string_view content, bool replace);

// GETs `url` with a fixed desktop browser's headers and no cookies; the
// context's deadline bounds the whole exchange. Only http and https are
// followed. The body of a 200 answer, else the error "HTTP <status>".
platform::Result<std::string> httpGet(const platform::Context& ctx, const std::string& url);

}  // namespace core
