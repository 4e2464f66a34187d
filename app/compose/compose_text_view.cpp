#include "app/compose/compose_text_view.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "app/compose/outgoing_files.h"

namespace app::compose {

ComposeTextView::ComposeTextView() {
  // Every paste command reaches the text view as this signal; the toolkit's
  // own paste (which would take its rich text) never runs.
  g_signal_connect(gobj(), "paste-clipboard", G_CALLBACK(+[](GtkTextView* view, gpointer self) {
                     g_signal_stop_emission_by_name(view, "paste-clipboard");
                     static_cast<ComposeTextView*>(self)->paste(
                         clipboardPasteSource(gtk_widget_get_clipboard(GTK_WIDGET(view))));
                   }),
                   this);

  // Drops of file lists and the four picture types, answered as a copy.
  GdkContentFormatsBuilder* b = gdk_content_formats_builder_new();
  gdk_content_formats_builder_add_gtype(b, GDK_TYPE_FILE_LIST);
  for (auto type : imagePasteboardTypes) gdk_content_formats_builder_add_mime_type(b, std::string(type).c_str());
  GtkDropTargetAsync* target = gtk_drop_target_async_new(gdk_content_formats_builder_free_to_formats(b),
                                                         GDK_ACTION_COPY);
  auto answer = +[](GtkDropTargetAsync*, GdkDrop*, double, double, gpointer) { return GDK_ACTION_COPY; };
  g_signal_connect(target, "drag-enter", G_CALLBACK(answer), nullptr);
  g_signal_connect(target, "drag-motion", G_CALLBACK(answer), nullptr);
  g_signal_connect(target, "drop",
                   G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self) -> gboolean {
                     return static_cast<ComposeTextView*>(self)->drop(dropPasteSource(drop));
                   }),
                   this);
  add_controller(Glib::wrap(GTK_EVENT_CONTROLLER(target)));
}

ComposeTextView::~ComposeTextView() = default;

void ComposeTextView::paste(const std::shared_ptr<PasteSource>& source) {
  std::weak_ptr<const void> alive = liveness_;
  auto otherwise = [this, alive] {
    if (!alive.expired()) pasteClipboardText();
  };
  if (source && attachmentHandler && attachmentHandler(source, otherwise)) return;
  pasteClipboardText();
}

void ComposeTextView::pasteClipboardText() {
  struct Read {
    std::weak_ptr<const void> alive;
    ComposeTextView* view;
  };
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(GTK_WIDGET(gobj())), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> read(static_cast<Read*>(data));
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        if (text && !read->alive.expired()) read->view->pasteText(text);
        g_free(text);
      },
      new Read{liveness_, this});
}

void ComposeTextView::pasteText(const std::string& text) {
  if (text.empty()) return;
  if (linkHandler && linkHandler(text)) return;
  auto buffer = get_buffer();
  buffer->begin_user_action();
  buffer->erase_selection(true, get_editable());
  buffer->insert_interactive_at_cursor(text, get_editable());
  buffer->end_user_action();
  scroll_to(buffer->get_insert());
}

bool ComposeTextView::drop(const std::shared_ptr<PasteSource>& source) {
  return source && attachmentHandler && attachmentHandler(source, {});
}

}  // namespace app::compose
