// Dragging attachments out of a chat. A link drags as text/uri-list and
// plain text (a link title has no standard drag type here and is left out).
// Any other attachment drags as a file: the content offers a file list and,
// only when the drop target asks for it, downloads the attachment through the
// chat store, copies it into the private drag folder and hands that file
// over; a failure is logged and fails the request. Main thread.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/texture.h>
#include <gtkmm/widget.h>

#include <functional>
#include <string>

#include "app/model/attachment.h"
#include "app/model/message.h"

namespace app::store {
class ChatStore;
}

namespace app::cells {

// The content of a drag of `attachment` (a new reference), or null for a link
// without a usable URL (nothing is dragged then).
GdkContentProvider* attachmentDragContent(store::ChatStore& store, const model::Attachment& attachment,
                                          const model::ChatMessage& message);

// The content of a dragged link: text/uri-list and plain text (a new reference).
GdkContentProvider* linkDragContent(const std::string& url);

// A picture tile's drag icon: `picture` drawn into width × height, clipped to
// corners of radius 16.
Glib::RefPtr<Gdk::Paintable> roundedDragIcon(const Glib::RefPtr<Gdk::Texture>& picture, double width, double height);

// Makes `tile` a drag source of the attachment (copy only). `dragIcon` gives
// the picture under the pointer (the picture clipped round, or a still of
// the tile); null: a still of the tile.
void installAttachmentDrag(Gtk::Widget& tile, store::ChatStore& store, model::Attachment attachment,
                           model::ChatMessage message, std::function<Glib::RefPtr<Gdk::Paintable>()> dragIcon = {});

}  // namespace app::cells
