#include "app/store/services.h"

#include <cctype>

#include "platform/text/text.h"

namespace app::store {

std::string MemoryContactCards::FoldName(std::string_view name) {
  auto stripped = platform::text::StripAccents(name);
  std::string lower = platform::text::SimpleLower(stripped ? *stripped : std::string(name));
  std::string out;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    size_t start = i;
    while (i < lower.size() && !std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(lower, start, i - start);
    }
  }
  return out;
}

std::optional<std::string> MemoryContactCards::contactID(const std::string& userID, const std::string& name) const {
  if (!index) return std::nullopt;
  if (auto it = index->byDuduvuziID.find(userID); it != index->byDuduvuziID.end()) return it->second;
  auto it = index->byName.find(FoldName(name));
  if (it == index->byName.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

std::optional<std::string> MemoryContactCards::nickname(const std::string& contactID) const {
  if (!index) return std::nullopt;
  auto it = index->nicknames.find(contactID);
  if (it == index->nicknames.end()) return std::nullopt;
  return it->second;
}

}  // namespace app::store
