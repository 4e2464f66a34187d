/*
 * Shows an attached file as a paintable whose look depends on one background read. The constructor
 * takes the chip's size at once and, for an image type, spawns a coroutine that decodes a
 * thumbnail on the file thread. When the result is back, the coroutine stores it, works out the
 * size again from its pixels and invalidates the paintable, so that whoever shows it measures and
 * draws it again. Drawing chooses between nothing, the clipped texture and the chip from
 * `reading_` and `thumbnail_` alone, so an image that cannot be decoded ends as a chip.
 */
#include "app/compose/compose_attachment.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "app/cells/bubble_view.h"
#include "app/cells/palette.h"
#include "app/compose/outgoing_files.h"
#include "app/compose/picture_decoding.h"
#include "app/images/job_queue.h"
#include "platform/ui/fonts.h"

namespace app::compose {

namespace fs = std::filesystem;

namespace {

constexpr double kRadius = 10;
constexpr double kIconSide = 36;
// With the 36 icon this inset fills the chip's height of 52 exactly (8 + 36 + 8); the icon ends at
// x = 44, which leaves 6 before the name at 50.
constexpr double kIconInset = 8;
constexpr double kNameX = 50;
constexpr double kNameFontPixels = 12;

GdkRGBA ToGdk(const cells::Rgba& c) { return {float(c.red), float(c.green), float(c.blue), float(c.alpha)}; }

// Leaves the clip pushed on the snapshot: the caller must pop it once after drawing what is to be
// clipped.
void PushRoundedClip(GtkSnapshot* snapshot, double width, double height) {
  GskRoundedRect rect;
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  gsk_rounded_rect_init_from_rect(&rect, &bounds, float(kRadius));
  gtk_snapshot_push_rounded_clip(snapshot, &rect);
}

}  // namespace

// Tries the full height first and falls back to the full width when that would be too wide. For 90
// by 180, a thumbnail of 1000 × 250 has aspect 4 and would need a width of 360, so it becomes 180
// × 45; one of 300 × 600 has aspect 0.5 and becomes 45 × 90.
PictureSize attachmentPictureSize(std::optional<PictureSize> thumbnailPixels, double height, double maxWidth) {
  if (!thumbnailPixels) return {maxWidth, kChipHeight};
  // The lower bound of 1 keeps a height of zero from dividing by zero.
  const double aspect = thumbnailPixels->width / std::max(1.0, thumbnailPixels->height);
  if (maxWidth < height * aspect) return {maxWidth, maxWidth / aspect};
  return {height * aspect, height};
}

// The type is checked before the file is read, so a large file of another type costs no reading.
// Runs on the file thread when called for an attachment, hence it uses nothing but its arguments.
Glib::RefPtr<Gdk::Texture> attachmentThumbnail(const fs::path& file, int maxPixelSize) {
  if (!fileTypeOf(file).starts_with("image/")) return {};
  auto bytes = readRegularFile(file);
  if (!bytes) return {};
  Pixbuf picture = decodePicture(*bytes, maxPixelSize);
  if (!picture) return {};
  return Glib::wrap(gdk_texture_new_for_pixbuf(picture.get()));
}

namespace {

// The thread the attachments' thumbnails are read on, for the process (it
// starts with the first job and is joined at exit; its jobs read files only).
images::JobQueue& composerFileThread() {
  static images::JobQueue thread("composer files", 1);
  return thread;
}

}  // namespace

// `image_` is worked out from the member `fileURL_`, as the parameter has been moved from by then;
// this relies on `fileURL_` being declared before `image_`.
ComposeAttachment::ComposeAttachment(fs::path fileURL, double height, double maxWidth)
    : Glib::ObjectBase(typeid(ComposeAttachment)),
      Gdk::Paintable(),
      Glib::Object(),
      fileURL_(std::move(fileURL)),
      image_(fileTypeOf(fileURL_).starts_with("image/")) {
  size_ = attachmentPictureSize(std::nullopt, height, maxWidth);
  if (image_) {
    // Set before the spawn, because the coroutine is what clears it.
    reading_ = true;
    tasks_.Spawn(readThumbnail(height, maxWidth));
  }
}

platform::mainloop::Task<> ComposeAttachment::readThumbnail(double height, double maxWidth) {
  // The job holds its own copies of the path and the pixel limit, so it never reaches into this
  // object from the other thread. The limit is twice the width, 360 for a width of 180, and
  // applies to the longer side.
  images::OnJobQueue<Glib::RefPtr<Gdk::Texture>> reading{
      &composerFileThread(), [file = fileURL_, pixels = int(std::lround(maxWidth * 2))] {
        return attachmentThumbnail(file, pixels);
      }};
  thumbnail_ = co_await reading;
  reading_ = false;
  if (thumbnail_) {
    // Only the ratio of the decoded pixels counts here: a thumbnail of 360 × 90 gives 180 × 45,
    // the same as its original of 1000 × 250.
    size_ = attachmentPictureSize(PictureSize{double(thumbnail_->get_width()), double(thumbnail_->get_height())},
                                  height, maxWidth);
    invalidate_size();
  }
  // Needed without a thumbnail too: the size is already the chip's, but the blank picture must now
  // be drawn as a chip.
  invalidate_contents();
}

ComposeAttachment::~ComposeAttachment() = default;

Glib::RefPtr<ComposeAttachment> ComposeAttachment::create(const fs::path& fileURL, double height, double maxWidth) {
  return Glib::make_refptr_for_instance(new ComposeAttachment(fileURL, height, maxWidth));
}

std::string ComposeAttachment::chipName() const {
  gchar* name = g_filename_display_name(fileURL_.filename().c_str());
  std::string out = name;
  g_free(name);
  return out;
}

// Looks up the C++ wrapper the object already has and creates none, so a paintable of another kind
// gives null. The result is borrowed: it holds no reference of its own.
ComposeAttachment* ComposeAttachment::from(GdkPaintable* paintable) {
  if (!paintable) return nullptr;
  return dynamic_cast<ComposeAttachment*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(paintable)));
}

