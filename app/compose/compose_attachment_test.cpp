// The picture of an attachment: sizes of thumbnails (decoded small, turned
// upright) and the chip of a file that is no picture.
#include "app/compose/compose_attachment.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

namespace fs = std::filesystem;

std::string Encoded(const char* format, int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0x80a0c0ff);
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, format, nullptr, nullptr));
  g_object_unref(p);
  std::string bytes(buf, size);
  g_free(buf);
  return bytes;
}

// A JPEG whose EXIF data says it was taken turned a quarter clockwise
// (orientation 6): shown upright it is h wide and w high.
std::string RotatedJPEG(int w, int h) {
  std::string jpeg = Encoded("jpeg", w, h);
  const std::string tiff("MM\0\x2A\0\0\0\x08" "\0\x01" "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" "\0\0\0\0", 26);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t length = payload.size() + 2;
  const std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
  return jpeg.insert(2, app1);
}

TEST(AttachmentPicture, SizesFollowTheThumbnailsAspect) {
  struct Case {
    std::optional<PictureSize> pixels;
    PictureSize shown;
  } cases[] = {
      {PictureSize{1000, 250}, {180, 45}},
      {PictureSize{300, 600}, {45, 90}},
      {PictureSize{200, 100}, {180, 90}},
      {PictureSize{100, 0}, {180, 1.8}},  // a height below 1 counts as 1
      {std::nullopt, {180, 52}},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentPictureSize(c.pixels, 90, 180), c.shown);
}

TEST(AttachmentPicture, FilesBecomeThumbnailsOrChips) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool thumbnail;
    PictureSize shown;
    int longestPixels;  // of the thumbnail
  } cases[] = {
      {"wide.png", Encoded("png", 1000, 250), true, {180, 45}, 360},
      {"tall.jpg", Encoded("jpeg", 300, 600), true, {45, 90}, 360},
      {"small.png", Encoded("png", 200, 100), true, {180, 90}, 200},  // never enlarged
      {"turned.jpg", RotatedJPEG(600, 300), true, {45, 90}, 360},
      {"notes.pdf", "%PDF-1.4", false, {180, 52}, 0},
      {"broken.png", "not a picture", false, {180, 52}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    std::ofstream(file, std::ios::binary) << c.bytes;
    auto a = ComposeAttachment::create(file);
    EXPECT_EQ(a->fileURL(), file);
    EXPECT_EQ(bool(a->thumbnail()), c.thumbnail);
    EXPECT_EQ(a->size(), c.shown);
    EXPECT_EQ(a->get_intrinsic_width(), int(std::ceil(c.shown.width)));
    EXPECT_EQ(a->get_intrinsic_height(), int(std::ceil(c.shown.height)));
    if (c.thumbnail) {
      EXPECT_EQ(std::max(a->thumbnail()->get_width(), a->thumbnail()->get_height()), c.longestPixels);
    } else {
      EXPECT_EQ(a->chipName(), c.name);
    }
    EXPECT_EQ(ComposeAttachment::from(a->gobj()), a.get());
  }
}

}  // namespace
}  // namespace app::compose
