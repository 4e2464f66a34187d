// The recent-chats publication of 50 chats (20 group composites of three
// members, 30 single pictures from the memory tier). The main thread only
// decides what to publish; drawing, encoding and the file writes run on the
// writer's thread. Measured: the main thread's CPU per publication (full,
// and after a reorder, which keeps the pictures in place; goal <= 5 ms), the
// CPU of all threads for the same (the writer's work; a full one goal
// <= 40 ms), both beside drawing and encoding 50 pictures of 128 x 128
// directly (and encoding them with cairo's own PNG writer, as publications
// did before); and a publication with nothing changed (the fingerprint check).
// Three sets of pictures: byte noise with every alpha (the worst case for the
// encoder), and what the writer gets from people's avatars ("Photos"):
// 100 x 100 JPEG photos, and group members without a picture, whose tiles
// are drawn initials; and the photos with the groups' members drawn from
// six people, who show in the same place of several composites.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gdk/gdk.h>
#include <gtkmm/init.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/bridge/scripted_core.h"
#include "app/images/decode.h"
#include "app/images/image_cache.h"
#include "app/model/json.h"
#include "app/store/chat_store.h"
#include "app/store/testing/memory_history_importer.h"
#include "platform/mime/registry.h"
#include "app/system/png_thumbnail.h"
#include "app/system/share_support.h"
#include "app/widgets/avatar_drawing.h"
#include "bench/ratio_reporter.h"
#include "platform/defaults/defaults.h"
#include "platform/mainloop/env.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"

namespace {

using Texture = Glib::RefPtr<Gdk::Texture>;

Texture Picture(int side, int seed) {
  std::string rgba(static_cast<size_t>(side) * side * 4, '\0');
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>((i * 7 + seed * 31) & 0xFF);
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkTexture* t = gdk_memory_texture_new(side, side, GDK_MEMORY_R8G8B8A8, bytes, static_cast<gsize>(side) * 4);
  g_bytes_unref(bytes);
  return Glib::wrap(t);
}

// A photo as avatars come: a face-like oval over a shaded background with
// some grain, saved as a JPEG (quality 85) and decoded again.
Texture Photo(int side, int seed) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  uint32_t grain = 12345u + static_cast<uint32_t>(seed);
  const double c = side / 2.0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      grain = grain * 1664525u + 1013904223u;
      int g = static_cast<int>(grain >> 28) - 8;
      double dx = (x - c) / (side * 0.3), dy = (y - c * 1.1) / (side * 0.38);
      bool face = dx * dx + dy * dy < 1;
      int shade = face ? static_cast<int>(40 * (1 - dx * dx - dy * dy)) : (x + y) / 3;
      int base[3] = {face ? 200 : 40 + seed * 37 % 120, face ? 150 : 80 + seed * 53 % 100, face ? 120 : 120};
      for (int k = 0; k < 3; ++k) px[y * stride + x * 3 + k] = static_cast<guchar>(std::clamp(base[k] + shade + g, 0, 255));
    }
  }
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "jpeg", nullptr, "quality", "85", nullptr);
  g_object_unref(pb);
  auto texture = app::images::decodeImage(std::string_view(buf, size));
  g_free(buf);
  if (!texture) std::abort();
  return texture;
}

// sharedPhotos: the photos, every group of three members with pictures
// drawn from six people, so that people show in the same place of several
// composites.
enum class Pictures { noise, photos, sharedPhotos };

struct World {
  testkit::TempDir dir{"recent-chats-bench"};
  platform::mainloop::FakeEnv env;
  platform::defaults::Defaults defaults;
  app::store::MemoryHistoryImporter importer;
  app::bridge::ScriptedCore* core = nullptr;
  std::unique_ptr<app::bridge::CoreBridge> bridge;
  std::unique_ptr<app::store::ChatStore> store;
  std::map<std::string, Texture> memory;
  std::unique_ptr<app::system::ShareSupport> share;
  int reloads = 0;

