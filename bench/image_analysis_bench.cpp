// The media viewer's analysis of a 3,000 × 2,000 picture of a page of text
// (30 lines of ten words and a QR code, drawn with cairo), against
// Tesseract's own API recognising the same picture on one thread. The
// analyzer's case hands the picture over, waits on the main loop for the
// result, puts it into the overlay and waits for the frame that draws it:
// its wall time is one analysis; its counter main_ms is the main thread's
// CPU time in handing over and in putting the result on screen (the work
// itself runs on the analyzer's worker; the benchmark's CPU column also
// holds the loop's own wake-ups while it waits). Runs on the display (a
// private Xvfb when there is none; GSK_RENDERER=cairo as scripts/run has it). Goals: the main thread at most 2 ms a picture,
// the analysis at most 1.3 times Tesseract's own.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtkmm/window.h>
#include <omp.h>
#include <qrencode.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/sheets/live_text_overlay.h"
#include "app/sheets/tesseract_image_analyzer.h"
#include "bench/widget_bench_main.h"
#include "platform/ui/after_paint.h"
#include "testkit/main_loop.h"

namespace {

constexpr int kWidth = 3000, kHeight = 2000;

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

cairo_surface_t* Page() {
  static cairo_surface_t* page = [] {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.1);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 40);
    const char* words[] = {"harbour", "lantern", "copper", "meadow", "signal",
                           "violet",  "timber",  "orchard", "pebble", "saddle"};
    int n = 0;
    for (int y = 100; y < kHeight - 80; y += 62) {
      std::string line;
      for (int i = 0; i < 10; ++i) line += std::string(words[(n++ * 3) % 10]) + " ";
      cairo_move_to(cr, 90, y);
      cairo_show_text(cr, line.c_str());
    }
    QRcode* code = QRcode_encodeString("https://example.org/menu", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int row = 0; row < code->width; ++row) {
      for (int col = 0; col < code->width; ++col) {
        if (code->data[row * code->width + col] & 1) cairo_rectangle(cr, 2600 + col * 8, 1500 + row * 8, 8, 8);
      }
    }
    cairo_fill(cr);
    QRcode_free(code);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
  }();
  return page;
}

Glib::RefPtr<Gdk::Texture> PageTexture() {
  cairo_surface_t* s = Page();
  const int stride = cairo_image_surface_get_stride(s);
  GBytes* bytes = g_bytes_new(cairo_image_surface_get_data(s), static_cast<gsize>(stride) * kHeight);
  GdkTexture* t = gdk_memory_texture_new(kWidth, kHeight, GDK_MEMORY_DEFAULT, bytes, static_cast<gsize>(stride));
  g_bytes_unref(bytes);
  return Glib::wrap(t);
}

// Tesseract's own API on one thread (as the analyzer runs it): the page's
// pixels in, the words and their boxes out.
void BM_TesseractOwnApi(benchmark::State& state) {
  omp_set_max_active_levels(0);
  tesseract::TessBaseAPI api;
  api.SetVariable("debug_file", "/dev/null");
  if (api.Init(nullptr, "eng") != 0) {
    state.SkipWithError("no English data for Tesseract");
    return;
  }
  cairo_surface_t* s = Page();
  size_t words = 0;
  for (auto _ : state) {
    api.SetImage(cairo_image_surface_get_data(s), kWidth, kHeight, 4, cairo_image_surface_get_stride(s));
    api.Recognize(nullptr);
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    words = 0;
    if (it) {
      do {
        int l = 0, t = 0, r = 0, b = 0;
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b);
        words += text != nullptr;
      } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
  }
  state.counters["words"] = double(words);
}
BENCHMARK(BM_TesseractOwnApi)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Analyzer(benchmark::State& state) {
  app::sheets::TesseractImageAnalyzer analyzer;
  Gtk::Window window;
  app::sheets::ImageAnalysisOverlayView overlay;
  window.set_child(overlay);
  window.set_default_size(900, 600);
  window.present();
  testkit::RunUntil([&] { return overlay.get_width() > 0; });
  auto picture = PageTexture();
  // The worker's languages are loaded with its first picture: not counted.
  {
    auto warm = analyzer.analyze(picture);
    testkit::RunUntil([&] { return warm.Done(); });
  }
  size_t words = 0, codes = 0;
  double mainThread = 0;
  for (auto _ : state) {
    double start = ThreadSeconds();
    auto task = analyzer.analyze(picture);
    mainThread += ThreadSeconds() - start;
    testkit::RunUntil([&] { return task.Done(); });
    start = ThreadSeconds();
    auto& result = task.Get();
    words = codes = 0;
    if (result) {
      for (const auto& line : result->lines) words += line.words.size();
      codes = result->codes.size();
    }
    overlay.setAnalysis(std::move(result), {double(kWidth), double(kHeight)});
    overlay.queue_draw();
    bool painted = false;
    platform::ui::AfterPaint frame;
    frame.start(gtk_widget_get_frame_clock(GTK_WIDGET(overlay.gobj())), [&] { painted = true; });
    testkit::RunUntil([&] { return painted; });
    mainThread += ThreadSeconds() - start;
  }
  state.counters["words"] = double(words);
  state.counters["codes"] = double(codes);
  // Handing over, and the overlay's result and frame; not the loop's waiting.
  state.counters["main_ms"] = mainThread * 1000 / double(state.iterations());
  window.destroy();
}
BENCHMARK(BM_Analyzer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv, {{"analysis / Tesseract's own", "BM_Analyzer", "BM_TesseractOwnApi"}});
}
