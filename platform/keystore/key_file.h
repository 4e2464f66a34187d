// The key file backend: a 32-byte key in a file of mode 0600. Only this folder
// includes this header.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace platform::keystore::detail {

inline constexpr size_t kKeySize = 32;

// The key in `path`; none when the file does not exist; an error when the file
// is open to group or other users.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path);
// Creates `path` (and its folder, mode 0700) with a fresh random key unless it
// exists already; gives the key the file holds afterwards.
Result<std::string> CreateKeyFile(const std::string& path);

}  // namespace platform::keystore::detail
