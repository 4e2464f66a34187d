// Names of files saved to the Downloads folder: the attachment's own file
// name cut down to a safe basename, else "<kind label> yyyy-MM-dd at
// H.mm.ss.<ext>"; the folder itself (the desktop's, else ~/Downloads); and
// the copy that never overwrites, taking "name 2", "name 3" … when a file of
// that name exists already.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/model/attachment.h"
#include "app/model/message.h"
#include "platform/base/error.h"

namespace app::chat {

// A name that stays inside the folder it is put in: the part after the last
// "/", control characters replaced with "_", leading dots dropped, cut to
// 240 bytes on a character boundary (the extension kept). Empty when nothing
// is left ("..", "/", "").
std::string safeDownloadName(std::string_view name);

// The name to save an attachment under: its file name when it has one that
// is safe and not empty, else the kind's label, a space, the message time
// ("2025-01-31 at 9.05.07") in `timeZone` (an Olson ID; the local zone when
// empty) and, when the downloaded file has one, "." + its extension.
std::string downloadFileName(const model::Attachment& attachment, const model::ChatMessage& message,
                             const std::filesystem::path& source, std::string_view timeZone = {});

// The n-th candidate for `name`: the name itself for n ≤ 1, else
// base + " " + n + "." + extension ("report 2.pdf", "notes 2").
std::string numberedName(std::string_view name, int n);

// The Downloads folder: `named` (the desktop's, XDG_DOWNLOAD_DIR in
// user-dirs.dirs) when there is one, else the XDG default "Downloads" in `home`.
std::filesystem::path downloadsFolderOr(const char* named, const std::filesystem::path& home);
// The same for this user, from GLib.
std::filesystem::path defaultDownloadsFolder();

// Copies `source` into `folder` under `name`, or "name 2", "name 3" … when
// the name is taken. The copy itself refuses to overwrite, so a file that
// appears at a name just before the copy is never replaced. The path written.
platform::Result<std::filesystem::path> copyWithoutOverwrite(const std::filesystem::path& source,
                                                             const std::filesystem::path& folder,
                                                             const std::string& name);

}  // namespace app::chat
