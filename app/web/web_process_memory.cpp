/*
 * Reports the proportional set size of the one descendant process that runs a given program,
 * taking everything from the process table directory. The table is scanned once into a
 * parent-to-child map, the map is walked from the starting process, and program names are compared
 * along the way. Processes whose files cannot be read are skipped, while zero or several matches
 * give no figure. Only after a single match is its memory summary opened and parsed.
 */
#include "app/web/web_process_memory.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace app::web {

namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// commonly report a size of zero.
std::optional<std::string> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what refuses
  // "12ab". Empty and out-of-range text set the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parent in "stat": "pid (command) state ppid …"; the command may hold spaces and ")".
std::optional<pid_t> ParentOf(std::string_view stat) {
  // Searching from the right steps over any ")" in the command: "7 (a) b) S 3" leaves " S 3", so
  // the parent is 3.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(stat.substr(close + 1))};
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return Number<pid_t>(ppid);
}

// The last part of the first argument in "cmdline".
std::string ProgramOf(std::string_view cmdline) {
  // Arguments end in NUL. With no NUL, find gives npos and the whole text is taken.
  std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  size_t slash = first.rfind('/');
  return std::string(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

// "Pss:" of "smaps_rollup", in bytes.
std::optional<uint64_t> PssOf(std::string_view rollup) {
  std::istringstream lines{std::string(rollup)};
  std::string line;
  while (std::getline(lines, line)) {
    // The colon matters: the summary also has lines such as "Pss_Anon:", which must not be taken
    // for the total.
    if (!line.starts_with("Pss:")) continue;
    std::istringstream fields(line.substr(4));
    std::string kb, unit;
    if (!(fields >> kb >> unit) || unit != "kB") return std::nullopt;
    auto n = Number<uint64_t>(kb);
    // Refuses a count whose conversion to bytes would wrap around.
    if (!n || *n > UINT64_MAX / 1024) return std::nullopt;
    return *n * 1024;
  }
  return std::nullopt;
}

}  // namespace

ProcWebProcessMemory::ProcWebProcessMemory(std::filesystem::path proc, pid_t self, std::string program)
    : proc_(std::move(proc)), self_(self), program_(std::move(program)) {}

std::optional<uint64_t> ProcWebProcessMemory::footprint() const {
  std::multimap<pid_t, pid_t> children;  // parent → child
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Entries that are not processes, such as "meminfo", fail the number check.
    auto pid = Number<pid_t>(it->path().filename().string());
    if (!pid) continue;
    auto stat = ReadFile(it->path() / "stat");
    if (!stat) continue;  // gone meanwhile
    if (auto parent = ParentOf(*stat)) children.emplace(*parent, *pid);
  }
  // Every descendant, each once (the tree is walked breadth first from this process).
  std::vector<pid_t> found;
  std::vector<pid_t> queue{self_};
  std::set<pid_t> seen{self_};
  // Goes by index because push_back may reallocate the queue and would invalidate iterators.
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [from, to] = children.equal_range(queue[i]);
    for (auto c = from; c != to; ++c) {
      // The table is read while processes come and go, so the links might form a loop; visiting
      // each ID once guarantees an end.
      if (!seen.insert(c->second).second) continue;
      queue.push_back(c->second);
      auto cmdline = ReadFile(proc_ / std::to_string(c->second) / "cmdline");
      if (cmdline && ProgramOf(*cmdline) == program_) found.push_back(c->second);
    }
  }
  if (found.size() != 1) return std::nullopt;
  auto rollup = ReadFile(proc_ / std::to_string(found.front()) / "smaps_rollup");
  if (!rollup) return std::nullopt;
  return PssOf(*rollup);
}

}  // namespace app::web
