// A location card's map picture (300 × 150 points at two pixels a point, the
// eight tiles of a place) composed from decoded tiles with the pin, light and
// dark, against drawing the same tiles into one surface by hand. Goal: the
// light composition at most 1.3 times the hand-drawn one. The machine's load
// moves the times; instructions do not: run it under callgrind with
// --toggle-collect='*BM_Compose*' (or '*BM_TilesByHand*'), a filter of
// one case and --benchmark_min_time=0.01 for one iteration.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <vector>

#include "app/cells/map_tiles.h"
#include "bench/ratio_reporter.h"

namespace {

using app::cells::kTileSize;

struct Tiles {
  app::cells::MapPlan plan = app::cells::planMap(47.4979, 19.0402, 300, 150, 2, 19);
  std::vector<app::cells::TileImage> images;
  Tiles() {
    for (size_t i = 0; i < plan.tiles.size(); ++i) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTileSize, kTileSize);
      cairo_t* cr = cairo_create(s);
      // A street map's kind of tile: a light ground, blocks and roads.
      cairo_set_source_rgb(cr, 0.95, 0.94, 0.91);
      cairo_paint(cr);
      cairo_set_source_rgb(cr, 0.85, 0.82, 0.78);
      for (int y = 8; y < kTileSize; y += 40) {
        for (int x = 8; x < kTileSize; x += 40) cairo_rectangle(cr, x, y, 30, 28);
      }
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0.99, 0.84, 0.6);
      cairo_set_line_width(cr, 6);
      cairo_move_to(cr, 0, 30.0 * i);
      cairo_line_to(cr, kTileSize, 200 - 20.0 * i);
      cairo_stroke(cr);
      cairo_destroy(cr);
      images.emplace_back(s);
    }
  }
};

const Tiles& TheTiles() {
  static const Tiles tiles;
  return tiles;
}

void BM_TilesByHand(benchmark::State& state) {
  const Tiles& t = TheTiles();
  for (auto _ : state) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, t.plan.pixelWidth, t.plan.pixelHeight);
    cairo_t* cr = cairo_create(s);
    for (size_t i = 0; i < t.plan.tiles.size(); ++i) {
      cairo_set_source_surface(cr, t.images[i].surface, t.plan.tiles[i].left, t.plan.tiles[i].top);
      cairo_paint(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(s));
    cairo_surface_destroy(s);
  }
}
BENCHMARK(BM_TilesByHand)->Unit(benchmark::kMicrosecond);

void BM_Compose(benchmark::State& state, app::cells::Appearance look) {
  const Tiles& t = TheTiles();
  for (auto _ : state) {
    cairo_surface_t* s = app::cells::composeMap(t.plan, t.images, look);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(s));
    cairo_surface_destroy(s);
  }
}
BENCHMARK_CAPTURE(BM_Compose, light, app::cells::Appearance::light)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Compose, dark, app::cells::Appearance::dark)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The tiles and the pins are made before any timing.
  auto prepare = [] {
    for (auto look : {app::cells::Appearance::light, app::cells::Appearance::dark}) {
      cairo_surface_destroy(app::cells::composeMap(TheTiles().plan, TheTiles().images, look));
    }
  };
  return RunBenchmarksWithRatios(argc, argv,
                                 {{"composed light / by hand", "BM_Compose/light", "BM_TilesByHand"},
                                  {"composed dark / by hand", "BM_Compose/dark", "BM_TilesByHand"}},
                                 prepare);
}
