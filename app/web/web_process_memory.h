// How much memory the hidden page's web content process uses. WebKitGTK
// names no process for a view, so the footprint is read from /proc: the
// descendants of this process whose program is the web content process, and
// their proportional set size from "smaps_rollup". When the page's process
// cannot be told apart (not exactly one such process), there is no figure.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app::web {

class WebProcessMemory {
 public:
  virtual ~WebProcessMemory() = default;
  // The web content process's proportional set size in bytes; none when unknown.
  virtual std::optional<uint64_t> footprint() const = 0;
};

// The web content process's program name (the last part of its first argument).
inline constexpr char kWebContentProgram[] = "WebKitWebProcess";

class ProcWebProcessMemory : public WebProcessMemory {
 public:
  // `proc` is the process table's root; `self` the process whose descendants count.
  explicit ProcWebProcessMemory(std::filesystem::path proc = "/proc", pid_t self = ::getpid(),
                                std::string program = kWebContentProgram);
  std::optional<uint64_t> footprint() const override;

 private:
  std::filesystem::path proc_;
  pid_t self_;
  std::string program_;
};

}  // namespace app::web
