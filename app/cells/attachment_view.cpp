/*
 * Draws one attachment of a message as a widget, either a picture tile or a row with icon and
 * texts, and turns presses on it into open, select or drag. The constructor picks the form by
 * kind; bubble_ is set only for rows, and layout, drawing and thumbnails branch on it. Pictures
 * come from the memory cache at once or from coroutines held in tasks_, which read files on the
 * image cache's load threads and then fill the image view. Pointer events go through
 * addPressGesture to press_, whose outcome decides which callback runs. The destructor cancels the
 * tasks before it removes the child widgets they write to.
 */
#include "app/cells/attachment_view.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/mediafile.h>
#include <gtkmm/snapshot.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "app/cells/attachment_drag.h"
#include "app/cells/bubble_view.h"
#include "app/cells/media_views.h"
#include "app/images/decode.h"
#include "app/images/image_cache.h"
#include "app/images/job_queue.h"
#include "app/store/chat_store.h"
#include "platform/ui/row_table.h"

namespace app::cells {

namespace fs = std::filesystem;
using Kind = model::Attachment::Kind;
using platform::mainloop::Task;
using Texture = Glib::RefPtr<Gdk::Texture>;

namespace {

GdkRGBA TileGdk(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

// Pictures read straight from disk are capped like downloads.
constexpr std::uintmax_t kMaxLocalPictureBytes = std::uintmax_t{32} << 20;

}  // namespace

// Blocks on the disk and on decoding, so the code here calls it from load threads only. A missing,
// unreadable or oversized file gives an empty texture.
Texture readLocalPicture(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // The size is checked before a byte is read, so a huge file never fills memory. The limit is 32
  // × 1,048,576 = 33,554,432 bytes, and a file of exactly that size is still read.
  if (ec || size > kMaxLocalPictureBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return images::decodeImage(bytes.str());
}

namespace {

// Waits until a media stream is prepared or reports an error.
struct PreparedOrFailed {
  Glib::RefPtr<Gtk::MediaFile> stream;
  sigc::connection prepared, failed;
  // The handlers capture this object, so they must be gone before it is, also when the waiting
  // coroutine is destroyed while suspended.
  ~PreparedOrFailed() {
    prepared.disconnect();
    failed.disconnect();
  }
  // A stream that is already settled may never signal again, so waiting for one would hang.
  bool await_ready() const { return stream->is_prepared() || stream->get_error(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto resume = [this, r = platform::mainloop::Resumer(h)] {
      // A change signal alone proves nothing; the wait goes on until the stream is prepared or has
      // an error.
      if (!stream->is_prepared() && !stream->get_error()) return;
      // Both handlers go before the resume, so a second signal cannot resume the coroutine twice.
      // The resume comes last because it may run the coroutine to its end and destroy this object.
      prepared.disconnect();
      failed.disconnect();
      r();
    };
    prepared = stream->property_prepared().signal_changed().connect(resume);
    failed = stream->property_error().signal_changed().connect(resume);
  }
  // An error counts as failure even when the stream had become prepared.
  bool await_resume() const { return stream->is_prepared() && !stream->get_error(); }
};

}  // namespace

// Feeds a primary-button drag gesture into the handlers. A plain click comes through it too, as a
// begin and an end without enough movement between them.
void addPressGesture(Gtk::Widget& widget, PressHandlers handlers) {
  auto drag = Gtk::GestureDrag::create();
  drag->set_button(GDK_BUTTON_PRIMARY);
  // The four closures share one set of handlers, which lives as long as the gesture that holds
  // them.
  auto h = std::make_shared<PressHandlers>(std::move(handlers));
  // The gesture is captured as a raw pointer; a counted reference inside its own signal would keep
  // it alive for good.
  drag->signal_drag_begin().connect([h, d = drag.get()](double x, double y) {
    // Claiming the sequence keeps gestures of parent widgets from acting on the same press.
    d->set_state(Gtk::EventSequenceState::CLAIMED);
    h->pressed(x, y, d->get_current_event_state());
  });
  drag->signal_drag_update().connect([h, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    // The gesture reports offsets, while the handlers expect widget coordinates: a start at (10,
    // 10) with offset (3, 3) is passed on as (13, 13).
    if (d->get_start_point(x, y)) h->moved(x + dx, y + dy);
  });
  drag->signal_drag_end().connect([h](double, double) { h->released(); });
  drag->signal_cancel().connect([h](Gdk::EventSequence*) { h->cancelled(); });
  widget.add_controller(drag);
}

// Takes over the caller's reference to content and gives it up on every path, including the early
// return when there is no surface or pointer.
void beginPointerDrag(Gtk::Widget& widget, GdkContentProvider* content, const Glib::RefPtr<Gdk::Paintable>& icon) {
  auto* native = widget.get_native();
  GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(widget.get_display()->gobj()));
  if (!native || !native->get_surface() || !device) {
    g_object_unref(content);
    return;
  }
  double x = 0, y = 0;
  GdkModifierType mask;
  gdk_surface_get_device_position(native->get_surface()->gobj(), device, &x, &y, &mask);
  GdkDrag* drag = gdk_drag_begin(native->get_surface()->gobj(), device, content, GDK_ACTION_COPY, x, y);
  g_object_unref(content);
  if (!drag) return;
  if (icon) gtk_drag_icon_set_from_paintable(drag, icon->gobj(), 0, 0);
  // GTK keeps its own reference while the drag is running, so dropping this one does not end it.
  g_object_unref(drag);
}

// Only looks up a thumbnail the desktop has already made and does not create one. It blocks on
// file access, like readLocalPicture.
Texture cachedThumbnail(const fs::path& file) {
  GFile* f = g_file_new_for_path(file.c_str());
  GFileInfo* info = g_file_query_info(f, G_FILE_ATTRIBUTE_THUMBNAIL_PATH, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(f);
  if (!info) return {};
  Texture out;
  // The path string belongs to info, which is therefore released only after the picture is read.
  if (const char* path = g_file_info_get_attribute_byte_string(info, G_FILE_ATTRIBUTE_THUMBNAIL_PATH)) {
    out = readLocalPicture(path);
  }
  g_object_unref(info);
  return out;
}

namespace {

// A white disc of 40 centred on (x, y) with the play triangle cut out.
void DrawPlayBadge(cairo_t* cr, double x, double y) {
  // Restored at the end, so neither the shifted origin nor the clearing operator reaches later
  // drawing.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_arc(cr, 0, 0, 20, 0, 2 * M_PI);
  cairo_fill(cr);
  // Clearing cuts a hole in the badge's own drawing, so the picture below shows through the
  // triangle.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_move_to(cr, -5, -8);
  // The corners average to x = −1/3 and y = 0, which keeps the triangle visually centred in the
  // disc.
  cairo_line_to(cr, 9, 0);
  cairo_line_to(cr, -5, 8);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The play badge of a video tile: an image named "Play" for assistive technologies.
Gtk::Widget* MakePlayBadge() {
  // The role is passed at construction because GTK does not let it change once it is set.
  auto* badge = Gtk::manage(Glib::wrap(
      GTK_DRAWING_AREA(g_object_new(GTK_TYPE_DRAWING_AREA, "accessible-role", GTK_ACCESSIBLE_ROLE_IMG, nullptr))));
  badge->set_content_width(40);
  badge->set_content_height(40);
  // Presses on the badge pass through to the tile, which owns the gesture.
  badge->set_can_target(false);
  badge->set_draw_func([](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
    DrawPlayBadge(cr->cobj(), width / 2.0, height / 2.0);
  });
  gtk_accessible_update_property(GTK_ACCESSIBLE(badge->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Play", -1);
  return badge;
}

}  // namespace

void appendPlayBadge(GtkSnapshot* s, float x, float y) {
  graphene_rect_t badge = GRAPHENE_RECT_INIT(x - 20, y - 20, 40, 40);
  cairo_t* cr = gtk_snapshot_append_cairo(s, &badge);
  DrawPlayBadge(cr, x, y);
  // Ending the context completes the snapshot node; the badge is not finished before that.
  cairo_destroy(cr);
}

// The path is taken by value because the coroutine may still need it after the caller's argument
// is gone.
Task<bool> mediaPlayable(fs::path file) {
  PreparedOrFailed wait{Gtk::MediaFile::create(Gio::File::create_for_path(file.string())), {}, {}};
  bool playable = co_await wait;
  co_return playable;
}

AttachmentView::AttachmentView(model::Attachment attachment, model::ChatMessage message, double maxWidth,
                               store::ChatStore& store, AttachmentServices services)
    : Glib::ObjectBase("OrvaneAttachmentView"),
      attachment_(std::move(attachment)),
      message_(std::move(message)),
      maxWidth_(maxWidth),
      store_(&store),
      services_(std::move(services)) {
  // Services left empty get the real implementations, so a caller replaces only what it needs.
  if (!services_.isPlayable) services_.isPlayable = mediaPlayable;
  if (!services_.thumbnail) services_.thumbnail = cachedThumbnail;
  // Whoever replaces startDrag also takes over the reference to content, since dragOut does not
  // release it after the call.
  startDrag = [this](GdkContentProvider* content, Glib::RefPtr<Gdk::Paintable> icon) {
    beginPointerDrag(*this, content, icon);
  };
  styleHandler_ = watchAppearance(*this);
  platform::ui::MarkTakesPress(*this);

  addPressGesture(*this, {[this](double x, double y, Gdk::ModifierType state) { pointerPressed(x, y, state); },
                          [this](double x, double y) { pointerMoved(x, y); }, [this] { pointerReleased(); },
                          [this] {
                            // Clears the pending press, so a release arriving after the cancel
                            // neither opens nor selects.
                            press_.cancel();
                            setPressed(false);
                          }});

  if (isPictureKind(attachment_.kind)) {
    configureMedia();
  } else {
    configureRow(attachmentRowTexts(attachment_));
    if (attachment_.kind == Kind::file) showFileIcon();
  }
}

AttachmentView::~AttachmentView() {
  // Callbacks and tasks are stopped first, because they use the child widgets removed at the end.
  lifetime_.end();
  tasks_.CancelAll();
  unwatchAppearance(styleHandler_);
  platform::ui::UnparentChildren(*this);
}

images::ImageCache& AttachmentView::cache() const {
  return *services_.cache;
}

// Null for rows, and for a GIF as long as its picture is not attached, which is the case while the
// player is showing.
DisplayImageView* AttachmentView::imageView() const {
  if (!imageView_ || !imageView_->get_parent()) return nullptr;
  return imageView_;
}

Texture AttachmentView::image() const {
  if (!imageView()) return {};
  // The cast gives null when the view shows something other than a texture; dragOut then falls
  // back to an image of the whole widget.
  return std::dynamic_pointer_cast<Gdk::Texture>(imageView_->get_paintable());
}

// ---- picture tiles ----

void AttachmentView::configureMedia() {
  size_ = pictureTileSize(attachment_, maxWidth_);
  imageView_ = Gtk::make_managed<DisplayImageView>();
  imageView_->set_can_target(false);
  if (attachment_.kind == Kind::gif) {
    // A GIF gets a box that holds either the player or the picture. The image view stays outside
    // the tree until showStill puts it there.
    gifContainer_ = Gtk::make_managed<Gtk::Box>();
    gifContainer_->set_can_target(false);
    gifContainer_->set_parent(*this);
  } else {
    imageView_->set_parent(*this);
  }
  if (attachment_.kind != Kind::sticker) {
    // Fills the tile exactly; the tile's rounded clip and placeholder are drawn in snapshot.
    imageView_->set_content_fit(Gtk::ContentFit::FILL);
    pressFeedback_ = true;
  }
  switch (attachment_.kind) {
    case Kind::image:
    case Kind::sticker:
      loadPicture();
      break;
    case Kind::gif:
      // GIFs have no memory lookup, so with loading turned off only the placeholder is drawn.
      if (services_.loadsPictures) tasks_.Spawn(loadGifTask());
      break;
    case Kind::video:
      playBadge_ = MakePlayBadge();
      playBadge_->set_parent(*this);  // above the picture
      loadVideoPreview();
      break;
    default:
      break;
  }
}

void AttachmentView::loadPicture() {
  std::string key = images::ImageCache::attachmentKey(attachment_, message_);
  // The memory cache is asked before loadsPictures, so a picture already in memory appears at once
  // even with loading turned off.
  if (auto hit = cache().memoryImage(key)) {
    imageView_->setImage(hit);
    return;
  }
  if (!services_.loadsPictures) return;
  if (attachment_.localPath) {
    tasks_.Spawn(loadLocalTask(*attachment_.localPath, std::move(key)));
    return;
  }
  tasks_.Spawn(loadImageTask(std::move(key)));
}

// A local file is checked against the data folders and read on the image
// cache's load threads, never while the tile is made, and shown without
// going into the cache; one outside them or that does not read as a picture
// is loaded as any other attachment.
Task<> AttachmentView::loadLocalTask(fs::path file, std::string key) {
  // The job gets its own copies of the path and the folders, since it runs on another thread and
  // must not reach into the tile.
  auto read = cache().readOffMain(
      [file, folders = store_->dataFolders()] { return folders.contains(file) ? readLocalPicture(file) : Texture(); });
  Texture local = co_await read;
  if (local) {
    imageView_->setImage(local);
    co_return;
  }
  // An empty result covers both a refused and an undecodable file, and either goes on to the
  // normal load with the same key.
  auto load = loadImageTask(std::move(key));
  co_await load;
}

Task<> AttachmentView::loadImageTask(std::string key) {
  store::ChatStore* store = store_;
  // The fetch captures copies of the attachment and message instead of the tile, so it does not
  // depend on the tile's life. The cache and the store are held by reference and must outlive it.
  auto load = cache().image(key, [&cache = cache(), store, a = attachment_, m = message_] {
    return cache.attachmentImage(*store, a, m);
  });
  Texture texture = co_await load;
  imageView_->setImage(texture);
}

Task<> AttachmentView::loadGifTask() {
  auto download = store_->download(attachment_, message_);
  auto file = co_await download;
  if (!file) co_return;  // the placeholder stays
  auto probe = services_.isPlayable(*file);
  bool playable = co_await probe;
  // Used both right after a failed probe and later from the player's error callback, so it copes
  // with a player that is attached, detached or never made.
  auto showStill = [this, path = *file] {
    if (gifView_ && gifView_->get_parent()) gifView_->unparent();
    // A widget that already has a parent must not be given another, so a repeated call skips this.
    if (!imageView_->get_parent()) imageView_->set_parent(*gifContainer_);
    imageView_->set_hexpand(true);
    imageView_->set_vexpand(true);
    tasks_.Spawn(loadStillTask(path));
  };
  if (!playable) {
    showStill();
    co_return;
  }
  if (!gifView_) {
    gifView_ = Gtk::make_managed<LoopingVideoView>();
    gifView_->set_can_target(false);
    gifView_->set_hexpand(true);
    gifView_->set_vexpand(true);
  }
  gifView_->set_parent(*gifContainer_);
  // A stream that fails later still falls back to the picture.
  gifView_->onError = lifetime_.guard([showStill](const std::string&) { showStill(); });
  // Playing starts after onError is set, so an error raised right at the start still reaches the
  // fallback.
  gifView_->play(file->string());
}

// The picture of a GIF that does not play, read and decoded on the image
// cache's load threads: its frames, else any other picture in the file.
Task<> AttachmentView::loadStillTask(fs::path file) {
  // Carries both possible results back in one job; the picture is tried only when there are no
  // frames.
  struct Still {
    PixbufAnimation animation;
    Texture picture;
  };
  images::OnJobQueue<Still> read{&cache().loadThreads(), [file] {
                                   Still still{readAnimation(file), {}};
                                   if (!still.animation) still.picture = readLocalPicture(file);
                                   return still;
                                 }};
  Still still = co_await read;
  if (still.animation) {
    imageView_->setAnimation(still.animation);
  } else {
    imageView_->setImage(still.picture);
  }
}

void AttachmentView::loadVideoPreview() {
  std::optional<std::string> url;
  if (attachment_.previewURL) {
    if (GUri* uri = g_uri_parse(attachment_.previewURL->c_str(), G_URI_FLAGS_NONE, nullptr)) {
      // The parse is only a test: the original text is kept, and a preview URL that does not parse
      // is treated as absent.
      g_uri_unref(uri);
      url = attachment_.previewURL;
    }
  }
  if (url) {
    // As in loadPicture, a hit in memory is shown whether or not loading is allowed.
    if (auto hit = cache().memoryImage(cache().key(*url))) {
      imageView_->setImage(hit);
      return;
    }
  }
  if (!services_.loadsPictures) return;
  if (!url) {
    showLocalThumbnail();
    return;
  }
  tasks_.Spawn(loadPreviewTask(*url));
}

Task<> AttachmentView::loadPreviewTask(std::string url) {
  auto load = cache().image(url);
  Texture texture = co_await load;
  if (texture) {
    imageView_->setImage(texture);
  } else {
    // A preview that cannot be loaded ends at the same local thumbnail as a video without a
    // preview URL.
    showLocalThumbnail();
  }
}

void AttachmentView::showLocalThumbnail() {
  auto local = store_->localFileCheck(attachment_, message_);
  // Without candidates there is nothing to look for, so no task is started.
  if (!local.candidates.empty()) tasks_.Spawn(loadThumbnailTask(std::move(local)));
}

// The local file is found, and its thumbnail looked up and read, on the image
// cache's load threads; the tile keeps its placeholder (a row its file icon)
// until it comes, and keeps it when there is no file here.
Task<> AttachmentView::loadThumbnailTask(store::LocalFileCheck local) {
  // The lookup function is copied into the job and runs off the main thread, so a replacement for
  // services_.thumbnail must not touch widgets.
  auto read = cache().readOffMain([thumbnail = services_.thumbnail, local = std::move(local)] {
    auto file = local();
    return file ? thumbnail(*file) : Texture();
  });
  Texture thumb = co_await read;
  if (!thumb) co_return;
  // Rows have icon_ and no image view, tiles the reverse, so bubble_ tells which pointer is set.
  if (bubble_) {
    icon_->set(thumb);
  } else {
    imageView_->setImage(thumb);
  }
}

// ---- rows ----

void AttachmentView::configureRow(const AttachmentRowTexts& texts) {
  bubble_ = Gtk::make_managed<BubbleView>();
  bubble_->set_can_target(false);
  bubble_->set_parent(*this);
  pressFeedback_ = true;

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_margin_start(12);
  row->set_margin_end(14);
  icon_ = Gtk::make_managed<Gtk::Image>();
  icon_->set_valign(Gtk::Align::CENTER);
  if (!texts.iconName.empty()) {
    icon_->set_from_icon_name(texts.iconName);
    icon_->set_pixel_size(18);
    icon_->add_css_class("dim-label");
  } else {
    icon_->set_pixel_size(28);
    // Reserves the square before the icon or thumbnail arrives, so the row does not change its
    // width then.
    icon_->set_size_request(28, 28);
    icon_->set_margin_top(5);
    icon_->set_margin_bottom(5);
  }
  row->append(*icon_);

  auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 1);
  stack->set_valign(Gtk::Align::CENTER);
  stack->set_margin_top(9);
  stack->set_margin_bottom(9);
  stack->set_hexpand(true);
  title_ = Gtk::make_managed<Gtk::Label>(texts.title);
  // Cutting in the middle keeps the end of a long name, where the extension is, in view.
  title_->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  title_->set_xalign(0);
  title_->set_single_line_mode(true);
  {
    PangoAttrList* attrs = pango_attr_list_new();
    // Absolute sizes are in Pango units, here 13 × 1024. The list takes ownership of each
    // attribute, so only the list is released.
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(13 * PANGO_SCALE));
    pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_MEDIUM));
    gtk_label_set_attributes(title_->gobj(), attrs);
    pango_attr_list_unref(attrs);
  }
  subtitle_ = Gtk::make_managed<Gtk::Label>(texts.subtitle.value_or(""));
  subtitle_->set_xalign(0);
  subtitle_->set_ellipsize(Pango::EllipsizeMode::END);
  subtitle_->add_css_class("dim-label");
  {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(11 * PANGO_SCALE));
    gtk_label_set_attributes(subtitle_->gobj(), attrs);
    pango_attr_list_unref(attrs);
  }
  // A hidden label takes no space in the box, spacing included, so a title without a second line
  // stays centred.
  subtitle_->set_visible(texts.subtitle.has_value());
  stack->append(*title_);
  stack->append(*subtitle_);
  row->append(*stack);
  row->set_parent(*bubble_);
}

void AttachmentView::showFileIcon() {
  std::string type = fileIconType(attachment_);
  gchar* content = g_content_type_from_mime_type(type.c_str());
  // A MIME type without a content type gives null, and the generic type's icon is used.
  GIcon* gicon = g_content_type_get_icon(content ? content : "application/octet-stream");
  g_free(content);
  gtk_image_set_from_gicon(icon_->gobj(), gicon);
  g_object_unref(gicon);
  if (!services_.loadsPictures) return;
  // The type's icon is already in place and is replaced only if a thumbnail is found.
  showLocalThumbnail();
}

// ---- layout and drawing ----

Gtk::SizeRequestMode AttachmentView::get_request_mode_vfunc() const {
  // Tiles have one fixed size, while a row's height may depend on the width it gets.
  return bubble_ ? Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH : Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void AttachmentView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                   int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  if (!bubble_) {
    double side = orientation == Gtk::Orientation::HORIZONTAL ? size_.width : size_.height;
    // Minimum and natural are equal, so a parent is asked for exactly the computed size.
    minimum = natural = static_cast<int>(std::lround(side));
    return;
  }
  int mb = 0, nb = 0;
  bubble_->measure(orientation, for_size, minimum, natural, mb, nb);
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    int cap = static_cast<int>(maxWidth_);
    // The minimum is capped first, because the clamp needs its lower bound not to exceed the upper
    // one. With a limit of 280, a row with minimum 90 and natural 400 reports 90 and 280.
    minimum = std::min(minimum, cap);
    natural = std::clamp(natural, minimum, cap);
  }
}

void AttachmentView::size_allocate_vfunc(int width, int height, int baseline) {
  for (auto* child = get_first_child(); child; child = child->get_next_sibling()) {
    if (child == playBadge_) {
      // The badge keeps its 40 × 40 size in the middle: a 280 × 200 tile places it at (120, 80).
      // Other children fill the widget.
      child->size_allocate(Gtk::Allocation(width / 2 - 20, height / 2 - 20, 40, 40), baseline);
    } else {
      child->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
    }
  }
}

void AttachmentView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
  Appearance look = currentAppearance();
  const bool sticker = attachment_.kind == Kind::sticker;
  float radius = bubble_ ? static_cast<float>(bubble_->cornerRadius()) : 16.0f;
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &bounds, radius);
  if (!bubble_ && !sticker) {
    // This clip stays open across the children and the press shade, and is popped under the same
    // condition at the end; the two conditions must stay alike.
    gtk_snapshot_push_rounded_clip(s, &round);
    GdkRGBA placeholder = TileGdk(namedColor(NamedColor::quaternaryLabel, look));
    // Drawn before the children, so the picture covers it once loaded.
    gtk_snapshot_append_color(s, &placeholder, &bounds);
  }
  for (auto* child = get_first_child(); child; child = child->get_next_sibling()) snapshot_child(*child, snapshot);
  if (pressed_ && pressFeedback_) {
    // Rows have no clip open at this point, so the shade brings its own in the bubble's corner
    // radius. Tiles are still inside theirs.
    if (bubble_) gtk_snapshot_push_rounded_clip(s, &round);
    GdkRGBA shade{0, 0, 0, 0.05f};
    gtk_snapshot_append_color(s, &shade, &bounds);
    if (bubble_) gtk_snapshot_pop(s);
  }
  if (!bubble_ && !sticker) gtk_snapshot_pop(s);
}

