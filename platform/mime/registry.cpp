/*
 * Parses mime.types text into two maps, one from type to extensions and one from extension to
 * type, and answers lookups from them. Parse fills both in a single pass and then tidies the
 * extension lists; Load feeds it a file, and SystemRegistry keeps one loaded instance. Types are
 * lower-cased on both the storing and the asking side, so the two must stay in step.
 */
#include "platform/mime/registry.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/base/strings.h"

namespace platform::mime {
namespace {

// Counting '\r' as blank is what lets files with CRLF line ends parse.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Turns " Image/JPEG ; q=1" into "image/jpeg", the form of the keys in extensions_.
std::string Key(std::string_view type) {
  if (size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return ToLowerASCII(TrimSpace(type));
}

}  // namespace

Registry Registry::Parse(std::string_view text) {
  Registry r;
  size_t pos = 0;
  // A last line without a newline is still read; pos then becomes size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    std::string type = ToLowerASCII(fields[0]);
    auto& exts = r.extensions_[type];
    for (size_t i = 1; i < fields.size(); ++i) {
      exts.push_back("." + std::string(fields[i]));
      // try_emplace leaves an existing entry alone, so the first line to list an extension decides
      // its type. The list above keeps the extension's case as written.
      r.types_.try_emplace(ToLowerASCII(fields[i]), type);
    }
  }
  for (auto& [type, exts] : r.extensions_) {
    // unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(exts.begin(), exts.end());
    exts.erase(std::unique(exts.begin(), exts.end()), exts.end());
  }
  return r;
}

Registry Registry::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

std::vector<std::string> Registry::ExtensionsByType(std::string_view type) const {
  auto it = extensions_.find(Key(type));
  return it == extensions_.end() ? std::vector<std::string>{} : it->second;
}

std::string Registry::TypeByExtension(std::string_view extension) const {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  auto it = types_.find(ToLowerASCII(extension));
  return it == types_.end() ? std::string() : it->second;
}

const Registry& SystemRegistry() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit. Later
  // changes to the file are not seen.
  static const Registry& registry = *new Registry(Registry::Load(kSystemRegistryPath));
  return registry;
}

}  // namespace platform::mime
