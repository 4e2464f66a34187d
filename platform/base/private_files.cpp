/*
 * Creates folders and files with owner-only modes and reports failures as errors that name the
 * path and the system's reason. Missing folders are made from the top down. New files are opened
 * through one function, and the copy and the write add exclusive creation to it, so an existing
 * entry makes them fail instead of being overwritten.
 */
#include "platform/base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The error number is an argument, read at the call, so building the strings here cannot change
// which failure is reported.
Error sysError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status MakePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("not a directory: " + dir.string());
  }
  // Parents come first: for a/b/c with only a present, b is made before c. A root is its own
  // parent, which ends the recursion.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto made = MakePrivateDirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();  // made meanwhile
    return Fail(sysError("failed to create", dir, errno));
  }
  // The umask only narrows; a narrower folder would not be usable.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return Fail(sysError("failed to set the mode of", dir, errno));
  return Ok();
}

Result<int> OpenPrivateFile(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
  if (fd < 0) return Fail(sysError("failed to open", path, errno));
  return fd;
}

Status CopyPrivateFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Non-blocking: opening a FIFO must not wait for a writer before the check below.
  Fd in{::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return Fail(sysError("failed to open", from, errno));
  struct stat st {};
  // Asks the open descriptor, so the answer concerns the very file that will be read, even if the
  // path is replaced meanwhile.
  if (::fstat(in.fd, &st) != 0) return Fail(sysError("failed to read", from, errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + from.string());
  auto out = OpenPrivateFile(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!out) return Fail(out.error());
  Fd made{*out};
  // Usable only once this call has created the new file, since it removes it. The error number is
  // passed by value because unlink may change errno.
  auto failWith = [&](std::string_view what, const std::filesystem::path& path, int err) {
    ::unlink(to.c_str());
    return Fail(sysError(what, path, err));
  };
  if (::fchmod(made.fd, kPrivateFileMode) != 0) return failWith("failed to set the mode of", to, errno);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("failed to read", from, errno);
    if (n == 0) break;
    // A write may take fewer bytes than offered: if 40000 of 65536 are taken, the next one offers
    // the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(made.fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failWith("failed to write", to, errno);
      done += w;
    }
  }
  // Closed by hand because close can report a late write failure, which the destructor would drop;
  // -1 then stops a second close.
  const int closed = ::close(made.fd);
  made.fd = -1;
  if (closed != 0) return failWith("failed to write", to, errno);
  return Ok();
}

Status WriteNewPrivateFile(const std::filesystem::path& path, std::string_view bytes) {
  auto opened = OpenPrivateFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail("failed to write " + path.string() + ": " + std::strerror(err));
    }
    done += size_t(w);
  }
  if (::close(fd) != 0) return Fail("failed to write " + path.string() + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace platform
