/*
 * Makes outside names usable as file names, checks where a path really leads, and provides private
 * folders and whole-file writes. privateFolder() passes its name through safeFileName() before
 * using it as a folder.
 */
#include "app/images/file_names.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace app::images {

namespace fs = std::filesystem;

std::string safeFileName(std::string_view name) {
  if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 names survive.
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  // Checked after the control characters are gone, since a name such as "." 0x01 "." only becomes
  // ".." then.
  if (out == "." || out == "..") return {};
  return out;
}

bool isInsideFolder(const fs::path& path, const fs::path& folder) {
  if (!path.is_absolute() || folder.empty()) return false;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto rel = real.lexically_relative(root);
  // Compared by components, not as text: "/a/bc" seen from "/a/b" is "../bc" and so outside. The
  // folder itself, ".", does not count as inside.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

platform::Result<fs::path> privateFolder(std::string_view name) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::path(g_get_user_cache_dir());
  fs::path app = base / "orvane";
  fs::path folder = app / safeFileName(name);
  // The parent comes first, as mkdir() makes one level only.
  for (const fs::path& dir : {app, folder}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return platform::Fail("cannot create " + dir.string() + ": " + ec.message());
      } else {
        return platform::Fail("cannot create " + dir.string() + ": " + std::strerror(errno));
      }
    }
    struct stat st {};
    // lstat() does not follow a link, so a symbolic link in the folder's place is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      return platform::Fail(dir.string() + " is not a folder of this user");
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
      return platform::Fail("cannot restrict " + dir.string() + ": " + std::strerror(errno));
    }
  }
  return folder;
}

platform::Status writeFileAtomically(const fs::path& path, std::string_view bytes) {
  // Beside the target because rename() replaces a file in one step only within a file system.
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return platform::Fail("cannot write beside " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == bytes.size() && ::close(fd) == 0;
  // Only after a short write; otherwise the line above has already closed fd.
  if (done != bytes.size()) ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return platform::Fail("cannot write " + path.string());
  }
  return {};
}

}  // namespace app::images
