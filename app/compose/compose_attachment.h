// ComposeAttachment: one attached file inside the composer's text. It is a
// paintable inserted into the text buffer (where it stands as U+FFFC) that
// carries the file's path and draws the file's picture: a thumbnail of an
// image, decoded at most twice the picture's width in pixels with its
// orientation applied and clipped to radius 10, or a file chip with the
// file type's icon and the name. An image's thumbnail is read and decoded on
// a reading thread: the picture is blank, at the chip's size, until it
// arrives, and a chip when it cannot be had. Main thread.
#pragma once

#include <gdk/gdk.h>
#include <gdkmm/paintable.h>
#include <gdkmm/texture.h>
#include <glibmm/object.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/mainloop/task.h"

namespace app::images {
class JobQueue;
}

namespace app::compose {

// The picture's size in points for a thumbnail of the given pixel size
// (none: the file chip, maxWidth × 52).
struct PictureSize {
  double width = 0, height = 0;
  bool operator==(const PictureSize&) const = default;
};
inline constexpr double kChipHeight = 52;
PictureSize attachmentPictureSize(std::optional<PictureSize> thumbnailPixels, double height, double maxWidth);

// A thumbnail of the image file at most `maxPixelSize` on its longer side,
// upright; null when the file is not an image by its extension or cannot be
// decoded.
Glib::RefPtr<Gdk::Texture> attachmentThumbnail(const std::filesystem::path& file, int maxPixelSize);

// The interface comes first: it registers itself before the object is made.
class ComposeAttachment : public Gdk::Paintable, public Glib::Object {
 public:
  // The composer's pictures: 90 high, at most 180 wide.
  static constexpr double kHeight = 90;
  static constexpr double kMaxWidth = 180;

  static Glib::RefPtr<ComposeAttachment> create(const std::filesystem::path& fileURL, double height = kHeight,
                                                double maxWidth = kMaxWidth);
  ~ComposeAttachment() override;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Null for a chip, and while the thumbnail is read.
  const Glib::RefPtr<Gdk::Texture>& thumbnail() const { return thumbnail_; }
  // Whether the thumbnail is being read.
  bool reading() const { return reading_; }
  const PictureSize& size() const { return size_; }
  // The chip's name line: the file's name for display (a name that is not
  // UTF-8 shows its undecodable bytes as U+FFFD).
  std::string chipName() const;

  // The attachment behind a paintable of the text, or null for any other.
  static ComposeAttachment* from(GdkPaintable* paintable);

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gdk::Snapshot>& snapshot, double width, double height) override;
  int get_intrinsic_width_vfunc() const override;
  int get_intrinsic_height_vfunc() const override;
  Flags get_flags_vfunc() const override;

 private:
  ComposeAttachment(std::filesystem::path fileURL, double height, double maxWidth);
  void snapshotChip(GdkSnapshot* snapshot, double width, double height);
  platform::mainloop::Task<> readThumbnail(double height, double maxWidth);

  std::filesystem::path fileURL_;
  const bool image_;  // an image by its extension: its thumbnail changes the size
  bool reading_ = false;
  Glib::RefPtr<Gdk::Texture> thumbnail_;
  PictureSize size_;
  platform::mainloop::TaskScope tasks_;  // last: the read ends before the members it sets
};

// The picture that stands for the file: a ComposeAttachment.
Glib::RefPtr<Gdk::Paintable> composeAttachmentImage(const std::filesystem::path& file, double height,
                                                    double maxWidth);

}  // namespace app::compose
