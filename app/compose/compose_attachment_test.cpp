// The picture of an attachment: sizes of thumbnails (decoded small, turned
// upright) and the chip of a file that is no picture.
#include "app/compose/compose_attachment.h"

#include <cairo-pdf.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/compose/compose_link_attachment.h"
#include "testkit/encoded_picture.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace app::compose {
namespace {

namespace fs = std::filesystem;

std::string Encoded(const char* format, int w, int h) { return testkit::EncodedPicture(format, w, h, 0x80a0c0ff); }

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
    ASSERT_TRUE(testkit::RunUntil([&] { return !a->reading(); }));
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


// The family fontconfig gives for `family`, as the labels around the chips get it.
std::string ResolvedFamily(const std::string& family) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoFontDescription* d = pango_font_description_from_string((family + " 12").c_str());
  PangoFont* font = pango_context_load_font(context, d);
  PangoFontDescription* described = pango_font_describe(font);
  std::string resolved = pango_font_description_get_family(described);
  pango_font_description_free(described);
  g_object_unref(font);
  pango_font_description_free(d);
  g_object_unref(context);
  return resolved;
}

// The families of the text nodes under `node`.
void TextFamilies(GskRenderNode* node, std::vector<std::string>& out) {
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_TEXT_NODE: {
      PangoFontDescription* d = pango_font_describe(gsk_text_node_get_font(node));
      out.emplace_back(pango_font_description_get_family(d));
      pango_font_description_free(d);
      break;
    }
    case GSK_CONTAINER_NODE:
      for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i) {
        TextFamilies(gsk_container_node_get_child(node, i), out);
      }
      break;
    case GSK_TRANSFORM_NODE: TextFamilies(gsk_transform_node_get_child(node), out); break;
    case GSK_CLIP_NODE: TextFamilies(gsk_clip_node_get_child(node), out); break;
    case GSK_ROUNDED_CLIP_NODE: TextFamilies(gsk_rounded_clip_node_get_child(node), out); break;
    case GSK_COLOR_MATRIX_NODE: TextFamilies(gsk_color_matrix_node_get_child(node), out); break;
    default: break;
  }
}

// Link chips and file chips write in the interface font, as the labels do
// (a font without a family is fontconfig's default, often a serif).
// An image's file is read and decoded off the main thread: as the picture
// is made it is blank at the chip's size, and its thumbnail and size come on
// a later turn of the main loop, which the text view is told of.
TEST(AttachmentPicture, ThumbnailsAreReadOffTheMainThread) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir;
  const fs::path file = dir.path() / "wide.png";
  std::ofstream(file, std::ios::binary) << Encoded("png", 1000, 250);
  auto a = ComposeAttachment::create(file);
  int sizeChanges = 0;
  a->signal_invalidate_size().connect([&] { ++sizeChanges; });
  EXPECT_TRUE(a->reading());
  EXPECT_FALSE(a->thumbnail()) << "read as the picture was made";
  EXPECT_EQ(a->size(), (PictureSize{180, 52}));
  ASSERT_TRUE(testkit::RunUntil([&] { return !a->reading(); }));
  ASSERT_TRUE(a->thumbnail());
  EXPECT_EQ(a->size(), (PictureSize{180, 45}));
  EXPECT_EQ(sizeChanges, 1);
}

TEST(AttachmentPicture, ChipsDrawInTheInterfaceFont) {
  ORVANE_WIDGET_TEST();
  GtkSettings* settings = gtk_settings_get_default();
  gchar* before = nullptr;
  g_object_get(settings, "gtk-font-name", &before, nullptr);
  g_object_set(settings, "gtk-font-name", "Cantarell 11", nullptr);
  const std::string want = ResolvedFamily("Cantarell");

  testkit::TempDir dir;
  const fs::path file = dir.path() / "notes.pdf";
  std::ofstream(file) << "%PDF-1.4";
  auto chip = ComposeAttachment::create(file);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(GDK_PAINTABLE(chip->gobj()), GDK_SNAPSHOT(snapshot), chip->size().width,
                         chip->size().height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  std::vector<std::string> families;
  TextFamilies(node, families);
  gsk_render_node_unref(node);
  EXPECT_EQ(families, std::vector<std::string>{want});

  // The link chip is drawn with cairo: a PDF of it names the fonts it used.
  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      +[](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &pdf, kLinkChipWidth, kLinkChipTextHeight);
  cairo_t* cr = cairo_create(surface);
  cells::LinkPreview preview;
  preview.title = "A page";
  preview.site = "x.test";
  linkChipImage(cr, preview, cells::Appearance::light);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  std::string name = want;
  std::erase(name, ' ');
  EXPECT_NE(pdf.find("/BaseFont /"), std::string::npos);
  size_t fonts = 0, ours = 0;
  for (size_t at = pdf.find("/BaseFont /"); at != std::string::npos; at = pdf.find("/BaseFont /", at + 1)) {
    ++fonts;
    const std::string base = pdf.substr(at, pdf.find_first_of("\n ", at + 11) - at);
    if (base.find(name) != std::string::npos) ++ours;
  }
  EXPECT_GT(fonts, 0u);
  EXPECT_EQ(ours, fonts) << pdf.substr(pdf.find("/BaseFont"), 60);

  g_object_set(settings, "gtk-font-name", before, nullptr);
  g_free(before);
}

}  // namespace
}  // namespace app::compose
