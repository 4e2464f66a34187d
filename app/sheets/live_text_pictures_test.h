// Test pictures made at test time with cairo: lines of known words (and the
// boxes cairo drew them in) and QR codes drawn from libqrencode's modules.
#pragma once

#include <cairo.h>
#include <gdk/gdk.h>
#include <gdkmm/texture.h>
#include <qrencode.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sheets/image_analyzer.h"
#include "app/sheets/tesseract_image_analyzer.h"
#include "testkit/deadline.h"

namespace app::sheets::testing {

struct DrawnWord {
  std::string text;
  cells::Rect box;  // the ink cairo drew
};

struct DrawnCode {
  std::string payload;
  cells::Rect box;  // the symbol without its quiet zone
};

class TestPicture {
 public:
  TestPicture(int width, int height) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {
    cairo_t* cr = cairo_create(surface_);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  ~TestPicture() { cairo_surface_destroy(surface_); }
  TestPicture(const TestPicture&) = delete;
  TestPicture& operator=(const TestPicture&) = delete;

  // One line of words from (x, baseline), a space's width apart.
  void line(double x, double baseline, const std::vector<std::string>& words, double size = 36) {
    cairo_t* cr = cairo_create(surface_);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.1);
    cairo_text_extents_t space;
    cairo_text_extents(cr, " ", &space);
    for (const auto& w : words) {
      cairo_text_extents_t e;
      cairo_text_extents(cr, w.c_str(), &e);
      cairo_move_to(cr, x, baseline);
      cairo_show_text(cr, w.c_str());
      words_.push_back({w, {x + e.x_bearing, baseline + e.y_bearing, e.width, e.height}});
      x += e.x_advance + space.x_advance;
    }
    cairo_destroy(cr);
  }

  // A QR code of `payload` with its top-left module at (x, y).
  void qr(double x, double y, const std::string& payload, int module = 6) {
    QRcode* code = QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    cairo_t* cr = cairo_create(surface_);
    const int n = code->width;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x - 4 * module, y - 4 * module, (n + 8) * module, (n + 8) * module);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int row = 0; row < n; ++row) {
      for (int col = 0; col < n; ++col) {
        if (code->data[row * n + col] & 1) cairo_rectangle(cr, x + col * module, y + row * module, module, module);
      }
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    codes_.push_back({payload, {x, y, double(n * module), double(n * module)}});
    QRcode_free(code);
  }

  const std::vector<DrawnWord>& words() const { return words_; }
  const std::vector<DrawnCode>& codes() const { return codes_; }

  Glib::RefPtr<Gdk::Texture> texture() const {
    cairo_surface_flush(surface_);
    const int w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    GBytes* bytes = g_bytes_new(cairo_image_surface_get_data(surface_), static_cast<gsize>(stride) * h);
    GdkTexture* t = gdk_memory_texture_new(w, h, GDK_MEMORY_DEFAULT, bytes, static_cast<gsize>(stride));
    g_bytes_unref(bytes);
    return Glib::wrap(t);
  }
  void save(const std::filesystem::path& file) const { cairo_surface_write_to_png(surface_, file.c_str()); }

 private:
  cairo_surface_t* surface_;
  std::vector<DrawnWord> words_;
  std::vector<DrawnCode> codes_;
};

// The analyzer's options for tests that wait for text: the time limit is the
// tests' generous deadline, which a slow, busy machine never meets.
inline TesseractImageAnalyzer::Options Unhurried() {
  TesseractImageAnalyzer::Options o;
  o.timeLimit = testkit::kWaitDeadline;
  return o;
}

// Every word of the analysis, in reading order.
inline std::vector<TextWord> AllWords(const ImageAnalysis& a) {
  std::vector<TextWord> out;
  for (const auto& line : a.lines) out.insert(out.end(), line.words.begin(), line.words.end());
  return out;
}

inline bool Near(const cells::Rect& a, const cells::Rect& b, double px) {
  return std::abs(a.x - b.x) <= px && std::abs(a.y - b.y) <= px && std::abs(a.x + a.width - b.x - b.width) <= px &&
         std::abs(a.y + a.height - b.y - b.height) <= px;
}

}  // namespace app::sheets::testing
