/*
 * Finds text and machine-readable codes in pictures on one worker thread. A request takes a
 * readable texture reference on the main thread, queues a job and suspends; the worker greys the
 * picture, looks for codes, reads text in the time left and posts the job back, where the texture
 * is released and the task resumed. Queue, running job, closed flag and counts are shared under
 * one mutex, while a job's result needs no lock because the worker is done with it before the
 * hand-back. Cancelling only sets an atomic flag on the job, which the worker polls between and
 * during its steps.
 */
#include "app/sheets/tesseract_image_analyzer.h"

#include <cairo.h>
#include <gdk/gdk.h>
#include <gdkmm/texture.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <zbar.h>

#include <algorithm>
#include <cmath>
#include <coroutine>

#include "platform/mainloop/executor.h"

namespace app::sheets {

using platform::mainloop::MainExecutor;
using platform::mainloop::Task;

namespace {

// Words Tesseract is less sure of are mostly texture and shadows read as letters.
constexpr float kMinWordConfidence = 40;
// A bar code's outline is the scan lines it was read on; boxes get at least this height.
constexpr double kMinCodeHeight = 16;

cells::Rect Union(const cells::Rect& a, const cells::Rect& b) {
  // An empty `a` is the start of a running union; taking `b` whole keeps the box from stretching
  // to the origin.
  if (a.empty()) return b;
  double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

double Overlap(const cells::Rect& a, const cells::Rect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Boxes apart in both directions give two negative spans with a positive product, so the signs
  // are tested before multiplying.
  return w > 0 && h > 0 ? w * h : 0;
}

// Tesseract reads the modules of a code as letters: words mostly inside a
// code are dropped, and lines left without words with them.
void DropWordsInCodes(std::vector<TextLine>& lines, const std::vector<DetectedCode>& codes) {
  if (codes.empty()) return;
  for (auto& line : lines) {
    std::erase_if(line.words, [&](const TextWord& w) {
      const double area = w.box.width * w.box.height;
      for (const auto& c : codes) {
        // A word of 10 by 20 has an area of 200 and goes when one code covers more than 100 of it;
        // shares of several codes are not added up.
        if (area > 0 && Overlap(w.box, c.box) > area / 2) return true;
      }
      return false;
    });
    // The old box still spans the dropped words, so it is rebuilt from those that remain.
    line.box = {};
    for (const auto& w : line.words) line.box = Union(line.box, w.box);
  }
  std::erase_if(lines, [](const TextLine& line) { return line.words.empty(); });
}

bool Blank(const char* text) {
  for (const char* c = text; c && *c; ++c) {
    if (!g_ascii_isspace(*c)) return false;
  }
  return true;
}

std::string ValidUtf8(std::string_view bytes) {
  // Invalid bytes are replaced in a newly allocated copy, which must be given back with g_free.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace

GreyPicture greyForRecognition(GdkTexture* picture, int maxSide) {
  GreyPicture out;
  if (!picture) return out;
  const int w = gdk_texture_get_width(picture), h = gdk_texture_get_height(picture);
  if (w <= 0 || h <= 0) return out;
  cairo_surface_t* full = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(full) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(full);
    return out;
  }
  // The download writes the pixel layout of CAIRO_FORMAT_ARGB32, so it can go straight into the
  // surface's memory; cairo must then be told that its pixels changed.
  gdk_texture_download(picture, cairo_image_surface_get_data(full),
                       static_cast<gsize>(cairo_image_surface_get_stride(full)));
  cairo_surface_mark_dirty(full);
  // For 8000 by 6000 and a `maxSide` of 4000 this is 0.5, giving 4000 by 3000. Smaller pictures
  // stay at 1 and are not enlarged.
  const double s = std::min(1.0, double(maxSide) / std::max(w, h));
  cairo_surface_t* surface = full;
  if (s < 1) {
    const int sw = std::max(1, static_cast<int>(std::lround(w * s)));
    const int sh = std::max(1, static_cast<int>(std::lround(h * s)));
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
    cairo_t* cr = cairo_create(surface);
    // Each axis is scaled by its rounded size, so the picture fills the surface right to its
    // edges.
    cairo_scale(cr, double(sw) / w, double(sh) / h);
    cairo_set_source_surface(cr, full, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(full);
    // Pending drawing has to reach the memory before the pixels are read directly below.
    cairo_surface_flush(surface);
  }
  out.width = cairo_image_surface_get_width(surface);
  out.height = cairo_image_surface_get_height(surface);
  // Taken from the rounded width; findCodes and recognize divide by it to get back to the
  // picture's pixels.
  out.scale = double(out.width) / w;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < out.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * out.width;
    for (int x = 0; x < out.width; ++x) {
      // Premultiplied: what is transparent shows the white under it.
      const uint32_t p = row[x];
      const uint32_t a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      // The weights add up to 256, so the shift by 8 gives their mean. Opaque white stays 255, and
      // a fully transparent pixel gets 0 + 255, also white.
      dst[x] = static_cast<uint8_t>(std::min<uint32_t>(255, ((77 * r + 150 * g + 29 * b) >> 8) + (255 - a)));
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

std::vector<DetectedCode> findCodes(const GreyPicture& grey) {
  std::vector<DetectedCode> codes;
  if (grey.width <= 0 || grey.height <= 0) return codes;
  zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
  // ZBAR_NONE applies the setting to all symbologies.
  zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::zbar_image_t* image = zbar::zbar_image_create();
  zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar::zbar_image_set_size(image, static_cast<unsigned>(grey.width), static_cast<unsigned>(grey.height));
  // Without a cleanup handler ZBar only borrows the pixels, so `grey` must outlive `image`, which
  // is destroyed before this function returns.
  zbar::zbar_image_set_data(image, grey.pixels.data(), grey.pixels.size(), nullptr);
  if (zbar::zbar_scan_image(scanner, image) > 0) {
    for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(image); s; s = zbar::zbar_symbol_next(s)) {
      const unsigned points = zbar::zbar_symbol_get_loc_size(s);
      // Without location points there is nothing to make a box from.
      if (points == 0) continue;
      double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
      for (unsigned i = 0; i < points; ++i) {
        double x = zbar::zbar_symbol_get_loc_x(s, i), y = zbar::zbar_symbol_get_loc_y(s, i);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
      // Measured in grey pixels, before the scale is undone. Scan lines from 100 to 104 have their
      // middle at 102, and the box becomes 94 to 110.
      if (y1 - y0 < kMinCodeHeight) {
        const double mid = (y0 + y1) / 2;
        y0 = std::max(0.0, mid - kMinCodeHeight / 2), y1 = mid + kMinCodeHeight / 2;
      }
      DetectedCode code;
      code.symbology = zbar::zbar_get_symbol_name(zbar::zbar_symbol_get_type(s));
      code.payload = ValidUtf8({zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s)});
      // At a scale of 0.5 a point at 200 in the grey picture lies at 400 in the original.
      code.box = {x0 / grey.scale, y0 / grey.scale, (x1 - x0) / grey.scale, (y1 - y0) / grey.scale};
      codes.push_back(std::move(code));
    }
  }
  zbar::zbar_image_destroy(image);
  zbar::zbar_image_scanner_destroy(scanner);
  return codes;
}

// ---- Tesseract ----

struct TextRecognizer::Api {
  tesseract::TessBaseAPI tess;
};

TextRecognizer::TextRecognizer(const std::vector<std::string>& languages) : api_(std::make_unique<Api>()) {
  auto& tess = api_->tess;
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& l : list) out += (out.empty() ? "" : "+") + l;
    return out;
  };
  // Tesseract's notes go to the terminal otherwise; a missing language is not an error here.
  auto quiet = [&tess] { tess.SetVariable("debug_file", "/dev/null"); };
  quiet();
  // No data path: the folder Tesseract's own package installs its data into
  // (or TESSDATA_PREFIX), where the installed languages are listed.
  std::string wanted = join(languages);
  const bool loaded = !wanted.empty() && tess.Init(nullptr, wanted.c_str()) == 0;
  // The data path is known after Init, whether it loaded or not.
  std::vector<std::string> installed, usable;
  tess.GetAvailableLanguagesAsVector(&installed);
  for (const auto& l : languages) {
    // Keeps the order of `languages`, which the comparison below depends on.
    if (std::find(installed.begin(), installed.end(), l) != installed.end()) usable.push_back(l);
  }
  // A successful Init is not enough, as a later language may be missing. With "eng" and "deu"
  // wanted and only "eng" installed, `usable` differs from `languages` and the engine is loaded
  // again with "eng" alone.
  if (loaded && usable == languages) {
    loaded_ = wanted;
    return;
  }
  // Tesseract fails on a missing first language and goes on without a missing
  // later one: load exactly those installed.
  tess.End();
  quiet();
  std::string present = join(usable);
  // If this fails too, `loaded_` stays empty, and that is what makes the analyzer skip text.
  if (!present.empty() && tess.Init(nullptr, present.c_str()) == 0) loaded_ = present;
}

TextRecognizer::~TextRecognizer() = default;

std::optional<std::vector<TextLine>> TextRecognizer::recognize(const GreyPicture& grey, std::chrono::milliseconds limit,
                                                               const std::function<bool()>& stop) {
  std::vector<TextLine> lines;
  // Having nothing to read gives an empty list, which callers can tell from the nullopt of a
  // stopped run.
  if (loaded_.empty() || grey.width <= 0 || grey.height <= 0) return lines;
  auto& tess = api_->tess;
  // One byte per pixel and `width` bytes per row, which holds because GreyPicture has no padding.
  tess.SetImage(grey.pixels.data(), grey.width, grey.height, 1, grey.width);
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = [](void* stop, int) { return (*static_cast<const std::function<bool()>*>(stop))(); };
  // Tesseract keeps only this address, so `stop` has to stay alive until Recognize returns; the
  // callback above casts it back to const.
  monitor.cancel_this = const_cast<std::function<bool()>*>(&stop);
  // A limit of zero or less becomes 1 ms, so that a deadline is set in any case.
  monitor.set_deadline_msecs(static_cast<int32_t>(std::max<int64_t>(1, limit.count())));
  const int rc = tess.Recognize(&monitor);
  // Stop and deadline are asked again besides the return code, so that a partial reading is not
  // passed on as a whole one.
  if (rc != 0 || stop() || monitor.deadline_exceeded()) {
    tess.Clear();
    return std::nullopt;
  }
  std::unique_ptr<tesseract::ResultIterator> it(tess.GetIterator());
  if (it) {
    const double s = grey.scale;
    it->Begin();
    bool lineOpen = false;
    do {
      // `lineOpen` makes sure that `lines.back()` exists even if the first word is not at the
      // start of a line.
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || !lineOpen) {
        // A line whose words were all skipped is used again instead of adding another.
        if (lines.empty() || !lines.back().words.empty()) lines.emplace_back();
        lineOpen = true;
      }
      // In this do loop `continue` goes to the condition, so the iterator still moves on.
      if (it->Empty(tesseract::RIL_WORD)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text || Blank(text.get()) || it->Confidence(tesseract::RIL_WORD) < kMinWordConfidence) continue;
      int l = 0, t = 0, r = 0, b = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      TextWord word{ValidUtf8(text.get()), {l / s, t / s, (r - l) / s, (b - t) / s}};
      lines.back().box = Union(lines.back().box, word.box);
      lines.back().words.push_back(std::move(word));
    } while (it->Next(tesseract::RIL_WORD));
  }
  // The last line may have been left without words.
  std::erase_if(lines, [](const TextLine& line) { return line.words.empty(); });
  tess.Clear();
  return lines;
}

// ---- the analyzer ----

struct TesseractImageAnalyzer::Job {
  GdkTexture* picture = nullptr;  // a reference, given back on the main thread
  MainExecutor* executor = nullptr;
  std::atomic<bool> cancelled{false};
  std::optional<ImageAnalysis> result;  // written by the worker before it hands the job back
  platform::mainloop::Resumer resume;   // main thread