  explicit World(Pictures kind) {
    Gtk::init_gtkmm_internals();
    auto link = std::make_unique<app::bridge::ScriptedCore>();
    core = link.get();
    app::bridge::CoreBridge::Options bo;
    bo.link = std::move(link);
    bridge = std::make_unique<app::bridge::CoreBridge>(env, std::move(bo));
    bridge->start(dir.path() / "core");
    app::store::ChatStore::Options so;
    so.core = bridge.get();
    so.defaults = &defaults;
    so.importer = &importer;
    so.fileTypes = &platform::mime::SystemRegistry();
    so.standardOutput = [](std::string_view) {};
    store = std::make_unique<app::store::ChatStore>(env, std::move(so));
    core->Event("state", R"({"state":"connected","account":{"id":"me","name":"Mia"}})");
    for (int i = 0; i < 50; ++i) {
      app::model::Conversation c;
      c.id = std::to_string(1000 + i);
      c.name = "Chat " + c.id;
      c.lastActivity = 100'000 - i;
      app::model::Participant me;
      me.id = "me";
      me.name = "Mia";
      c.participants.push_back(me);
      if (i < 20) {
        c.isGroup = true;
        for (int m = 0; m < 4; ++m) {
          app::model::Participant p;
          p.id = kind == Pictures::sharedPhotos ? "person-" + std::to_string((i + m * (i % 2 + 1)) % 6)
                                                : c.id + "-" + std::to_string(m);
          p.name = "Member " + p.id;
          if (kind == Pictures::sharedPhotos) {
            if (m == 3) continue;
            p.avatarURL = "https://p.example/" + p.id + ".png";
            if (!memory.contains(*p.avatarURL)) memory[*p.avatarURL] = Photo(100, m + i);
            c.participants.push_back(p);
            continue;
          }
          // Among photos, every other member has no picture: drawn initials.
          if (kind == Pictures::photos && (m + i) % 2 == 1) {
            c.participants.push_back(p);
            continue;
          }
          p.avatarURL = "https://p.example/" + p.id + ".png";
          memory[*p.avatarURL] = kind == Pictures::photos ? Photo(100, m + i) : Picture(100, m + i);
          c.participants.push_back(p);
        }
      } else {
        c.avatarURL = "https://p.example/" + c.id + ".png";
        memory[*c.avatarURL] = kind == Pictures::noise ? Picture(100, i) : Photo(100, i);
      }
      core->Event("thread", app::model::Encode(c).value());
    }
    testkit::Drain();
    app::system::ShareSupport::Options o;
    o.store = store.get();
    o.container = [this] { return std::optional(dir.path() / "shared"); };
    o.memoryImage = [this](const std::string& url) {
      auto it = memory.find(url);
      return it == memory.end() ? Texture() : it->second;
    };
    o.loadImage = [](std::string url) { return app::images::sharedImageCache().image(url); };
    o.log = [s = store.get()](std::string_view line) { s->core().log(std::string(line)); };
    o.reloadAllTimelines = [this] { ++reloads; };
    o.confirm = [](app::system::ShareConfirmationText) -> platform::mainloop::Task<app::system::ShareAnswer> {
      co_return app::system::ShareAnswer::later;
    };
    share = std::make_unique<app::system::ShareSupport>(env, std::move(o));
    share->start();
  }
  // One publication: a change, then the 3 s wait; the main thread's part.
  void Publish() {
    store->notify(app::store::ChatStore::Change::conversations());
    testkit::Drain();
    env.advance(app::system::ShareSupport::kPublishDelay);
  }
  // One publication that writes: with `mainThread`, the writer's part untimed.
  void PublishWriting(benchmark::State& state, bool mainThread) {
    int before = reloads;
    Publish();
    if (mainThread) state.PauseTiming();
    Landed();
    if (reloads != before + 1) std::abort();
    if (mainThread) state.ResumeTiming();
  }
  // Until the writer's thread is done.
  void Landed() {
    if (!testkit::RunUntil([&] { return !share->isWriting(); })) std::abort();
  }
  // Moves the last of the published chats to the top.
  void Reorder() {
    const auto* last = &store->conversations.front();
    size_t n = 0;
    for (const auto& c : store->conversations) {
      if (++n > 50) break;
      last = &c;
    }
    auto moved = *last;
    moved.lastActivity = ++newest;
    core->Event("thread", app::model::Encode(moved).value());
    testkit::Drain();
  }
  int64_t newest = 200'000;
  // The bytes of the published pictures.
  uintmax_t PictureBytes() const {
    uintmax_t total = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path() / "shared", ec)) {
      if (f.is_regular_file() && f.path().extension() == ".png") total += f.file_size();
    }
    return total;
  }
};

World& Shared(Pictures kind = Pictures::noise) {
  static std::map<Pictures, World*> worlds;
  World*& w = worlds[kind];
  if (!w) w = new World(kind);
  return *w;
}

// A publication of everything. `mainThread`: the main thread's part, the
// writer's part waited for untimed; else every thread's CPU until it has landed.
void FullPublication(benchmark::State& state, bool mainThread, Pictures kind = Pictures::noise) {
  World& w = Shared(kind);
  for (auto _ : state) {
    state.PauseTiming();
    w.share->stop();  // forgets the fingerprints and the pictures, so the next one writes everything
    w.Landed();
    w.share->start();
    testkit::Drain();
    state.ResumeTiming();
    w.PublishWriting(state, mainThread);
  }
  state.counters["picture-bytes"] = static_cast<double>(w.PictureBytes());
}

// A chat moves to the top (the list file alone is written), measured as above.
void Reorder(benchmark::State& state, bool mainThread) {
  World& w = Shared();
  w.Publish();
  w.Landed();
  for (auto _ : state) {
    state.PauseTiming();
    w.Reorder();
    state.ResumeTiming();
    w.PublishWriting(state, mainThread);
  }
}

