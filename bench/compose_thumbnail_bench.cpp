// The composer's picture of an attached photo against decoding the whole
// picture and scaling it: a 24-megapixel JPEG (goal <= 0.35 of the baseline:
// the JPEG decoder scales while decoding) and a 12-megapixel PNG (goal
// <= 1.0: PNG cannot decode less, so the picture must cost no more).
// Under callgrind (--collect-atstart=no) only the measured calls are
// counted; the first call of each (loading the decoder module) is not.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/compose/compose_attachment.h"
#include "bench/widget_bench_main.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A photo-like picture (gradients and noise, so that it does not compress to nothing).
fs::path MakePicture(const fs::path& dir, const char* name, const char* format, int w, int h) {
  const fs::path path = dir / name;
  if (fs::exists(path)) return path;
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    guchar* row = px + size_t(y) * size_t(stride);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 28);
      row[x * 3] = guchar((x * 255 / w + noise) & 0xFF);
      row[x * 3 + 1] = guchar((y * 255 / h + noise) & 0xFF);
      row[x * 3 + 2] = guchar(((x + y) * 255 / (w + h)) & 0xFF);
    }
  }
  const bool jpeg = std::string_view(format) == "jpeg";
  gboolean ok = jpeg ? gdk_pixbuf_save(p, path.c_str(), format, nullptr, "quality", "90", nullptr)
                     : gdk_pixbuf_save(p, path.c_str(), format, nullptr, nullptr);
  g_object_unref(p);
  if (!ok) std::fprintf(stderr, "could not write %s\n", path.c_str());
  return path;
}

testkit::TempDir& Dir() {
  static testkit::TempDir dir("compose-thumbnail-bench");
  return dir;
}
fs::path Jpeg() { return MakePicture(Dir().path(), "photo.jpg", "jpeg", 6000, 4000); }
fs::path Png() { return MakePicture(Dir().path(), "screen.png", "png", 4000, 3000); }

void Picture(benchmark::State& state, const fs::path& file) {
  app::compose::ComposeAttachment::create(file);
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;
    auto a = app::compose::ComposeAttachment::create(file);
    CALLGRIND_TOGGLE_COLLECT;
    if (!a->thumbnail()) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(a);
  }
}

// The baseline: the whole picture decoded, then scaled to the same size.
void DecodeAllAndScale(benchmark::State& state, const fs::path& file) {
  if (GdkPixbuf* first = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) g_object_unref(first);
  for (auto _ : state) {
    CALLGRIND_TOGGLE_COLLECT;
    GdkPixbuf* full = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!full) {
      CALLGRIND_TOGGLE_COLLECT;
      state.SkipWithError("no picture");
      break;
    }
    const int w = gdk_pixbuf_get_width(full), h = gdk_pixbuf_get_height(full);
    const double scale = 360.0 / std::max(w, h);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, std::max(1, int(w * scale)), std::max(1, int(h * scale)),
                                               GDK_INTERP_BILINEAR);
    benchmark::DoNotOptimize(small);
    g_object_unref(small);
    g_object_unref(full);
    CALLGRIND_TOGGLE_COLLECT;
  }
}

void BM_JpegPicture(benchmark::State& s) { Picture(s, Jpeg()); }
void BM_JpegDecodeAll(benchmark::State& s) { DecodeAllAndScale(s, Jpeg()); }
void BM_PngPicture(benchmark::State& s) { Picture(s, Png()); }
void BM_PngDecodeAll(benchmark::State& s) { DecodeAllAndScale(s, Png()); }
BENCHMARK(BM_JpegPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecodeAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeAll)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv,
                             {{"24 MP JPEG picture / decode all (goal <= 0.35)", "BM_JpegPicture", "BM_JpegDecodeAll"},
                              {"12 MP PNG picture / decode all (goal <= 1.0)", "BM_PngPicture", "BM_PngDecodeAll"}});
}