  // Main thread: lets go of the picture and continues the waiting task.
  void handBack() {
    // The texture goes before the task runs on, and clearing the pointer keeps it from being
    // released twice.
    if (picture) g_object_unref(picture);
    picture = nullptr;
    resume();
  }
};

namespace {

// Waits for a job on the worker; dropping the waiting task cancels the job.
struct JobWait {
  std::shared_ptr<TesseractImageAnalyzer::Job> job;
  std::function<bool(std::shared_ptr<TesseractImageAnalyzer::Job>)> submit;

  ~JobWait() {
    // Also runs after a normal end, where the flag no longer matters because the result has been
    // taken.
    if (job) job->cancelled = true;
  }
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    // Set before the job is submitted, as the worker may post it back at once.
    job->resume = platform::mainloop::Resumer(h);
    // A refused job is handed back through the executor too, so the texture is released and the
    // task is not resumed from inside its own suspension.
    if (!submit(job)) job->executor->Post([job = job] { job->handBack(); });
  }
  std::optional<ImageAnalysis> await_resume() { return std::move(job->result); }
};

// A picture that GDK keeps elsewhere (in a GL texture) is copied into memory
// here, where it can be read; textures made from files are in memory already.
GdkTexture* ReadableReference(GdkTexture* picture) {
  // Both paths return a reference the caller owns; Job::handBack gives it up.
  if (GDK_IS_MEMORY_TEXTURE(picture)) return GDK_TEXTURE(g_object_ref(picture));
  const int w = gdk_texture_get_width(picture), h = gdk_texture_get_height(picture);
  const gsize stride = static_cast<gsize>(w) * 4;
  GBytes* bytes = nullptr;
  {
    auto* data = static_cast<guchar*>(g_malloc(stride * static_cast<gsize>(h)));
    gdk_texture_download(picture, data, stride);
    bytes = g_bytes_new_take(data, stride * static_cast<gsize>(h));
  }
  GdkTexture* copy = gdk_memory_texture_new(w, h, GDK_MEMORY_DEFAULT, bytes, stride);
  // The texture has its own reference to the bytes, which in turn own `data`.
  g_bytes_unref(bytes);
  return copy;
}

}  // namespace

TesseractImageAnalyzer::TesseractImageAnalyzer(Options options) : options_(std::move(options)) {}

TesseractImageAnalyzer::~TesseractImageAnalyzer() { Close(); }

Task<std::optional<ImageAnalysis>> TesseractImageAnalyzer::analyze(Glib::RefPtr<Gdk::Texture> picture) {
  if (!picture) co_return std::nullopt;
  auto job = std::make_shared<Job>();
  job->picture = ReadableReference(picture->gobj());
  // Taken here, on the main thread (see OnJobQueue).
  job->executor = options_.executor ? options_.executor : &MainExecutor::Default();
  JobWait wait{job, [this](std::shared_ptr<Job> j) {
                 std::lock_guard lock(mu_);
                 // Checked under the same lock as the push, so an accepted job is seen by the
                 // worker, either in its loop or in its final sweep.
                 if (closed_) return false;
                 if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
                 queue_.push_back(std::move(j));
                 ready_.notify_one();
                 return true;
               }};
  // `wait` lives in the coroutine frame, so dropping the suspended task destroys it and thereby
  // cancels the job.
  auto result = co_await wait;
  co_return result;
}

void TesseractImageAnalyzer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_ && !worker_.joinable()) return;
    closed_ = true;
    // Only the running job needs the flag; the worker hands back the queued ones on its way out.
    if (running_) running_->cancelled = true;
    ready_.notify_all();
  }
  // Joined without the lock, because the worker needs `mu_` to finish and would otherwise wait for
  // ever.
  if (worker_.joinable()) worker_.join();
}

