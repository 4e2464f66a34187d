/*
 * Builds what a dragged attachment hands to a drop target and makes tiles drag sources for it. A
 * link becomes a ready-made union of URI list and text; anything else gets a custom
 * GdkContentProvider that carries a FileDrag. When a target asks that provider for text/uri-list,
 * a coroutine has the file written, remembers its path and writes its URI to the target's stream,
 * completing a GTask. Later requests, and in-process ones for a file list, reuse the remembered
 * path.
 */
#include "app/cells/attachment_drag.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/cells/attachment_files.h"
#include "app/store/chat_store.h"
#include "platform/mainloop/task.h"

namespace app::cells {
namespace {

// The file an attachment drag hands over, written on the first request.
struct FileDrag {
  // Borrowed: the store must still exist when a drop asks for the file.
  store::ChatStore* store;
  model::Attachment attachment;
  model::ChatMessage message;
  // Empty until a write has succeeded; a failed write leaves it empty, so the next request tries
  // again.
  std::optional<std::filesystem::path> written;
  platform::mainloop::TaskScope tasks;  // last: its tasks go first
};

// GObject casts between the provider and this struct, so `parent` has to stay the first member;
// `drag` is owned and deleted in finalize.
struct OrvaneAttachmentContent {
  GdkContentProvider parent;
  FileDrag* drag;
};
struct OrvaneAttachmentContentClass {
  GdkContentProviderClass parent_class;
};

GType orvane_attachment_content_get_type();
G_DEFINE_TYPE(OrvaneAttachmentContent, orvane_attachment_content, GDK_TYPE_CONTENT_PROVIDER)

void orvane_attachment_content_finalize(GObject* object) {
  delete reinterpret_cast<OrvaneAttachmentContent*>(object)->drag;
  G_OBJECT_CLASS(orvane_attachment_content_parent_class)->finalize(object);
}

// Both formats are announced before any file exists. The file list is a GType for drops inside
// this process, while the MIME type is the one that starts the writing.
GdkContentFormats* content_ref_formats(GdkContentProvider*) {
  GdkContentFormatsBuilder* b = gdk_content_formats_builder_new();
  gdk_content_formats_builder_add_gtype(b, GDK_TYPE_FILE_LIST);
  gdk_content_formats_builder_add_mime_type(b, "text/uri-list");
  return gdk_content_formats_builder_free_to_formats(b);
}

std::string UriList(const std::filesystem::path& file) {
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string out = uri ? std::string(uri) + "\r\n" : std::string();
  g_free(uri);
  return out;
}

// Owns the reference to `task` that the caller created: each way out first returns one result on
// it and then drops that reference. `stream` is a plain pointer kept alive by the task's data, so
// it must not be used after the unref.
platform::mainloop::Task<> WriteWhenReady(FileDrag* drag, GTask* task, GOutputStream* stream) {
  if (!drag->written) {
    auto write = writeDraggedFile(*drag->store, drag->attachment, drag->message);
    auto file = co_await write;
    if (!file) {
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", file.error().Text().c_str());
      g_object_unref(task);
      co_return;
    }
    drag->written = *file;
  }
  std::string list = UriList(*drag->written);
  GError* error = nullptr;
  // This write blocks the calling thread until the whole list is taken; the list is one short
  // line, as the target reads the file itself through the URI.
  if (g_output_stream_write_all(stream, list.data(), list.size(), nullptr, nullptr, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    // The task takes ownership of `error`, so it is not freed here.
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

void content_write_mime_type_async(GdkContentProvider* provider, const char* mime_type, GOutputStream* stream,
                                   int, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  // The task holds a reference to the provider, which keeps `drag` valid while the file is being
  // downloaded and copied.
  GTask* task = g_task_new(provider, cancellable, callback, data);
  if (g_strcmp0(mime_type, "text/uri-list") != 0) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "cannot offer %s", mime_type);
    g_object_unref(task);
    return;
  }
  // The caller's stream is needed after this function has returned, so the task takes a reference
  // to it and releases it when the task is destroyed.
  g_object_ref(stream);
  g_task_set_task_data(task, stream, g_object_unref);
  FileDrag* drag = reinterpret_cast<OrvaneAttachmentContent*>(provider)->drag;
  // Spawned in the drag's own scope, which ties the coroutine's lifetime to the FileDrag it points
  // to.
  drag->tasks.Spawn(WriteWhenReady(drag, task, stream));
}

gboolean content_write_mime_type_finish(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

// In-process drops ask for the file list synchronously: served once the file exists.
gboolean content_get_value(GdkContentProvider* provider, GValue* value, GError** error) {
  FileDrag* drag = reinterpret_cast<OrvaneAttachmentContent*>(provider)->drag;
  // Nothing can be awaited in this synchronous call, so a request for a file list fails until a
  // text/uri-list request has filled `written`.
  if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST) && drag->written) {
    GSList* files = g_slist_prepend(nullptr, g_file_new_for_path(drag->written->c_str()));
    // The value takes over the list together with the GFile in it; freeing either here would
    // release it twice.
    g_value_take_boxed(value, files);
    return TRUE;
  }
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "the file is written when the drop asks for text/uri-list");
  return FALSE;
}

void orvane_attachment_content_class_init(OrvaneAttachmentContentClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = orvane_attachment_content_finalize;
  GdkContentProviderClass* p = GDK_CONTENT_PROVIDER_CLASS(klass);
  p->ref_formats = content_ref_formats;
  p->write_mime_type_async = content_write_mime_type_async;
  p->write_mime_type_finish = content_write_mime_type_finish;
  p->get_value = content_get_value;
}

// Null until attachmentDragContent fills it in; finalize can delete a null pointer, but the write
// and value functions need it set.
void orvane_attachment_content_init(OrvaneAttachmentContent* self) { self->drag = nullptr; }

}  // namespace

