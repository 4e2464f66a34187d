// Link previews on the cell-building path.
// - 10,000 immediatePreview calls over 200 links known in memory, against
//   the same look-ups (find and copy of the preview) in a plain
//   unordered_map. Goal: at most 3x.
// - source(text, attachments) over 10,000 message texts (a fifth with a web
//   link, some with a service link or an e-mail address), against the link
//   detector's first match of the same texts alone. Goal: at most 1.3x.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtkmm/init.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "app/cells/link_previews.h"
#include "app/images/image_cache.h"
#include "bench/ratio_reporter.h"
#include "platform/text/link_detector.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace {

using app::cells::LinkPreview;
using app::cells::LinkPreviews;
using app::cells::LinkSource;
using app::cells::WebLink;

constexpr int kLinks = 200;
constexpr int kCalls = 10'000;

std::string Url(int i) { return "https://news" + std::to_string(i % 17) + ".example.com/story/" + std::to_string(i); }

Glib::RefPtr<Gdk::Texture> SmallPicture() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 32, 17);
  gdk_pixbuf_fill(p, 0x3366ccff);
  auto t = Glib::wrap(gdk_texture_new_for_pixbuf(p));
  g_object_unref(p);
  return t;
}

LinkPreview Known(int i, const Glib::RefPtr<Gdk::Texture>& picture) {
  LinkPreview p;
  p.url = Url(i);
  p.title = "A fairly ordinary headline about story number " + std::to_string(i);
  p.site = "news" + std::to_string(i % 17) + ".example.com";
  if (i % 2 == 0) {
    p.image = picture;
    p.imageSize = app::cells::kWebPreviewSize;
  }
  return p;
}

// The order in which cells ask: every link many times, spread out.
std::vector<int> CallOrder() {
  std::vector<int> order;
  for (int i = 0; i < kCalls; ++i) order.push_back((i * 37) % kLinks);
  return order;
}

void BM_MapLookup(benchmark::State& state) {
  auto picture = SmallPicture();
  std::unordered_map<std::string, LinkPreview> map;
  std::vector<std::string> urls;
  for (int i = 0; i < kLinks; ++i) {
    map[Url(i)] = Known(i, picture);
    urls.push_back(Url(i));
  }
  auto order = CallOrder();
  for (auto _ : state) {
    for (int i : order) {
      auto it = map.find(urls[i]);
      LinkPreview copy = it->second;
      benchmark::DoNotOptimize(copy);
    }
  }
}

void BM_ImmediatePreview(benchmark::State& state) {
  testkit::TempDir data;
  app::cells::LinkPreviewsOptions options;
  options.dataDirectory = data.path();
  options.images = &app::images::sharedImageCache();
  LinkPreviews previews(std::move(options));
  auto picture = SmallPicture();
  std::vector<LinkSource> sources;
  for (int i = 0; i < kLinks; ++i) {
    // Written to disk and read back once: known in memory from then on.
    previews.store(Known(i, picture), Url(i));
    auto read = previews.storedPreview(Url(i));
    if (!testkit::RunUntil([&] { return read.Done(); }) || !read.Get()) {
      state.SkipWithError("a stored preview did not read back");
    }
    sources.emplace_back(WebLink{Url(i)});
  }
  auto order = CallOrder();
  for (auto _ : state) {
    for (int i : order) {
      LinkPreview p = previews.immediatePreview(sources[i]);
      benchmark::DoNotOptimize(p);
    }
  }
}

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    const char* words[] = {"sure", "see", "you", "tomorrow", "at", "the", "station", "did", "anyone", "bring",
                           "snacks", "haha", "that", "was", "great", "thanks", "for", "the", "photos", "yesterday"};
    std::vector<std::string> out;
    for (int i = 0; i < kCalls; ++i) {
      std::string t;
      int n = 3 + (i * 7) % 25;
      for (int w = 0; w < n; ++w) t += std::string(words[(i + w * 3) % 20]) + " ";
      if (i % 5 == 0) t += "https://example.com/trip/" + std::to_string(i) + "?ref=chat ";
      if (i % 23 == 0) t += "https://www.duduvuzi.com/events/" + std::to_string(i) + " ";
      if (i % 31 == 0) t = "mail me at friend" + std::to_string(i) + "@example.org " + t;
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

void BM_DetectorFirst(benchmark::State& state) {
  const auto& detector = platform::text::LinkDetector::shared();
  for (auto _ : state) {
    for (const auto& t : Texts()) benchmark::DoNotOptimize(detector.first(t));
  }
}

void BM_Source(benchmark::State& state) {
  app::cells::LinkRules rules;
  const std::vector<app::model::Attachment> none;
  for (auto _ : state) {
    for (const auto& t : Texts()) benchmark::DoNotOptimize(rules.source(t, none));
  }
}

BENCHMARK(BM_MapLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImmediatePreview)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Source)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Gtk::init_gtkmm_internals();  // wraps textures; no display needed
  return RunBenchmarksWithRatios(argc, argv, {{"immediate / map (goal <= 3)", "BM_ImmediatePreview", "BM_MapLookup"},
                                              {"source / detector (goal <= 1.3)", "BM_Source", "BM_DetectorFirst"}});
}
