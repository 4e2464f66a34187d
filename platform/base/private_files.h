// Folders and files the program makes under the user's data are the user's
// alone: every folder mode 0700 and every file 0600, whatever the umask.
// Everything that makes one goes through here, so no path makes one wider.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/error.h"

namespace platform {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` and every missing parent, each new folder with mode 0700.
// Folders that exist already are left as they are; an entry in the way that
// is not a folder is an error.
Status MakePrivateDirs(const std::filesystem::path& dir);

// Opens `path` with the open(2) `flags` (O_CLOEXEC is added); a file that
// O_CREAT creates gets mode 0600. The descriptor, or the error.
Result<int> OpenPrivateFile(const std::filesystem::path& path, int flags);

// Copies the regular file `from` to `to`, a new file of mode 0600; an entry
// already at `to` (a link included) is an error. A partial copy is removed.
Status CopyPrivateFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to `path`, a new file of mode 0600; an entry already at
// `path` (a link included) is an error.
Status WriteNewPrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
