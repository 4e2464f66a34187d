// User defaults: one domain of named values kept as a JSON object in a file.
// The file is read once when the domain is opened; every change writes the
// whole object again, to a temporary file that then replaces the old one, so a
// crash leaves either the old or the new content. A missing or unreadable file
// reads as an empty domain (the next change replaces it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::defaults {

class Defaults {
 public:
  // The file of the domain `identifier` (an application identifier) in the user's config folder.
  static std::filesystem::path FileFor(const std::filesystem::path& configDir, std::string_view identifier);

  explicit Defaults(std::filesystem::path file);
  ~Defaults();
  Defaults(Defaults&&) noexcept;
  Defaults& operator=(Defaults&&) noexcept;

  // The domain in `file` when that file exists and holds a JSON object, else none.
  static std::optional<Defaults> OpenExisting(const std::filesystem::path& file);

  const std::filesystem::path& file() const { return file_; }

  bool Has(std::string_view key) const;
  std::vector<std::string> Keys() const;

  // Each getter gives none when the key is missing or holds another type.
  std::optional<std::string> String(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  std::optional<std::vector<std::string>> StringArray(std::string_view key) const;
  // The value as JSON text, whatever its type.
  std::optional<std::string> Json(std::string_view key) const;

  // Each setter changes the value in memory and writes the file; the returned
  // status is the write's (the value stays set in memory either way). Setting
  // the value a key already has writes nothing, unless a write has failed
  // since (the file may lack it then).
  Status SetString(std::string_view key, std::string_view value);
  Status SetBool(std::string_view key, bool value);
  Status SetStringArray(std::string_view key, const std::vector<std::string>& value);
  // `json` must be one JSON value; an error (and no change) otherwise.
  Status SetJson(std::string_view key, std::string_view json);
  Status Remove(std::string_view key);

  // Copies every entry of `other` whose key has no value here; writes once.
  Status FillMissingFrom(const Defaults& other);

 private:
  struct Values;
  Status Write();
  std::filesystem::path file_;
  std::unique_ptr<Values> values_;
};

// Writes `content` to `path` through a temporary file in the same folder and a
// rename; creates missing parent folders.
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace platform::defaults