TesseractImageAnalyzer::Counts TesseractImageAnalyzer::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

bool TesseractImageAnalyzer::idle() const {
  std::lock_guard lock(mu_);
  // A job leaves the queue and becomes `running_` under one lock, so there is no gap between them.
  // Idle does not mean that the last result has reached its task.
  return queue_.empty() && !running_;
}

std::pair<int, int> TesseractImageAnalyzer::lastRecognisedSize() const {
  std::lock_guard lock(mu_);
  return lastSize_;
}

void TesseractImageAnalyzer::run() {
  // Tesseract's OpenMP loops would start threads of their own that spin while
  // they wait; on a busy machine a page took minutes instead of seconds.
  omp_set_max_active_levels(0);
  std::unique_ptr<TextRecognizer> recognizer;  // made for the first picture: loading languages takes a while
  // The posted closure holds the job and not the analyzer, so it can still run after the analyzer
  // is gone.
  auto handBack = [](std::shared_ptr<Job> job) { job->executor->Post([job] { job->handBack(); }); };
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      // Tested before the queue is touched: after Close, waiting jobs are left for the sweep below
      // instead of being started.
      if (closed_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      // A job dropped while waiting counts as cancelled but not as started, so `cancelled` can
      // exceed `started`.
      if (job->cancelled) {
        ++counts_.cancelled;
        lock.unlock();
        handBack(std::move(job));
        continue;
      }
      // Lets Close find the job and cancel it while it is being analyzed.
      running_ = job;
      ++counts_.started;
    }
    analyzeOnWorker(*job, recognizer);
    {
      std::lock_guard lock(mu_);
      running_.reset();
      // The flag may have been set after the analysis was complete; the result is then discarded
      // and the job counted as cancelled.
      if (job->cancelled) {
        job->result.reset();
        ++counts_.cancelled;
      } else {
        ++counts_.finished;
      }
    }
    handBack(std::move(job));
  }
  // Closed: what still waits ends without a result.
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock so that the jobs are posted without holding it.
    left.swap(queue_);
    counts_.cancelled += left.size();
  }
  for (auto& job : left) handBack(std::move(job));
}

