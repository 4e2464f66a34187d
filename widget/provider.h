// What the recent-chats widget shows: the chats the application published in
// the shared folder, read afresh at every look, and the link each opens.
// Plain code, no GTK.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace widget {

struct WidgetChat {
  std::string id;
  std::string name;
  std::optional<std::string> imageData;  // the picture file's bytes
  bool operator==(const WidgetChat&) const = default;
};

struct RecentChatsEntry {
  std::chrono::system_clock::time_point date;
  std::vector<WidgetChat> chats;  // in the file's order
};

// A picture file bigger than this, or a PNG wider or taller than
// kMaxPictureSide, counts as missing: a file planted in the shared folder
// cannot make the widget decode something huge.
inline constexpr size_t kMaxPictureBytes = 4 * 1024 * 1024;
inline constexpr unsigned kMaxPictureSide = 4096;

class Provider {
 public:
  static constexpr std::chrono::seconds kRenewAfter{1800};

  // The container, looked up anew at every use; ShareHandoff's when null.
  using ContainerLookup = std::function<std::optional<std::filesystem::path>()>;
  explicit Provider(ContainerLookup container = {});

  // Twelve chats "0" … "11" without names or pictures; reads nothing.
  RecentChatsEntry placeholder() const;
  // The published chats; none when there is no container, no file, or a file
  // that does not decode strictly. A picture is read only for a chat with
  // hasAvatar whose ID names a picture file.
  std::vector<WidgetChat> loadChats() const;
  RecentChatsEntry snapshot() const;
  struct Timeline {
    RecentChatsEntry entry;  // the only one
    std::chrono::system_clock::time_point renewAt;
  };
  Timeline timeline() const;

 private:
  std::optional<std::filesystem::path> container() const;
  ContainerLookup container_;
};

// The picture's bytes when they are a PNG within the size limits.
bool AcceptablePicture(std::string_view bytes);

// "orvane://chat?id=<the ID percent-encoded>", or "orvane://chat" when the ID
// is not valid UTF-8.
std::string chatURL(const WidgetChat& chat);

}  // namespace widget
