#include "platform/keystore/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/private_files.h"
#include "platform/crypto/crypto.h"

namespace platform::keystore::detail {
namespace {

Error SysError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::string("write failed: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError("failed to open key file", path, errno));
  }
  // A key that other users could read (or replace) protects nothing: refuse it
  // rather than use it, and leave the file for its owner to look at.
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int err = errno;
    close(fd);
    return Fail(SysError("failed to inspect key file", path, err));
  }
  if ((info.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return Fail("key file " + path + " has mode " + mode +
                ", open to other users; it must be 0600 (remove the file to start over with a new key)");
  }
  std::string key(kKeySize + 1, '\0');
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(SysError("failed to read key file", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != kKeySize) return Fail("key file " + path + " does not hold a 32-byte key");
  key.resize(kKeySize);
  return std::optional<std::string>(std::move(key));
}

Result<std::string> CreateKeyFile(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (auto st = MakePrivateDirs(dir); !st) return Fail(st.error());
  auto key = crypto::RandomBytes(kKeySize);
  if (!key) return Fail(key.error());

  // Write a temporary file and link it into place: readers never see a partial
  // key, and when two processes race, the first link wins and both use its key.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return Fail(SysError("failed to create key file in", dir, errno));
  Status written = WriteAll(fd, *key);
  if (written && (fchmod(fd, kPrivateFileMode) != 0 || fsync(fd) != 0)) written = Fail(SysError("failed to write", tmp, errno));
  close(fd);
  if (!written) {
    unlink(tmp.c_str());
    return Fail(written.error());
  }
  const bool linked = link(tmp.c_str(), path.c_str()) == 0;
  const int link_err = errno;
  unlink(tmp.c_str());
  if (!linked && link_err != EEXIST) return Fail(SysError("failed to create key file", path, link_err));

  auto stored = ReadKeyFile(path);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail("key file " + path + " vanished after creation");
  return std::move(**stored);
}

}  // namespace platform::keystore::detail
