// Names and folders for files the app writes from outside data: a file name
// from the service (an attachment's name or ID) made safe to use as one
// path component, and the per-user private folders that preview and drag
// copies go into.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace app::images {

// The last path component of `name` without control characters; empty when
// nothing usable is left ("", ".", "..", a name ending in "/").
std::string safeFileName(std::string_view name);

// True when `path`, with symbolic links and ".." resolved, lies inside `folder`.
bool isInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// "<base>/orvane/<name>", made with mode 0700 (the mode is set again when the
// folder already exists), where <base> is XDG_RUNTIME_DIR when set, else the
// user's cache folder. Never the shared temporary folder.
platform::Result<std::filesystem::path> privateFolder(std::string_view name);

// Writes `bytes` to a temporary file beside `path` and renames it into place,
// so a reader never sees half a file.
platform::Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace app::images
