// The image cache's two hot paths. Memory hits: 10,000 image(for:) calls over
// 500 media-CDN URLs already in memory, keys computed each time, against
// look-ups of precomputed keys in an unordered_map (goal <= 3x). Disk hits:
// image(for:) of 50 cached 400 x 300 JPEGs that are not in memory, read and
// decoded on the load threads, against bare GdkPixbuf decoding of the same
// files on one thread (goal <= 1.15x wall; the CPU ratio is the main
// thread's share of that work).
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/images/decode.h"
#include "app/images/image_cache.h"
#include "bench/ratio_reporter.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace {

using app::images::ImageCache;
using app::images::ImageCacheOptions;
using app::images::Texture;

std::vector<std::string> CdnURLs() {
  std::vector<std::string> urls;
  for (int i = 0; i < 500; ++i) {
    urls.push_back("https://scontent-fra5-1.xx.dvcdn.net/v/t39.30808-1/" + std::to_string(1000000 + i) +
                   "_n.jpg?stp=dst-jpg_s100x100&_nc_cat=1&ccb=1-7&oh=00_AfB" + std::to_string(i) + "&oe=65A1B2C3");
  }
  return urls;
}

std::string Jpeg(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * 3; ++x) px[y * stride + x] = static_cast<guchar>((x * 7 + y * 13) & 0xFF);
  }
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "jpeg", nullptr, "quality", "85", nullptr);
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

void BM_MapLookup(benchmark::State& state) {
  auto urls = CdnURLs();
  Texture t = app::images::decodeImage(Jpeg(4, 4));
  std::unordered_map<std::string, Texture> map;
  std::vector<std::string> keys;
  for (const auto& u : urls) {
    keys.push_back(u.substr(0, u.find('?')));
    map[keys.back()] = t;
  }
  for (auto _ : state) {
    for (int i = 0; i < 10'000; ++i) benchmark::DoNotOptimize(map.find(keys[i % keys.size()])->second);
  }
}

void BM_MemoryHits(benchmark::State& state) {
  auto urls = CdnURLs();
  ImageCache cache(ImageCacheOptions{});
  Texture t = app::images::decodeImage(Jpeg(4, 4));
  for (const auto& u : urls) {
    auto load = cache.image(cache.key(u), [t]() -> platform::mainloop::Task<Texture> { co_return t; });
    testkit::RunUntil([&] { return load.Done(); });
  }
  for (auto _ : state) {
    for (int i = 0; i < 10'000; ++i) {
      auto hit = cache.image(urls[i % urls.size()]);
      benchmark::DoNotOptimize(hit.Get());
    }
  }
}

struct Disk {
  testkit::TempDir data;
  std::vector<std::string> urls;
  std::vector<std::string> files;
};

Disk& DiskFixture(ImageCache& cache) {
  static Disk* disk = nullptr;
  if (!disk) disk = new Disk;
  if (disk->urls.empty()) {
    for (int i = 0; i < 50; ++i) disk->urls.push_back("https://media.dvcdn.net/p/" + std::to_string(i) + ".jpg");
  }
  std::string jpeg = Jpeg(400, 300);
  disk->files.clear();
  for (const auto& u : disk->urls) {
    auto file = cache.fileForKey(cache.key(u));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << jpeg;
    disk->files.push_back(file.string());
  }
  return *disk;
}

ImageCacheOptions DiskOptions() {
  static testkit::TempDir data;
  ImageCacheOptions o;
  o.dataDirectory = data.path();
  o.memoryLimit = 0;  // every call reads the disk
  return o;
}

void BM_BareDecode(benchmark::State& state) {
  ImageCache cache(DiskOptions());
  Disk& d = DiskFixture(cache);
  for (auto _ : state) {
    for (const auto& f : d.files) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_file(f.c_str(), nullptr);
      benchmark::DoNotOptimize(pb);
      g_object_unref(pb);
    }
  }
}

// The 50 pictures asked for at once and waited for: the reads and decodes
// run on the load threads, so the CPU column is the main thread's share.
void BM_DiskHits(benchmark::State& state) {
  ImageCache cache(DiskOptions());
  Disk& d = DiskFixture(cache);
  for (auto _ : state) {
    std::vector<platform::mainloop::Task<Texture>> loads;
    loads.reserve(d.urls.size());
    for (const auto& u : d.urls) loads.push_back(cache.image(u));
    testkit::RunUntil([&] { return std::ranges::all_of(loads, [](auto& l) { return l.Done(); }); });
    for (auto& l : loads) {
      if (!l.Get()) std::abort();
    }
  }
}

BENCHMARK(BM_MapLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryHits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskHits)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Gtk::init_gtkmm_internals();
  return RunBenchmarksWithRatios(argc, argv, {{"memory hits / map look-ups (goal <= 3)", "BM_MemoryHits", "BM_MapLookup"},
                                              {"disk hits / bare decoding (goal <= 1.15)", "BM_DiskHits", "BM_BareDecode"}});
}