void TesseractImageAnalyzer::analyzeOnWorker(Job& job, std::unique_ptr<TextRecognizer>& recognizer) {
  // Loading the languages, once, is not part of a picture's time.
  if (!recognizer) recognizer = std::make_unique<TextRecognizer>(options_.languages);
  const auto start = std::chrono::steady_clock::now();
  GreyPicture grey = greyForRecognition(job.picture, options_.maxSide);
  {
    std::lock_guard lock(mu_);
    lastSize_ = {grey.width, grey.height};
  }
  if (grey.width <= 0 || grey.height <= 0) return;  // nothing readable: no result
  ImageAnalysis analysis;
  analysis.codes = findCodes(grey);
  if (job.cancelled) return;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Greying and the search for codes use up the same limit: after 1.5 s of 10 s, text gets 8.5 s.
  if (!recognizer->languages().empty() && spent < options_.timeLimit) {
    std::function<bool()> stop = [&job] { return job.cancelled.load(); };
    // A reading that ran out of time leaves the lines empty and the codes in place. After a
    // cancellation run() discards the whole result.
    if (auto lines = recognizer->recognize(grey, options_.timeLimit - spent, stop)) analysis.lines = std::move(*lines);
    DropWordsInCodes(analysis.lines, analysis.codes);
  }
  job.result = std::move(analysis);
}

}  // namespace app::sheets
