// Attachments dragged out of a chat as files: the MIME type a file is
// offered as, the name it gets, and the copy written when a drop target asks
// for it. File names from the service are reduced to a safe last path
// component. The copy is written off the main thread; the names are pure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/model/attachment.h"
#include "app/model/message.h"
#include "app/store/file_work.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"
#include "platform/mime/registry.h"

namespace app::store {
class ChatStore;
}

namespace app::cells {

// The MIME type first, then the file name's extension, then the kind's default
// (image and sticker JPEG, gif GIF, video MPEG-4, audio MPEG-4 audio, else
// application/octet-stream).
std::string fileType(const model::Attachment& attachment,
                     const platform::mime::Registry& registry = platform::mime::SystemRegistry());

// The name a dragged-out file gets for `type`: the attachment's file name
// (made safe) as it is when it has an extension, else with the type's
// preferred extension; without a usable file name, the kind's label and the
// message's local time ("Photo 2025-01-31 at 14.05.09.jpg").
std::string suggestedFileName(const model::Attachment& attachment, const model::ChatMessage& message,
                              std::string_view type,
                              const platform::mime::Registry& registry = platform::mime::SystemRegistry());

// Downloads the attachment through the store and copies it into a fresh
// folder inside the private drag folder under suggestedFileName, the checks
// and the copy on `on` (the store's file group when null). A failure writes
// "Dragging out <id> failed: <error>" to the core's log and is returned.
platform::mainloop::Task<platform::Result<std::filesystem::path>> writeDraggedFile(
    store::ChatStore& store, model::Attachment attachment, model::ChatMessage message,
    store::FileWork on = {});

}  // namespace app::cells
