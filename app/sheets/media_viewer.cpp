/*
 * Keeps a list of slots, one per media position, and a window whose stack shows the slot at
 * index_. show() starts an opening, and step() either moves to a filled slot through go() or
 * starts a load whose end moves, skips on or merely stores. Loads and the end of a close run as
 * coroutines in tasks_ and carry the generation they began under; once show() has raised
 * generation_, they leave slots and views alone. close() only starts the fade-out, and the views
 * are destroyed on a later turn of the main loop.
 */
#include "app/sheets/media_viewer.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/mainloop/executor.h"
#include "platform/ui/eased_animation.h"

namespace app::sheets {

using platform::mainloop::Task;

namespace {

// The geometry of the monitor showing `window`; the display's first monitor
// without one; none without a display.
std::optional<cells::Rect> monitorGeometry(GtkWindow* window) {
  GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (window) {
    // An unrealized window has no surface yet; monitor then stays null and the first monitor is
    // used.
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window)))
      monitor = gdk_display_get_monitor_at_surface(display, surface);
  }
  GdkRectangle g{};
  if (monitor) {
    gdk_monitor_get_geometry(monitor, &g);
  } else {
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) return std::nullopt;
    // The list hands over a reference that must be released, while the monitor found by surface
    // above is only borrowed.
    auto* first = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    gdk_monitor_get_geometry(first, &g);
    g_object_unref(first);
  }
  return cells::Rect{double(g.x), double(g.y), double(g.width), double(g.height)};
}

}  // namespace

// The views of one opening. Declared so that the window goes first; each
// container then lets go of its children before they go.
struct MediaViewer::Views {
  explicit Views(std::shared_ptr<ImageAnalyzer> analyzer) : picture(std::move(analyzer)) {}
  LiveTextImageView picture;
  Gtk::Video movie;
  Gtk::Image fileIcon;
  Gtk::Label fileName;
  Gtk::Button openButton{"Open"};
  Gtk::Box fileCard{Gtk::Orientation::VERTICAL, 12};
  Gtk::Stack stack;
  ViewerWindow window;
  // Declared after the window and so destroyed before it: the fade's step callback holds a raw
  // pointer to that window.
  std::unique_ptr<platform::ui::EasedAnimation> fade;
};

MediaViewer& MediaViewer::shared() {
  static auto* viewer = new MediaViewer;  // lives as long as the process
  return *viewer;
}

// Both are defined here, where Views is complete, because deleting through the unique_ptr needs
// the full type.
MediaViewer::MediaViewer() = default;
MediaViewer::~MediaViewer() = default;

ViewerWindow* MediaViewer::window() const { return views_ ? &views_->window : nullptr; }
LiveTextImageView* MediaViewer::imageView() const { return views_ ? &views_->picture : nullptr; }
Gtk::Video* MediaViewer::movieView() const { return views_ ? &views_->movie : nullptr; }
Gtk::Widget* MediaViewer::fileCard() const { return views_ ? &views_->fileCard : nullptr; }
Gtk::Widget* MediaViewer::visibleView() const { return views_ ? views_->stack.get_visible_child() : nullptr; }

void MediaViewer::show(const Item& item, int index, int count, GtkWindow* parent, chat::MediaViewerLoader loader,
                       chat::MediaViewerSourceProvider sourceProvider) {
  // A bad position returns before anything is touched, so an opening already on show stays as it
  // is.
  if (index < 0 || count <= 0 || index >= count) return;
  if (views_) views_->window.set_visible(false);
  views_.reset();
  // From here on, loads and closes begun earlier fail their generation check.
  ++generation_;
  items_.assign(static_cast<size_t>(count), std::nullopt);
  items_[static_cast<size_t>(index)] = item;
  index_ = index;
  pendingIndex_.reset();
  loader_ = std::move(loader);
  sourceProvider_ = std::move(sourceProvider);
  isClosing_ = false;

  cells::Rect frame = windowFrame(item.pixelSize, monitorGeometry(parent));
  views_ = std::make_unique<Views>(analyzer);
  Views& v = *views_;
  v.window.set_default_size(static_cast<int>(frame.width), static_cast<int>(frame.height));
  v.window.onKey = [this](ViewerKey key) { return handleKey(key); };
  v.window.onZoom = [this](Zoom zoom) { return handleZoom(zoom); };
  v.window.onCloseRequest = [this] { close(); };
  if (openURI) v.picture.overlay().openURI = openURI;

  v.fileIcon.set_pixel_size(96);
  v.fileName.set_wrap(true);
  v.fileName.set_justify(Gtk::Justification::CENTER);
  v.fileCard.set_halign(Gtk::Align::CENTER);
  v.fileCard.set_valign(Gtk::Align::CENTER);
  v.fileCard.append(v.fileIcon);
  v.fileCard.append(v.fileName);
  v.openButton.set_halign(Gtk::Align::CENTER);
  // The handler reads index_ when clicked, not when connected, so this one button serves whichever
  // file entry is on show.
  v.openButton.signal_clicked().connect([this] {
    if (!views_ || !items_[static_cast<size_t>(index_)] || !filePreviewer) return;
    filePreviewer->preview(items_[static_cast<size_t>(index_)]->url, views_->window.gobj());
  });
  v.fileCard.append(v.openButton);
  v.movie.set_autoplay(true);
  v.stack.add(v.picture, "picture");
  v.stack.add(v.movie, "movie");
  v.stack.add(v.fileCard, "file");
  v.window.setContent(v.stack);
  updateDisplay();
  v.window.setControlsVisible(false, false);

  // Transparent before it is presented, so no opaque frame precedes the fade, which starts from
  // the window's current opacity.
  v.window.set_opacity(0);
  v.window.present();
  // Only the presence of a source counts here. loadNeighbour() ignores positions outside the list,
  // so the first and last entries need no check.
  if (sourceProvider_ && sourceProvider_(index)) {
    loadNeighbour(index - 1);
    loadNeighbour(index + 1);
  }
  fadeWindow(1, {});
}

