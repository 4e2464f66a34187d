// Small pictures encoded by GdkPixbuf, for the composer's tests.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>

namespace app::compose {

// A w × h picture of one colour encoded by GdkPixbuf ("png", "jpeg", "bmp", "tiff").
inline std::string EncodedPicture(const char* format, int w = 8, int h = 6) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, format, nullptr, nullptr)) << format;
  g_object_unref(p);
  std::string bytes(buf, size);
  g_free(buf);
  return bytes;
}

}  // namespace app::compose
