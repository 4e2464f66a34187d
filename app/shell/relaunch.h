// Relaunching the application for an account switch: the running application
// is asked to end normally; once its main loop has returned, the program
// replaces itself with a new run of the same executable and arguments
// (execv with an argument list; no shell ever reads them). The new run reads
// the user defaults written before the request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace app::shell {

class Relauncher {
 public:
  // `argv`: the program's arguments (argv[0] first); `quit`: asks the
  // application to terminate with its usual handlers.
  Relauncher(std::vector<std::string> argv, std::function<void()> quit);

  // Marks the relaunch and asks the application to quit.
  void request();
  bool requested() const { return requested_; }

  // To call after the application has ended: when a relaunch was requested,
  // runs the program again in this process. Returns only on failure (or
  // Ok() when none was requested).
  platform::Status execIfRequested() const;

  // Replaces the process with `program` run with `argv` (argv[0] included).
  static platform::Status Exec(const std::string& program, const std::vector<std::string>& argv);
  // The path of the running executable.
  static std::string SelfExecutable();

 private:
  std::vector<std::string> argv_;
  std::function<void()> quit_;
  std::string program_;
  bool requested_ = false;
};

}  // namespace app::shell
