// A registry of MIME types and their file extensions, read from a file in
// the mime.types format ("type ext ext ...", "#" starts a comment).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mime {

// The system's registry file (Debian package media-types).
inline constexpr const char* kSystemRegistryPath = "/etc/mime.types";

class Registry {
 public:
  Registry() = default;
  // The entries of a file's text; lines without a type and extension are skipped.
  static Registry Parse(std::string_view text);
  // The file's entries; an empty registry when it cannot be read.
  static Registry Load(const std::string& path);

  // The extensions listed for `type`, each with its leading dot, in
  // ascending byte order without repeats. The type matches without regard
  // to case, blanks around it and any parameters after ";"; none when unknown.
  std::vector<std::string> ExtensionsByType(std::string_view type) const;

  // The lower-case type that lists `extension` (with or without its leading
  // dot, any case); the first such line of the file wins. Empty when unknown.
  std::string TypeByExtension(std::string_view extension) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> extensions_;  // by lower-case type
  std::map<std::string, std::string, std::less<>> types_;  // by lower-case extension without its dot
};

// The system registry, read on first use.
const Registry& SystemRegistry();

}  // namespace platform::mime