// Rounded up so that a very flat picture keeps at least its full extent: a height of 1.8 is
// reported as 2.
int ComposeAttachment::get_intrinsic_width_vfunc() const { return int(std::ceil(size_.width)); }
int ComposeAttachment::get_intrinsic_height_vfunc() const { return int(std::ceil(size_.height)); }
// An image changes its size and contents when the read ends, so it must not promise either to be
// static; users of a static paintable need not listen for its invalidations.
Gdk::Paintable::Flags ComposeAttachment::get_flags_vfunc() const {
  return image_ ? Flags() : Flags::STATIC_SIZE | Flags::STATIC_CONTENTS;
}

void ComposeAttachment::snapshot_vfunc(const Glib::RefPtr<Gdk::Snapshot>& snapshot, double width, double height) {
  GtkSnapshot* s = GTK_SNAPSHOT(snapshot->gobj());
  if (reading_) return;  // blank until the thumbnail is here
  if (!thumbnail_) {
    snapshotChip(snapshot->gobj(), width, height);
    return;
  }
  PushRoundedClip(s, width, height);
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  gtk_snapshot_append_texture(s, thumbnail_->gobj(), &bounds);
  gtk_snapshot_pop(s);
}

void ComposeAttachment::snapshotChip(GdkSnapshot* gdkSnapshot, double width, double height) {
  GtkSnapshot* s = GTK_SNAPSHOT(gdkSnapshot);
  const cells::Appearance appearance = cells::currentAppearance();
  PushRoundedClip(s, width, height);
  const GdkRGBA fill = ToGdk(cells::namedColor(cells::NamedColor::quaternaryLabel, appearance));
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
  gtk_snapshot_append_color(s, &fill, &bounds);
  gtk_snapshot_pop(s);

  // The file type's icon, as the desktop shows it.
  if (GdkDisplay* display = gdk_display_get_default()) {
    gboolean uncertain = FALSE;
    // Guessed from the name alone, as no data is passed; the file is not opened while drawing.
    gchar* type = g_content_type_guess(fileURL_.filename().c_str(), nullptr, 0, &uncertain);
    GIcon* icon = g_content_type_get_icon(type);
    GtkIconPaintable* paintable = gtk_icon_theme_lookup_by_gicon(
        gtk_icon_theme_get_for_display(display), icon, int(kIconSide), 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0));
    gtk_snapshot_save(s);
    const graphene_point_t iconAt = GRAPHENE_POINT_INIT(float(kIconInset), float(kIconInset));
    gtk_snapshot_translate(s, &iconAt);
    gdk_paintable_snapshot(GDK_PAINTABLE(paintable), s, kIconSide, kIconSide);
    gtk_snapshot_restore(s);
    g_object_unref(paintable);
    g_object_unref(icon);
    g_free(type);
  }

  // The name, medium weight, truncated at the end, centred vertically.
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = platform::ui::NewInterfaceFont(kNameFontPixels, PANGO_WEIGHT_MEDIUM);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, chipName().c_str(), -1);
  // At a width of 180 the name gets 180 - 50 - 8 = 122. The bound at zero matters because Pango
  // takes a negative width as no limit, and the name would then run out of the chip.
  pango_layout_set_width(layout, int(std::max(0.0, width - kNameX - kIconInset) * PANGO_SCALE));
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  // Keeps a line break within a file name from starting a second line.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  int textWidth = 0, textHeight = 0;
  // Measured only after font, text and width are set, since the centring below depends on it: a
  // text 16 high in a chip of 52 starts at y = 18.
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  gtk_snapshot_save(s);
  const graphene_point_t nameAt = GRAPHENE_POINT_INIT(float(kNameX), float((height - textHeight) / 2));
  gtk_snapshot_translate(s, &nameAt);
  const GdkRGBA label = ToGdk(cells::namedColor(cells::NamedColor::label, appearance));
  gtk_snapshot_append_layout(s, layout, &label);
  gtk_snapshot_restore(s);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
}

Glib::RefPtr<Gdk::Paintable> composeAttachmentImage(const fs::path& file, double height, double maxWidth) {
  return ComposeAttachment::create(file, height, maxWidth);
}

}  // namespace app::compose