// Starts from the opacity of the moment, so closing during the fade-in does not jump: from 0.4 to
// 0, the halfway value is 0.2. Needs views_ to exist.
void MediaViewer::fadeWindow(double to, std::function<void()> done) {
  Views& v = *views_;
  double from = v.window.get_opacity();
  Gtk::Window* w = &v.window;
  v.fade = std::make_unique<platform::ui::EasedAnimation>(
      v.window, kFadeDuration, platform::ui::CubicBezier::easeInEaseOut(),
      [w, from, to](double t) { w->set_opacity(from + (to - from) * t); }, std::move(done));
  v.fade->play();
}

// Changes the URL of a filled slot and keeps its title and pixel size; an empty slot stays empty.
void MediaViewer::setItem(const std::filesystem::path& url, int index) {
  if (!inside(index) || !items_[static_cast<size_t>(index)]) return;
  items_[static_cast<size_t>(index)]->url = url;
  if (index != index_ || !views_ || !views_->window.get_visible()) return;
  const Item& item = *items_[static_cast<size_t>(index)];
  // The view on show stays; only its file follows.
  Gtk::Widget* shown = views_->stack.get_visible_child();
  // A picture entry updates only the picture view, other entries only the movie or the card. A URL
  // that turns a picture into another kind therefore changes the slot but not the screen.
  if (viewKind(item) == ViewKind::picture) {
    if (shown == &views_->picture) views_->picture.setURL(url);
  } else if (shown == &views_->movie) {
    views_->movie.set_filename(url.string());
  } else if (shown == &views_->fileCard) {
    views_->fileName.set_text(url.filename().string());
  }
}

void MediaViewer::updateDisplay() {
  if (!views_ || !inside(index_) || !items_[static_cast<size_t>(index_)]) return;
  Views& v = *views_;
  const Item& item = *items_[static_cast<size_t>(index_)];
  switch (viewKind(item)) {
    case ViewKind::picture:
      // Each case also empties the views it hides, so a movie does not play on behind a picture.
      v.movie.set_file({});
      v.picture.setURL(item.url);
      v.stack.set_visible_child(v.picture);
      break;
    case ViewKind::movie:
      v.picture.setURL(std::nullopt);
      v.movie.set_filename(item.url.string());
      v.stack.set_visible_child(v.movie);
      break;
    case ViewKind::file: {
      v.picture.setURL(std::nullopt);
      v.movie.set_file({});
      std::string name = item.url.filename().string();
      gboolean uncertain = false;
      // Guesses from the name alone, without reading the file. Both the type string and the icon
      // are owned here and released below.
      char* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
      GIcon* icon = g_content_type_get_icon(type);
      gtk_image_set_from_gicon(v.fileIcon.gobj(), icon);
      g_object_unref(icon);
      g_free(type);
      v.fileName.set_text(name);
      v.stack.set_visible_child(v.fileCard);
      break;
    }
  }
  v.window.set_title(viewerTitle(item.title, index_, static_cast<int>(items_.size())));
}

bool MediaViewer::handleKey(ViewerKey key) {
  switch (key) {
    case ViewerKey::escape:
    case ViewerKey::space:
      close();
      break;
    case ViewerKey::left:
      step(-1);
      break;
    case ViewerKey::right:
      step(1);
      break;
  }
  // The key counts as taken even when the step found no entry to move to.
  return true;
}

