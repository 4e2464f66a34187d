// Opening what lies in the shared folder, which any local program can write:
// a folder is entered through its descriptor and every name in it is opened
// from there without following a link (O_NOFOLLOW alone covers only the last
// component of a path), and only real folders and regular files are taken.
// Linked by the application and the widget program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace app::system {

// An open descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `name` inside the folder `dir` (AT_FDCWD: `name` is a path) as a
// folder, never through a link; none for anything else.
FileDescriptor OpenFolder(int dir, const char* name);

// Opens `name` inside the folder `dir` as a regular file, never through a
// link; O_NONBLOCK keeps a planted FIFO from blocking the open.
FileDescriptor OpenRegularFile(int dir, const char* name);

// What `fd` reads to its end; none on a read error or beyond `limit` bytes.
std::optional<std::string> ReadSmallFile(int fd, size_t limit);

}  // namespace app::system
