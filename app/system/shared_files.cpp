/*
 * Opens folders and regular files relative to a folder's descriptor and reads a file whole up to a
 * limit. ReadSmallFile borrows its descriptor; closing stays with the FileDescriptor that owns it.
 */
#include "app/system/shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace app::system {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor OpenFolder(int dir, const char* name) {
  FileDescriptor fd{::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return fd;
}

FileDescriptor OpenRegularFile(int dir, const char* name) {
  FileDescriptor fd{::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) return {};
  struct stat st {};
  // Checked on the open descriptor, so renaming the path meanwhile can't change the answer; an
  // early return closes it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

std::optional<std::string> ReadSmallFile(int fd, size_t limit) {
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    // Tested before appending: with a limit of 20000, reads of 16384 and 3616 pass, one more byte
    // gives none.
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace app::system