void BM_FullPublicationMainThread(benchmark::State& state) { FullPublication(state, true); }
void BM_FullPublicationAllThreads(benchmark::State& state) { FullPublication(state, false); }
void BM_FullPublicationMainThreadPhotos(benchmark::State& state) { FullPublication(state, true, Pictures::photos); }
void BM_FullPublicationAllThreadsPhotos(benchmark::State& state) { FullPublication(state, false, Pictures::photos); }
void BM_FullPublicationAllThreadsSharedMembers(benchmark::State& state) {
  FullPublication(state, false, Pictures::sharedPhotos);
}
void BM_ReorderMainThread(benchmark::State& state) { Reorder(state, true); }
void BM_ReorderAllThreads(benchmark::State& state) { Reorder(state, false); }

void BM_UnchangedPublication(benchmark::State& state) {
  World& w = Shared();
  w.Publish();
  w.Landed();
  for (auto _ : state) {
    int before = w.reloads;
    w.Publish();
    if (w.reloads != before || w.share->isWriting()) std::abort();
  }
}

std::vector<Texture> FiftyPictures(Pictures kind) {
  World& w = Shared(kind);
  std::vector<Texture> pictures;
  for (const auto& [url, t] : w.memory) {
    pictures.push_back(t);
    if (pictures.size() == 50) break;
  }
  return pictures;
}

void DrawAndEncode(benchmark::State& state, Pictures kind) {
  auto pictures = FiftyPictures(kind);
  for (auto _ : state) {
    for (const auto& p : pictures) {
      auto png = app::system::pngThumbnail(p);
      benchmark::DoNotOptimize(png);
    }
  }
}

// The same pictures drawn as pngThumbnail draws them and encoded by cairo's
// own PNG writer (zlib's default level, every row filter tried), as
// publications encoded them before.
void CairoWriterDrawAndEncode(benchmark::State& state, Pictures kind) {
  auto pictures = FiftyPictures(kind);
  constexpr int side = app::system::kThumbnailSide;
  for (auto _ : state) {
    for (const auto& p : pictures) {
      cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p->get_width(), p->get_height());
      gdk_texture_download(p->gobj(), cairo_image_surface_get_data(pixels),
                           static_cast<gsize>(cairo_image_surface_get_stride(pixels)));
      cairo_surface_mark_dirty(pixels);
      cairo_surface_t* bitmap = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
      cairo_t* cr = cairo_create(bitmap);
      cairo_scale(cr, static_cast<double>(side) / p->get_width(), static_cast<double>(side) / p->get_height());
      cairo_set_source_surface(cr, pixels, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(bitmap);
      std::string png;
      cairo_surface_write_to_png_stream(
          bitmap,
          [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
          },
          &png);
      benchmark::DoNotOptimize(png);
      cairo_surface_destroy(bitmap);
      cairo_surface_destroy(pixels);
    }
  }
}

void BM_BaselineDrawAndEncode(benchmark::State& state) { DrawAndEncode(state, Pictures::noise); }
void BM_BaselineDrawAndEncodePhotos(benchmark::State& state) { DrawAndEncode(state, Pictures::photos); }
void BM_CairoWriterDrawAndEncode(benchmark::State& state) { CairoWriterDrawAndEncode(state, Pictures::noise); }
void BM_CairoWriterDrawAndEncodePhotos(benchmark::State& state) { CairoWriterDrawAndEncode(state, Pictures::photos); }

// Fixed counts: the untimed waits for the writer would make the library run
// these for a very long time.
BENCHMARK(BM_FullPublicationMainThread)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FullPublicationAllThreads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_ReorderMainThread)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ReorderAllThreads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(50);
BENCHMARK(BM_FullPublicationMainThreadPhotos)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FullPublicationAllThreadsPhotos)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_FullPublicationAllThreadsSharedMembers)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_BaselineDrawAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineDrawAndEncodePhotos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoWriterDrawAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoWriterDrawAndEncodePhotos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedPublication)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"full publication, main thread / draw+encode", "BM_FullPublicationMainThread", "BM_BaselineDrawAndEncode"},
                          {"full publication, all threads / draw+encode", "BM_FullPublicationAllThreads", "BM_BaselineDrawAndEncode"},
                          {"reorder, main thread / draw+encode", "BM_ReorderMainThread", "BM_BaselineDrawAndEncode"},
                          {"photos: full, all threads / draw+encode", "BM_FullPublicationAllThreadsPhotos",
                           "BM_BaselineDrawAndEncodePhotos"},
                          {"draw+encode / with cairo's writer", "BM_BaselineDrawAndEncode", "BM_CairoWriterDrawAndEncode"},
                          {"photos: draw+encode / with cairo's writer", "BM_BaselineDrawAndEncodePhotos",
                           "BM_CairoWriterDrawAndEncodePhotos"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
