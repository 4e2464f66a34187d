#include "widget/provider.h"

#include <fcntl.h>
#include <glib.h>

#include "app/system/share_handoff.h"
#include "app/system/shared_files.h"

namespace widget {

namespace fs = std::filesystem;
namespace handoff = app::system::ShareHandoff;

namespace {

using app::system::FileDescriptor;

// The container's folder, entered without following a link.
FileDescriptor OpenContainer(const std::optional<fs::path>& container) {
  return container ? app::system::OpenFolder(AT_FDCWD, container->c_str()) : FileDescriptor();
}

// The whole file `name` inside the folder `dir`, when it is a regular file
// (not through a link) of at most `limit` bytes.
std::optional<std::string> ReadFile(const FileDescriptor& dir, const char* name, size_t limit) {
  if (!dir) return std::nullopt;
  FileDescriptor file = app::system::OpenRegularFile(dir.get(), name);
  if (!file) return std::nullopt;
  return app::system::ReadSmallFile(file.get(), limit);
}

uint32_t BigEndian32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

bool AcceptablePicture(std::string_view bytes) {
  // The signature, then the IHDR chunk whose width and height the decoder uses.
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() > kMaxPictureBytes || bytes.size() < 24 || bytes.substr(0, 8) != kSignature ||
      bytes.substr(12, 4) != "IHDR") {
    return false;
  }
  uint32_t width = BigEndian32(bytes, 16), height = BigEndian32(bytes, 20);
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide;
}

Provider::Provider(ContainerLookup container) : container_(std::move(container)) {}

std::optional<fs::path> Provider::container() const {
  return container_ ? container_() : handoff::containerURL();
}

RecentChatsEntry Provider::placeholder() const {
  RecentChatsEntry entry{std::chrono::system_clock::now(), {}};
  for (int i = 0; i < 12; ++i) entry.chats.push_back({std::to_string(i), "", std::nullopt});
  return entry;
}

std::vector<WidgetChat> Provider::loadChats() const {
  // The list's largest: 50 chats of short texts, with room to spare.
  constexpr size_t kMaxListBytes = 1 << 20;
  // Every component under the container is opened from its folder's
  // descriptor: a link put in place of one is never followed.
  auto text = ReadFile(OpenContainer(container()), handoff::kRecentChatsFile, kMaxListBytes);
  if (!text) return {};
  auto chats = handoff::DecodeChats(*text);
  if (!chats) return {};
  // Looked up again: the two lookups may disagree, each is used on its own.
  FileDescriptor second = OpenContainer(container());
  FileDescriptor avatars = second ? app::system::OpenFolder(second.get(), handoff::kAvatarsFolder) : FileDescriptor();
  std::vector<WidgetChat> out;
  for (auto& chat : *chats) {
    WidgetChat w{std::move(chat.id), std::move(chat.name), std::nullopt};
    auto file = handoff::AvatarFileName(w.id);
    if (chat.hasAvatar && file) {
      auto bytes = ReadFile(avatars, file->c_str(), kMaxPictureBytes);
      if (bytes && AcceptablePicture(*bytes)) w.imageData = std::move(bytes);
    }
    out.push_back(std::move(w));
  }
  return out;
}

RecentChatsEntry Provider::snapshot() const { return {std::chrono::system_clock::now(), loadChats()}; }

Provider::Timeline Provider::timeline() const {
  auto now = std::chrono::system_clock::now();
  return {{now, loadChats()}, now + kRenewAfter};
}

std::string chatURL(const WidgetChat& chat) {
  if (!g_utf8_validate(chat.id.data(), static_cast<gssize>(chat.id.size()), nullptr)) return "orvane://chat";
  gchar* escaped = g_uri_escape_string(chat.id.c_str(), nullptr, false);
  std::string url = std::string("orvane://chat?id=") + escaped;
  g_free(escaped);
  return url;
}

}  // namespace widget
