// A picture for tests of the decoded-size bound: a small JPEG whose frame
// header states 20000 × 20000 pixels (four times the bound). A decoder that
// ignores the bound allocates the stated size and fills it from the little
// data there is.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

namespace app::images {

inline std::string OversizedJpeg() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "jpeg", nullptr, nullptr));
  g_object_unref(p);
  std::string jpeg(buffer, size);
  g_free(buffer);
  const size_t frame = jpeg.find("\xFF\xC0");
  EXPECT_NE(frame, std::string::npos);
  if (frame != std::string::npos) jpeg.replace(frame + 5, 4, "\x4E\x20\x4E\x20");  // height, width
  return jpeg;
}

}  // namespace app::images
