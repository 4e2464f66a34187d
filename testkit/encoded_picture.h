// Small pictures of one colour encoded by GdkPixbuf, for tests that feed
// picture bytes to a decoder, a cache or a paste. Header-only: its users link
// GdkPixbuf already, testkit does not.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace testkit {

// A w × h picture of the colour `rgba` in a GdkPixbuf format ("png",
// "jpeg", "bmp", "tiff").
inline std::string EncodedPicture(const char* format, int w = 8, int h = 6, uint32_t rgba = 0x3366ccff) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, rgba);
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &size, format, nullptr, nullptr)) << format;
  g_object_unref(p);
  std::string bytes(buf, size);
  g_free(buf);
  return bytes;
}

}  // namespace testkit
