/*
 * Shows still pictures, animated GIFs and looping muted videos in GTK picture widgets. For a GIF,
 * a small GObject paintable holds the shared animation, its own iterator and the current frame as
 * a texture; a tick callback on the widget advances the iterator and has the paintable redrawn
 * when the frame changes. A still picture or a new animation first stops the running tick. Video
 * plays through a media stream that runs while the widget is mapped, and a stream error is passed
 * on to onError.
 */
#include "app/cells/media_views.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

namespace app::cells {

// ---- the animated picture: a GdkPaintable over a GdkPixbufAnimation ----

namespace {

struct OrvaneGifPaintable {
  // Must stay the first member: the casts between GObject, GdkPaintable and this struct rely on
  // the shared address.
  GObject parent;
  GdkPixbufAnimation* animation;
  GdkPixbufAnimationIter* iter;
  GdkTexture* frame;
};
struct OrvaneGifPaintableClass {
  GObjectClass parent_class;
};

void gif_paintable_iface_init(GdkPaintableInterface* iface);
GType orvane_gif_paintable_get_type();
G_DEFINE_TYPE_WITH_CODE(OrvaneGifPaintable, orvane_gif_paintable, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, gif_paintable_iface_init))

void gif_take_frame(OrvaneGifPaintable* self) {
  // The frame is null on the first call, from setAnimation; later calls release the old texture
  // before making the next.
  if (self->frame) g_object_unref(self->frame);
  self->frame = gdk_texture_new_for_pixbuf(gdk_pixbuf_animation_iter_get_pixbuf(self->iter));
}

// The pixbuf animation API counts in GTimeVal.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
gboolean gif_on_tick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<OrvaneGifPaintable*>(data);
  GTimeVal now;
  gint64 us = gdk_frame_clock_get_frame_time(clock);
  // Splits the frame time in microseconds: 2,500,000 becomes 2 s and 500,000 µs.
  now.tv_sec = us / G_USEC_PER_SEC;
  now.tv_usec = us % G_USEC_PER_SEC;
  if (gdk_pixbuf_animation_iter_advance(self->iter, &now)) {
    gif_take_frame(self);
    gdk_paintable_invalidate_contents(GDK_PAINTABLE(self));
  }
  // Keeps the tick installed; it ends when stopAnimation removes it or the widget goes.
  return G_SOURCE_CONTINUE;
}

GdkPixbufAnimationIter* gif_start(GdkPixbufAnimation* animation) {
  return gdk_pixbuf_animation_get_iter(animation, nullptr);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void orvane_gif_paintable_dispose(GObject* object) {
  auto* self = reinterpret_cast<OrvaneGifPaintable*>(object);
  // Dispose can run more than once, so each pointer is cleared to null as it is released.
  g_clear_object(&self->frame);
  g_clear_object(&self->iter);
  g_clear_object(&self->animation);
  G_OBJECT_CLASS(orvane_gif_paintable_parent_class)->dispose(object);
}

void orvane_gif_paintable_class_init(OrvaneGifPaintableClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = orvane_gif_paintable_dispose;
}
void orvane_gif_paintable_init(OrvaneGifPaintable*) {}

void gif_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width, double height) {
  auto* self = reinterpret_cast<OrvaneGifPaintable*>(paintable);
  if (self->frame) gdk_paintable_snapshot(GDK_PAINTABLE(self->frame), snapshot, width, height);
}
int gif_width(GdkPaintable* p) { return gdk_pixbuf_animation_get_width(reinterpret_cast<OrvaneGifPaintable*>(p)->animation); }
int gif_height(GdkPaintable* p) { return gdk_pixbuf_animation_get_height(reinterpret_cast<OrvaneGifPaintable*>(p)->animation); }

void gif_paintable_iface_init(GdkPaintableInterface* iface) {
  iface->snapshot = gif_snapshot;
  iface->get_intrinsic_width = gif_width;
  iface->get_intrinsic_height = gif_height;
}

}  // namespace

DisplayImageView::DisplayImageView() {
  set_content_fit(Gtk::ContentFit::CONTAIN);
  set_can_shrink(true);
  // No drop target: a picture dragged onto it goes to whoever else takes it.
}

void DisplayImageView::setImage(const Glib::RefPtr<Gdk::Texture>& texture) {
  stopAnimation();
  set_paintable(texture);
}

PixbufAnimation readAnimation(const std::filesystem::path& gif) {
  GdkPixbufAnimation* animation = gdk_pixbuf_animation_new_from_file(gif.c_str(), nullptr);
  if (!animation) return nullptr;
  return PixbufAnimation(animation, [](GdkPixbufAnimation* a) { g_object_unref(a); });
}

void DisplayImageView::setAnimation(const PixbufAnimation& shared) {
  GdkPixbufAnimation* animation = shared.get();
  // A single-frame file needs no tick, so it is shown as a plain texture. The animation must not
  // be null, which readAnimation returns when loading fails.
  if (gdk_pixbuf_animation_is_static_image(animation)) {
    GdkTexture* still = gdk_texture_new_for_pixbuf(gdk_pixbuf_animation_get_static_image(animation));
    setImage(Glib::wrap(still));
    return;
  }
  auto* p = static_cast<OrvaneGifPaintable*>(g_object_new(orvane_gif_paintable_get_type(), nullptr));
  // The paintable takes its own reference, while its iterator is separate, so several views can
  // show one animation, each at its own frame.
  p->animation = GDK_PIXBUF_ANIMATION(g_object_ref(animation));
  p->iter = gif_start(animation);
  gif_take_frame(p);
  stopAnimation();
  // The tick holds its own reference; GTK drops it with the widget.
  tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(gobj()), gif_on_tick, g_object_ref(p), g_object_unref);
  animation_ = Glib::wrap(GDK_PAINTABLE(p));  // takes the reference
  set_paintable(animation_);
}

void DisplayImageView::stopAnimation() {
  // Removing the tick also drops the reference it held. The old paintable stays on screen until
  // the caller sets another.
  if (tick_) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), tick_);
  tick_ = 0;
  animation_.reset();
}

bool DisplayImageView::animates() const { return animation_ && get_paintable() == animation_; }

// ---- looping video ----

LoopingVideoView::LoopingVideoView() {
  set_content_fit(Gtk::ContentFit::COVER);
  set_can_shrink(true);
  signal_map().connect([this] {
    if (stream_) stream_->play();
  });
  signal_unmap().connect([this] {
    if (stream_) stream_->pause();
  });
}

// The error handler captures this view, and the stream may outlive it.
LoopingVideoView::~LoopingVideoView() { errorWatch_.disconnect(); }

void LoopingVideoView::play(const std::string& url) {
  // Detaches from the previous stream before stream_ is replaced.
  errorWatch_.disconnect();
  auto file = Gio::File::create_for_commandline_arg(url);
  stream_ = Gtk::MediaFile::create(file);
  stream_->set_muted(true);
  stream_->set_loop(true);
  set_paintable(stream_);
  watch();
  // A backend that fails while opening reports before anyone could listen.
  if (stream_->get_error() && onError) {
    errorWatch_.disconnect();
    onError(stream_->get_error().what());
    return;
  }
  // When not yet mapped, the map handler starts the stream later.
  if (get_mapped()) stream_->play();
}

bool LoopingVideoView::isPlaying() const { return stream_ && stream_->get_playing(); }

void LoopingVideoView::watch() {
  errorWatch_ = stream_->property_error().signal_changed().connect([this] {
    if (!stream_ || !stream_->get_error()) return;
    errorWatch_.disconnect();
    if (onError) onError(stream_->get_error().what());
  });
}

}  // namespace app::cells