GdkContentProvider* linkDragContent(const std::string& url) {
  std::string list = url + "\r\n";
  GBytes* uris = g_bytes_new(list.data(), list.size());
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_value_set_string(&text, url.c_str());
  // The union takes over the references to both parts, so they are not released here. The bytes
  // and the value are different: the parts keep their own reference or copy, and the local ones
  // are let go below.
  GdkContentProvider* parts[] = {gdk_content_provider_new_for_bytes("text/uri-list", uris),
                                 gdk_content_provider_new_for_value(&text)};
  g_value_unset(&text);
  g_bytes_unref(uris);
  return gdk_content_provider_new_union(parts, 2);
}

GdkContentProvider* attachmentDragContent(store::ChatStore& store, const model::Attachment& attachment,
                                          const model::ChatMessage& message) {
  if (attachment.kind == model::Attachment::Kind::link) {
    if (!attachment.url || attachment.url->empty()) return nullptr;
    // Parsing rejects text that is no absolute URI, for example one without a scheme, and the drag
    // then offers nothing. The text offered is the parsed URI written out again, so it can differ
    // in form from the stored one.
    GUri* uri = g_uri_parse(attachment.url->c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return nullptr;
    gchar* text = g_uri_to_string(uri);
    g_uri_unref(uri);
    std::string url(text);
    g_free(text);
    return linkDragContent(url);
  }
  auto* content = static_cast<OrvaneAttachmentContent*>(g_object_new(orvane_attachment_content_get_type(), nullptr));
  // The attachment and message are copied into the drag, so the caller's objects may go away while
  // it lasts.
  content->drag = new FileDrag{&store, attachment, message, std::nullopt, {}};
  return GDK_CONTENT_PROVIDER(content);
}

Glib::RefPtr<Gdk::Paintable> roundedDragIcon(const Glib::RefPtr<Gdk::Texture>& picture, double width, double height) {
  if (!picture || width <= 0 || height <= 0) return {};
  GtkSnapshot* s = gtk_snapshot_new();
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &bounds, 16);
  gtk_snapshot_push_rounded_clip(s, &round);
  // The texture is stretched to the bounds, so the caller must pass a width and height in the
  // picture's own proportions to avoid distortion.
  gtk_snapshot_append_texture(s, picture->gobj(), &bounds);
  gtk_snapshot_pop(s);
  graphene_size_t size = GRAPHENE_SIZE_INIT(static_cast<float>(width), static_cast<float>(height));
  // Freeing to a paintable consumes the snapshot, and the wrapper takes over the one reference to
  // the result.
  return Glib::wrap(gtk_snapshot_free_to_paintable(s, &size));
}

void installAttachmentDrag(Gtk::Widget& tile, store::ChatStore& store, model::Attachment attachment,
                           model::ChatMessage message, std::function<Glib::RefPtr<Gdk::Paintable>()> dragIcon) {
  GtkDragSource* source = gtk_drag_source_new();
  gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
  struct Data {
    store::ChatStore* store;
    model::Attachment attachment;
    model::ChatMessage message;
    std::function<Glib::RefPtr<Gdk::Paintable>()> icon;
    GtkWidget* tile;
  };
  // Shared by both signal handlers but freed just once, by the destroy notification of the
  // "prepare" connection; the "drag-begin" connection only borrows it. `tile` needs no reference
  // because the widget owns the drag source that holds this data.
  auto* data = new Data{&store, std::move(attachment), std::move(message), std::move(dragIcon), tile.gobj()};
  g_signal_connect_data(
      source, "prepare", G_CALLBACK(+[](GtkDragSource*, double, double, gpointer p) -> GdkContentProvider* {
        auto* d = static_cast<Data*>(p);
        return attachmentDragContent(*d->store, d->attachment, d->message);
      }),
      data, +[](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags(0));
  g_signal_connect(source, "drag-begin", G_CALLBACK(+[](GtkDragSource* s, GdkDrag*, gpointer p) {
                     auto* d = static_cast<Data*>(p);
                     // The icon is asked for at the start of each drag, so it can show a picture
                     // that was loaded after the tile was set up.
                     Glib::RefPtr<Gdk::Paintable> icon = d->icon ? d->icon() : Glib::RefPtr<Gdk::Paintable>();
                     if (icon) {
                       gtk_drag_source_set_icon(s, icon->gobj(), 0, 0);
                     } else {
                       GdkPaintable* still = gtk_widget_paintable_new(d->tile);
                       gtk_drag_source_set_icon(s, still, 0, 0);
                       // The drag source keeps its own reference to the icon, so the one from
                       // creation is dropped.
                       g_object_unref(still);
                     }
                   }),
                   data);
  // The widget takes over the reference to `source`, which is why it is not released here.
  gtk_widget_add_controller(tile.gobj(), GTK_EVENT_CONTROLLER(source));
}

}  // namespace app::cells
