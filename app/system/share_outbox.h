// The shared outbox's items as the application takes them. Any local program
// can leave an item, so each is checked before anything of it is read: the
// item a real folder of the user's, its request.json and every shared file a
// regular file opened without following links, every name one path
// component. What was opened here is what is sent: the files are read
// through the descriptors kept in the item.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/system/share_handoff.h"
#include "app/system/shared_files.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace app::system {

struct OutboxItem {
  std::filesystem::path path;
  FileDescriptor folder;
  ShareHandoff::Request request;
  struct File {
    std::string name;
    FileDescriptor fd;
  };
  // The shared files that can be sent, in the request's order; names that
  // are not one path component, missing files, links and anything but a
  // regular file are left out.
  std::vector<File> files;
};

// The largest request.json read; a bigger one makes its item unreadable.
inline constexpr size_t kMaxRequestBytes = 1 << 20;

// Opens one entry of the outbox; none when it is to be dropped (not a real
// folder of the user's, request.json missing, not a regular file, too big,
// or not a valid request).
std::optional<OutboxItem> OpenOutboxItem(const std::filesystem::path& entry);

// True when `name` names a file directly inside a folder: not empty, not "."
// or "..", without "/" or NUL.
bool IsOnePathComponent(std::string_view name);

// Copies what `fd` reads into the new file `to` (mode 0600, never through a
// link); a partial copy is removed.
platform::Status CopyToNewFile(int fd, const std::filesystem::path& to);

// Rewrites the item's request.json in place (a temporary file renamed over it).
platform::Status RewriteRequest(const OutboxItem& item, const ShareHandoff::Request& request);

// ---- the confirmation ----

enum class ShareAnswer {
  send,
  dontSend,  // the items are deleted unsent
  later,     // the alert was closed: the items stay for the next run
};

struct ShareItemSummary {
  std::string chat;       // the chat's name
  std::string text;       // the item's text (its first line is shown)
  size_t files = 0;       // the files that can be sent
};

struct ShareConfirmationText {
  std::string heading;  // "Send 2 shared items?"
  std::string body;     // one line per item: chat, first line of the text, number of files
  bool operator==(const ShareConfirmationText&) const = default;
};

ShareConfirmationText MakeShareConfirmation(const std::vector<ShareItemSummary>& items);

inline constexpr char kSendSharesButton[] = "Send";
inline constexpr char kDontSendSharesButton[] = "Don't Send";

// Shows the confirmation as an alert on the application's active window and
// ends with the answer.
platform::mainloop::Task<ShareAnswer> AskToSendShares(ShareConfirmationText text);

}  // namespace app::system
