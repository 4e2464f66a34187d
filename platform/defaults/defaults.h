// User defaults: one domain of named values kept as a JSON object in a file.
//
// The file is read once when the domain is opened; after that every read is
// answered from memory. A change is made in memory at once and written later
// by the domain's own writer thread: a burst of changes (a sidebar being
// dragged, a run of read marks) ends in one write, made once no change has
// come for a short while (or once a burst has gone on for a longer while), so
// the thread that changes a value never waits on the disk. A write reads the
// file again under a lock (a file beside it), puts this domain's changed keys
// into it and replaces the file atomically: another process's changes to
// other keys are kept, and a crash leaves either the old or the new content.
// Closing the domain writes what is unwritten before it returns.
//
// A missing or unreadable file reads as an empty domain (the next write
// replaces it). A domain without a file lives in memory only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::defaults {

// Writes `content` to `path` through a temporary file in the same folder and a
// rename; creates missing parent folders.
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files a domain's writer left beside `file` when its
// process was killed mid-write (".<name>.XXXXXX"). It holds the domain's lock
// meanwhile: every write of a live process holds it as long as its temporary
// file exists, so only what a dead one left is removed. The files removed.
std::vector<std::filesystem::path> RemoveLeftoverTemporaryFiles(const std::filesystem::path& file);

class Defaults {
 public:
  // Writes a domain's whole content to its file (WriteFileAtomically unless
  // something else must watch or take the writes).
  using Writer = std::function<Status(const std::filesystem::path& file, std::string_view content)>;
  struct Options {
    // A burst ends when no change has come for `quiet`; one that goes on is
    // written at least every `longest`.
    std::chrono::milliseconds quiet{300};
    std::chrono::milliseconds longest{2000};
    Writer write;  // WriteFileAtomically when unset
  };

  // The file of the domain `identifier` (an application identifier) in the user's config folder.
  static std::filesystem::path FileFor(const std::filesystem::path& configDir, std::string_view identifier);

  // A domain in memory only: nothing is read or written.
  Defaults();
  explicit Defaults(std::filesystem::path file);
  Defaults(std::filesystem::path file, Options options);
  // Writes what is unwritten (waiting for it), then ends the writer.
  ~Defaults();
  Defaults(Defaults&&) noexcept;
  Defaults& operator=(Defaults&&) noexcept;

  // The domain in `file` when that file exists and holds a JSON object, else none.
  static std::optional<Defaults> OpenExisting(const std::filesystem::path& file);

  // Empty for a domain in memory only.
  const std::filesystem::path& file() const;

  bool Has(std::string_view key) const;
  std::vector<std::string> Keys() const;

  // Each getter gives none when the key is missing or holds another type.
  std::optional<std::string> String(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  std::optional<std::vector<std::string>> StringArray(std::string_view key) const;
  // The value as JSON text, whatever its type.
  std::optional<std::string> Json(std::string_view key) const;

  // Each setter changes the value in memory at once; the writer writes it
  // later. Setting the value a key already has writes nothing, unless that
  // key's last write failed (the file may lack it then).
  void SetString(std::string_view key, std::string_view value);
  void SetBool(std::string_view key, bool value);
  void SetStringArray(std::string_view key, const std::vector<std::string>& value);
  // `json` must be one JSON value; an error (and no change) otherwise.
  Status SetJson(std::string_view key, std::string_view json);
  void Remove(std::string_view key);

  // Copies every entry of `other` whose key has no value here.
  void FillMissingFrom(const Defaults& other);

  // Writes the unwritten changes now and waits for that write; its status
  // (Ok when nothing was unwritten). A failed key is tried again by the next
  // change or flush.
  Status Flush();

  // Runs `fn` while holding the lock of the domain's file, on the domain as
  // it stands now: the file read again, with this domain's unwritten changes
  // on top. No other process writes the file until `fn` returns, so what `fn`
  // decides from it stays true meanwhile. `fn` must not flush this domain.
  void ReadLocked(const std::function<void(const Defaults& current)>& fn) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::defaults
