/*
 * Exercises the private file and folder helpers on a real file system. Each test clears the umask
 * and then builds its own temporary tree, which is removed before the old umask returns. Refused
 * copies and writes are checked by what is left on disk as well as by the returned status.
 */
#include "platform/base/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>


using namespace platform;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string that holds the whole path.
    std::string tmpl = (fs::temp_directory_path() / "private-files-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Runs the test with no umask, so only the code decides the modes.
struct NoUmask {
  // umask sets the new mask and returns the old one, so this one initializer both saves and clears
  // it. The mask belongs to the whole process, hence the restore.
  mode_t old = ::umask(0);
  ~NoUmask() { ::umask(old); }
};

// lstat describes a link itself and not its target. A missing entry gives 0, which differs from
// every mode the tests expect.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& text, unsigned mode) {
  // The stream is a temporary, so the text is flushed and the file closed before the mode is
  // changed.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

TEST(PrivateFiles, MakesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
  NoUmask noUmask;
  TempDir t;
  fs::create_directory(t.path / "shared");
  ::chmod((t.path / "shared").c_str(), 0755);
  Write(t.path / "file", "x", 0600);
  struct Case {
    const char* dir;
    bool ok;
    std::vector<std::pair<const char*, unsigned>> modes;  // path -> mode afterwards
  } cases[] = {
      {"a/b/c", true, {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
      {"shared/new", true, {{"shared", 0755}, {"shared/new", 0700}}},  // an existing parent keeps its mode
      {"shared", true, {{"shared", 0755}}},
      {"file/sub", false, {{"file", 0600}}},  // a file in the way
      {"file", false, {{"file", 0600}}},
  };
  // The cases share one tree and run in order, so "shared" already holds "new" when its own case
  // comes. Modes are compared after failures too, which shows that the file in the way was left
  // alone.
  for (const auto& tc : cases) {
    auto st = MakePrivateDirs(t.path / tc.dir);
    EXPECT_EQ(bool(st), tc.ok) << tc.dir << ": " << ErrorText(st);
    for (const auto& [path, mode] : tc.modes) EXPECT_EQ(ModeOf(t.path / path), mode) << tc.dir << " " << path;
  }
}

TEST(PrivateFiles, OpenCreatesOwnerOnlyFiles) {
  NoUmask noUmask;
  TempDir t;
  auto fd = OpenPrivateFile(t.path / "log", O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_TRUE(fd) << fd.error().Text();
  ::close(*fd);
  EXPECT_EQ(ModeOf(t.path / "log"), 0600u);
  // O_CREAT makes the file but not its folder, so this open fails, and the message has to name the
  // full path.
  auto missing = OpenPrivateFile(t.path / "none" / "log", O_WRONLY | O_CREAT);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(t.path.string() + "/none/log"), std::string::npos) << missing.error().Text();
}

TEST(PrivateFiles, CopyMakesANewOwnerOnlyFileAndNeverOverwrites) {
  NoUmask noUmask;
  TempDir t;
  // With a 64 KiB buffer, 200 KiB means three full blocks and one of 8 KiB. The odd byte set below
  // lies in the first block, so blocks written in the wrong order would show.
  std::string big(200 * 1024, 'z');  // more than one read
  big[12345] = 'q';
  Write(t.path / "src", big, 0644);
  Write(t.path / "taken", "old", 0644);
  fs::create_directory(t.path / "folder");
  // The target does not exist, so following the link would create it, and the check after the loop
  // would find it.
  fs::create_symlink(t.path / "elsewhere", t.path / "link");
  ASSERT_EQ(::mkfifo((t.path / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(CopyPrivateFile(t.path / "src", t.path / "copy"));
  EXPECT_EQ(Read(t.path / "copy"), big);
  EXPECT_EQ(ModeOf(t.path / "copy"), 0600u);

  struct Case {
    const char* from;
    const char* to;
  } refused[] = {
      {"src", "taken"},     // an existing file stays as it was
      {"src", "link"},      // a link is never followed
      {"missing", "out1"},  // nothing to copy: no file is left behind
      {"folder", "out2"},   // not a regular file
      {"fifo", "out3"},     // refused at once, not blocked waiting for a writer
  };
  for (const auto& tc : refused) {
    EXPECT_FALSE(CopyPrivateFile(t.path / tc.from, t.path / tc.to)) << tc.from << " -> " << tc.to;
  }
  EXPECT_EQ(Read(t.path / "taken"), "old");
  EXPECT_FALSE(fs::exists(t.path / "elsewhere"));
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "out1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "out2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "out3")));
}

}  // namespace

TEST(PrivateFiles, WriteNewMakesAnOwnerOnlyFileAndNeverOverwrites) {
  NoUmask noUmask;
  TempDir t;
  ASSERT_TRUE(WriteNewPrivateFile(t.path / "new", "bytes"));
  EXPECT_EQ(Read(t.path / "new"), "bytes");
  EXPECT_EQ(ModeOf(t.path / "new"), 0600u);
  Write(t.path / "taken", "old", 0644);
  fs::create_symlink(t.path / "elsewhere", t.path / "link");
  EXPECT_FALSE(WriteNewPrivateFile(t.path / "taken", "new"));
  EXPECT_FALSE(WriteNewPrivateFile(t.path / "link", "new"));
  EXPECT_EQ(Read(t.path / "taken"), "old");
  EXPECT_FALSE(fs::exists(t.path / "elsewhere"));
}