bool MediaViewer::handleZoom(Zoom zoom) {
  if (!views_ || !inside(index_) || !items_[static_cast<size_t>(index_)]) return false;
  // False leaves the key untaken for movies and files, which have no zoom here.
  if (viewKind(*items_[static_cast<size_t>(index_)]) != ViewKind::picture) return false;
  views_->picture.zoom(zoom);
  return true;
}

void MediaViewer::step(int delta) {
  // Counts from the position being loaded, if any: with entry 0 on show and 2 loading, a step of 1
  // aims at 3.
  int target = pendingIndex_.value_or(index_) + delta;
  if (!inside(target)) {
    // Forgetting the pending position also stops the running load from moving the viewer; its
    // entry is still stored.
    pendingIndex_.reset();
    return;
  }
  if (items_[static_cast<size_t>(target)]) {
    // Cleared so that a load still running for an earlier step cannot move the viewer away again.
    pendingIndex_.reset();
    go(target);
    return;
  }
  pendingIndex_ = target;
  tasks_.Spawn(loadForStep(target, delta, generation_));
}

Task<> MediaViewer::loadForStep(int target, int delta, uint64_t generation) {
  // A copy: the loader's own state lives in this frame while it runs, even
  // when a new opening replaces the viewer's loader.
  chat::MediaViewerLoader loader = loader_;
  std::optional<Item> item;
  if (loader) {
    auto loading = loader(target);
    item = co_await loading;
  }
  if (generation != generation_) co_return;  // the load of an earlier opening
  // Stored even when the viewer no longer wants to go there, so a later step finds it at once.
  if (item && inside(target)) items_[static_cast<size_t>(target)] = std::move(item);
  // A different pending position means that another step came during the load; that step's own
  // load decides where to go.
  if (pendingIndex_ != target || isClosing_) co_return;
  if (items_[static_cast<size_t>(target)]) {
    pendingIndex_.reset();
    go(target);
  } else {
    // pendingIndex_ still holds target, so this goes on from the entry that gave nothing: 1 fails,
    // then 2 is tried. The chain ends at a loaded entry or past the end, where step() clears the
    // pending position.
    step(delta);
  }
}

void MediaViewer::loadNeighbour(int position) {
  if (!inside(position) || items_[static_cast<size_t>(position)]) return;
  // pendingIndex_ stays untouched, so the end of this load fills a slot but does not move the
  // viewer.
  tasks_.Spawn(loadIntoSlot(position, generation_));
}

Task<> MediaViewer::loadIntoSlot(int position, uint64_t generation) {
  chat::MediaViewerLoader loader = loader_;
  if (!loader) co_return;
  auto loading = loader(position);
  std::optional<Item> item = co_await loading;
  // A slot filled while this load ran keeps its entry.
  if (generation != generation_ || !item || !inside(position) || items_[static_cast<size_t>(position)]) co_return;
  items_[static_cast<size_t>(position)] = std::move(item);
}

void MediaViewer::go(int target) {
  if (!inside(target) || target == index_ || !items_[static_cast<size_t>(target)] || !views_) return;
  index_ = target;
  updateDisplay();
  loadNeighbour(target - 1);
  loadNeighbour(target + 1);
  Views& v = *views_;
  // Uses the monitor the viewer is on now, which may differ from the one it opened on.
  cells::Rect frame = windowFrame(items_[static_cast<size_t>(target)]->pixelSize, monitorGeometry(v.window.gobj()));
  v.window.set_default_size(static_cast<int>(frame.width), static_cast<int>(frame.height));
}

void MediaViewer::close() {
  // A second close during the fade is ignored, so only one end of the close is scheduled.
  if (!views_ || !views_->window.get_visible() || isClosing_ || !items_[static_cast<size_t>(index_)]) return;
  isClosing_ = true;
  pendingIndex_.reset();
  // The fade needs no picture; the provider is still told which entry closes.
  if (sourceProvider_) (void)sourceProvider_(index_);
  uint64_t generation = generation_;
  fadeWindow(0, [this, generation] { tasks_.Spawn(finishCloseLater(generation)); });
}

Task<> MediaViewer::finishCloseLater(uint64_t generation) {
  // Not inside the fade's own callback: the window it runs on goes.
  platform::mainloop::ResumeOn next{platform::mainloop::MainExecutor::Default()};
  co_await next;
  finishClose(generation);
}

void MediaViewer::finishClose(uint64_t generation) {
  // If show() ran during the fade, the generations differ and the new window and its isClosing_
  // stay untouched.
  if (generation != generation_ || !views_) return;
  views_->window.set_visible(false);
  views_.reset();
  isClosing_ = false;
}

}  // namespace app::sheets
