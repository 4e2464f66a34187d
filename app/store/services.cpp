/*
 * Looks up contacts in an index held in memory, and copies files about to be sent into private
 * folders of their own. A contact is found by user ID first and by folded name second; the contact
 * ID found is then the key for the nickname lookup. For a file, prepareOutgoingFile asks
 * makeOutgoingFolder for a new UUID-named folder under root_ and copies into it, so two files of
 * one name don't collide.
 */
#include "app/store/services.h"

#include <glib.h>

#include <cctype>

#include "platform/base/private_files.h"
#include "platform/text/text.h"

namespace app::store {

std::string MemoryContactCards::FoldName(std::string_view name) {
  // When StripAccents gives nothing back, the name is folded with its accents, so the lookup still
  // runs.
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

platform::Result<std::filesystem::path> OutgoingFolder::makeOutgoingFolder() {
  gchar* uuid = g_uuid_string_random();
  std::filesystem::path folder = root_ / uuid;
  g_free(uuid);
  if (auto made = platform::MakePrivateDirs(folder); !made) {
    return platform::Fail("can't make " + folder.string() + ": " + made.error().Text());
  }
  return folder;
}

platform::Result<std::filesystem::path> OutgoingFolder::prepareOutgoingFile(const std::filesystem::path& file) {
  std::error_code ec1, ec2;
  // With the root /d/outgoing, /d/outgoing/x/a.jpg gives x/a.jpg and counts as prepared, while
  // /d/b.jpg gives ../b.jpg and is copied.
  auto rel = std::filesystem::weakly_canonical(file, ec1).lexically_relative(std::filesystem::weakly_canonical(root_, ec2));
  if (!ec1 && !ec2 && !rel.empty() && *rel.begin() != "..") return file;  // already prepared
  auto folder = makeOutgoingFolder();
  if (!folder) return platform::Fail(folder.error());
  std::filesystem::path copy = *folder / file.filename();
  if (auto copied = platform::CopyPrivateFile(file, copy); !copied) {
    return platform::Fail("can't copy " + file.string() + ": " + copied.error().Text());
  }
  return copy;
}

void OutgoingFolder::removeOutgoingFolder() {
  std::error_code ec;
  // With an error_code, remove_all reports a failure there instead of throwing.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace app::store
