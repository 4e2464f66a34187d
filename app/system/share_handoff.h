// The folder shared by the application and the recent-chats widget program
// (and left open for programs that hand shares over): where it is, what lies
// in it, and its two JSON records. Linked by both programs.
//
// Layout, relative to the container folder:
//   RecentChats.json      array of Chat, replaced atomically by the application
//   Avatars/<id>.png      the chats' pictures, written before the array
//   Outbox/<item>/        one pending share: request.json and its files
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::system::ShareHandoff {

// The group identifier, a build setting compiled into both programs; empty
// turns the shared container off. Safe to read from any thread.
const std::string& appGroupID();

// The container: a folder named after the group in the user's data folder
// ($XDG_DATA_HOME, or `dataRoot` when given), made owner-only (0700) when
// missing. Looked up anew on every call; none when the group is empty, or the
// folder cannot be made, is not a real folder (a symbolic link) or belongs to
// someone else.
std::optional<std::filesystem::path> containerURL(const std::optional<std::filesystem::path>& dataRoot = std::nullopt,
                                                  std::string_view group = appGroupID());

inline constexpr char kRecentChatsFile[] = "RecentChats.json";
inline constexpr char kAvatarsFolder[] = "Avatars";
inline constexpr char kOutboxFolder[] = "Outbox";
inline constexpr char kRequestFile[] = "request.json";

inline std::filesystem::path recentChatsURL(const std::filesystem::path& container) {
  return container / kRecentChatsFile;
}
inline std::filesystem::path avatarsURL(const std::filesystem::path& container) { return container / kAvatarsFolder; }
inline std::filesystem::path outboxURL(const std::filesystem::path& container) { return container / kOutboxFolder; }

// The picture's file name of chat `id`: "<id>.png" when the ID is 1 to 128
// ASCII letters, digits, "-" and "_"; none for any other ID (which then gets
// no picture), so no ID names a path outside the avatars folder.
std::optional<std::string> AvatarFileName(std::string_view id);

struct Chat {
  std::string id;
  std::string name;
  bool hasAvatar = false;
  bool operator==(const Chat&) const = default;
};

struct Request {
  std::string threadID;
  std::string text;
  std::vector<std::string> files;
  bool operator==(const Request&) const = default;
};

// Strict reading: every key required with its JSON type (no nulls), keys of
// other names ignored; one bad element spoils the whole array. None when the
// text is not such a record.
std::optional<std::vector<Chat>> DecodeChats(std::string_view json);
std::optional<Request> DecodeRequest(std::string_view json);
// Compact JSON, keys in field order.
std::string EncodeChats(const std::vector<Chat>& chats);
std::string EncodeRequest(const Request& request);

}  // namespace app::system::ShareHandoff
