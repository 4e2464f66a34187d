// Reads the input as a user-defaults file: opened as a domain, every value
// read through each getter, then a change written back (the file read again,
// merged and rewritten), after which the file holds every key it held and
// the new one. Seeds: fuzz/seeds/fuzz_user_defaults (the files of the
// defaults tests).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/defaults/defaults.h"

namespace {

namespace fs = std::filesystem;

// A folder of this process's own, removed when it exits.
struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "orvane-fuzz-defaults-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    path = name;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::defaults::Defaults;
  static const Folder folder;
  const fs::path file = folder.path / "defaults.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  auto opened = Defaults::OpenExisting(file);
  if (!opened) return 0;
  const auto keys = opened->Keys();
  for (const auto& key : keys) {
    (void)opened->String(key);
    (void)opened->Bool(key);
    (void)opened->StringArray(key);
    if (!opened->Json(key)) std::abort();
  }
  opened->SetString("FuzzWritten", "yes");
  if (!opened->Flush()) return 0;
  auto again = Defaults::OpenExisting(file);
  if (!again || again->String("FuzzWritten") != "yes") std::abort();
  for (const auto& key : keys) {
    if (!again->Has(key)) std::abort();
  }
  return 0;
}
