/*
 * Restarts the program in place: request() only sets a flag and calls the quit callback, and
 * execIfRequested() later hands the path read at construction and the saved arguments to execv.
 */
#include "app/shell/relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <filesystem>

namespace app::shell {

Relauncher::Relauncher(std::vector<std::string> argv, std::function<void()> quit)
    : argv_(std::move(argv)), quit_(std::move(quit)), program_(SelfExecutable()) {}

void Relauncher::request() {
  // Set before the callback runs, so code reached from quit_ already sees the request.
  requested_ = true;
  if (quit_) quit_();
}

platform::Status Relauncher::execIfRequested() const {
  if (!requested_) return platform::Ok();
  if (program_.empty()) return platform::Fail("the program's own path is unknown");
  return Exec(program_, argv_);
}

platform::Status Relauncher::Exec(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 2);
  // The pointers borrow from argv, which must stay alive until execv; it does not modify the
  // strings, hence the const_cast.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  // Reached only on failure, since a successful execv does not return.
  return platform::Fail(std::string("exec ") + program + ": " + std::strerror(errno));
}

std::string Relauncher::SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace app::shell
