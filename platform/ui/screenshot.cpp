#include "platform/ui/screenshot.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <memory>

#include "platform/ui/after_paint.h"

namespace platform::ui {

namespace {

// `w` rendered as drawn now, or null (the caller unrefs the texture).
GdkTexture* RenderWindow(GtkWidget* w) {
  int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
  if (width <= 0 || height <= 0 || !gtk_widget_get_mapped(w)) return nullptr;
  GtkSnapshot* snapshot = gtk_snapshot_new();
  graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  // The window's own background (its style's: dark in dark mode), under
  // every part of the window: title bar, menu bar (an application window's)
  // and content.
  gtk_snapshot_render_background(snapshot, gtk_widget_get_style_context(w), 0, 0, width, height);
  for (GtkWidget* part = gtk_widget_get_first_child(w); part; part = gtk_widget_get_next_sibling(part)) {
    graphene_rect_t bounds;
    if (!gtk_widget_get_mapped(part) || !gtk_widget_compute_bounds(part, w, &bounds)) continue;
    GdkPaintable* paintable = gtk_widget_paintable_new(part);
    gtk_snapshot_save(snapshot);
    gtk_snapshot_translate(snapshot, &bounds.origin);
    gdk_paintable_snapshot(paintable, snapshot, bounds.size.width, bounds.size.height);
    gtk_snapshot_restore(snapshot);
    g_object_unref(paintable);
  }
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (!node) return nullptr;
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(w));
  GdkTexture* texture = renderer ? gsk_renderer_render_texture(renderer, node, &all) : nullptr;
  gsk_render_node_unref(node);
  return texture;
}

bool SaveRendered(GtkWidget* w, const std::filesystem::path& file) {
  GdkTexture* texture = RenderWindow(w);
  if (!texture) return false;
  bool ok = gdk_texture_save_to_png(texture, file.c_str());
  g_object_unref(texture);
  return ok;
}

}  // namespace

std::optional<WindowPixels> ReadWindowPixels(Gtk::Window& window) {
  GdkTexture* texture = RenderWindow(GTK_WIDGET(window.gobj()));
  if (!texture) return std::nullopt;
  WindowPixels out;
  out.width = gdk_texture_get_width(texture);
  out.height = gdk_texture_get_height(texture);
  out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
  gdk_texture_download(texture, out.bgra.data(), static_cast<size_t>(out.width) * 4);
  g_object_unref(texture);
  return out;
}

bool SaveWindowScreenshot(Gtk::Window& window, const std::filesystem::path& file) {
  return SaveRendered(GTK_WIDGET(window.gobj()), file);
}

namespace {
struct FrameWait {
  int left;
  std::function<void()> done;
};
}  // namespace

unsigned AfterFrames(Gtk::Window& window, int frames, std::function<void()> done) {
  auto* wait = new FrameWait{frames, std::move(done)};  // freed with the tick callback
  return gtk_widget_add_tick_callback(
      GTK_WIDGET(window.gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer p) -> gboolean {
        auto* w = static_cast<FrameWait*>(p);
        if (--w->left > 0) return G_SOURCE_CONTINUE;
        // Only once this frame is painted does every widget hold the picture
        // it was drawn with (one that asked to be drawn again has none before).
        auto* paint = new AfterPaint;
        paint->start(clock, [paint, done = std::move(w->done)] {
          std::unique_ptr<AfterPaint> own(paint);
          if (done) done();
        });
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer p) { delete static_cast<FrameWait*>(p); });
}

// ---------------------------------------------------------------- ScreenshotWhenReady

// Stages: waiting for the window, then for its frames while it is busy, then
// for the paint of the last frame; over once `done` was called or the wait
// was dropped. One GLib timeout watches the whole wait: it looks for the
// window, and once the window is found it ends a wait whose frames stopped
// coming (a window hidden or gone) after the busy limit and a margin.
struct ScreenshotWhenReady::State {
  enum class Stage { window, frames, paint, over };
  static constexpr int kFirstFrames = 3;   // drawn before `busy` counts: the views in sight start their loads
  static constexpr int kSettleFrames = 2;  // drawn after it: what arrived is on screen
  static constexpr gint64 kMarginMicros = 5'000'000;