// ---- input ----

void AttachmentView::setPressed(bool pressed) {
  if (pressed_ == pressed) return;
  pressed_ = pressed;
  // Stickers have no press feedback, so their state changes without a redraw.
  if (pressFeedback_) queue_draw();
}

void AttachmentView::pointerPressed(double x, double y, Gdk::ModifierType state) {
  press_.press(x, y, state);
  setPressed(true);
}

void AttachmentView::pointerMoved(double x, double y) {
  // The drag outcome comes once per press, so later movement cannot start a second drag.
  if (press_.move(x, y) != TilePress::Outcome::drag) return;
  setPressed(false);
  dragOut();
}

void AttachmentView::pointerReleased() {
  setPressed(false);
  // These are the modifiers held when the press began, not those held at its release.
  Gdk::ModifierType modifiers = press_.modifiers();
  switch (press_.release()) {
    case TilePress::Outcome::select:
      if (onSelect) onSelect(modifiers);
      break;
    case TilePress::Outcome::open:
      if (onOpen) onOpen();
      break;
    default:
      break;
  }
}

void AttachmentView::dragOut() {
  GdkContentProvider* content = attachmentDragContent(*store_, attachment_, message_);
  if (!content || !startDrag) {
    // startDrag would have taken over this reference; without it, the content has to be released
    // here.
    if (content) g_object_unref(content);
    return;
  }
  Glib::RefPtr<Gdk::Paintable> icon;
  if (auto picture = image()) icon = roundedDragIcon(picture, get_width(), get_height());
  // Rows, playing GIFs and tiles without a picture are dragged as an image of the widget itself.
  if (!icon) icon = Glib::wrap(gtk_widget_paintable_new(GTK_WIDGET(gobj())));
  startDrag(content, icon);
}

}  // namespace app::cells
