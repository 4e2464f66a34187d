// Checking that what a test's run made on disk is the user's alone.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// Every entry under `root` (itself included, links not followed) that is not
// owner-only — a folder of mode other than 0700, a file of mode other than
// 0600 — as "<path relative to root> <octal mode>". Empty when all are.
inline std::vector<std::string> NotOwnerOnly(const std::filesystem::path& root) {
  std::vector<std::string> wrong;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const unsigned mode = st.st_mode & 07777;
    const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if (mode == want) return;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    wrong.push_back(p.lexically_relative(root).string() + " " + octal);
  };
  check(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) check(it->path());
  return wrong;
}

}  // namespace testkit