  std::filesystem::path file;
  Options options;
  std::function<void(bool)> done;
  Stage stage = Stage::window;
  guint poll = 0;
  gint64 windowDeadline = 0;
  gint64 busyDeadline = 0;
  GWeakRef widget;  // the window, once found
  guint tick = 0;
  int frames = 0;
  int settled = 0;
  AfterPaint paint;

  State() { g_weak_ref_init(&widget, nullptr); }
  ~State() { g_weak_ref_clear(&widget); }

  bool busy() const { return options.busy && options.busy(); }

  // Ends the wait; `done` comes last, as it may drop the owner.
  void finish(bool saved) {
    stage = Stage::over;
    removeSources();
    if (auto run = std::move(done)) run(saved);
  }

  void removeSources() {
    if (poll) g_source_remove(std::exchange(poll, 0));
    paint.cancel();
    if (guint id = std::exchange(tick, 0)) {
      if (auto* w = static_cast<GtkWidget*>(g_weak_ref_get(&widget))) {
        gtk_widget_remove_tick_callback(w, id);
        g_object_unref(w);
      }
    }
  }

  static gboolean Poll(gpointer p) {
    auto* s = static_cast<State*>(p);
    gint64 now = g_get_monotonic_time();
    if (s->stage == Stage::over) {
      s->poll = 0;
      return G_SOURCE_REMOVE;
    }
    if (s->stage == Stage::window) {
      Gtk::Window* window = s->options.window ? s->options.window() : nullptr;
      if (window && window->get_mapped()) {
        s->watchFrames(GTK_WIDGET(window->gobj()), now);
      } else if (now >= s->windowDeadline) {
        s->poll = 0;
        s->finish(false);
        return G_SOURCE_REMOVE;
      }
    } else if (now >= s->busyDeadline + kMarginMicros) {
      s->poll = 0;
      s->finish(false);  // the window stopped drawing
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void watchFrames(GtkWidget* w, gint64 now) {
    stage = Stage::frames;
    busyDeadline = now + std::chrono::duration_cast<std::chrono::microseconds>(options.busyLimit).count();
    g_weak_ref_set(&widget, w);
    tick = gtk_widget_add_tick_callback(w, Tick, this, TickGone);
  }

  static gboolean Tick(GtkWidget*, GdkFrameClock* clock, gpointer p) {
    auto* s = static_cast<State*>(p);
    if (++s->frames < kFirstFrames) return G_SOURCE_CONTINUE;
    if (s->busy() && g_get_monotonic_time() < s->busyDeadline) {
      s->settled = 0;
      return G_SOURCE_CONTINUE;
    }
    if (++s->settled < kSettleFrames) return G_SOURCE_CONTINUE;
    s->stage = Stage::paint;
    s->tick = 0;
    s->paint.start(clock, [s] {
      bool saved = false;
      if (auto* window = static_cast<GtkWidget*>(g_weak_ref_get(&s->widget))) {
        saved = SaveRendered(window, s->file);
        g_object_unref(window);
      }
      s->finish(saved);
    });
    return G_SOURCE_REMOVE;
  }

  // The tick callback went: removed by Tick or removeSources, or with its
  // window, which then never gets its picture.
  static void TickGone(gpointer p) {
    auto* s = static_cast<State*>(p);
    if (s->stage != Stage::frames) return;
    s->tick = 0;
    s->finish(false);
  }
};

ScreenshotWhenReady::ScreenshotWhenReady(std::filesystem::path file, Options options, std::function<void(bool)> done)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.file = std::move(file);
  s.options = std::move(options);
  s.done = std::move(done);
  s.windowDeadline =
      g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(s.options.windowLimit).count();
  s.poll = g_timeout_add(50, State::Poll, &s);
}

ScreenshotWhenReady::~ScreenshotWhenReady() {
  state_->stage = State::Stage::over;
  state_->removeSources();
}

}  // namespace platform::ui
