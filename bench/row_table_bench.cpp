// The chat's row table over 10,000 rows of known heights (from a height
// cache), in a mapped window on the display (a private Xvfb when there is
// none): a reload with binding, and a scroll by one screen that rebinds from
// the pools. The baseline binds the same rows into labels taken from a pool,
// without a table: the rows the table binds after a reload (in view and one
// screen on each side), and for the scroll the rows of one screen; its
// labels stay shown from one round to the next, so it measures the filling.
// The reload also copies the 10,000 cached heights and their prefix sums,
// which the baseline does not.
// Goals: reload with binding at most 1.2 times its baseline; a scroll by
// one screen at most 1.1 times its baseline; at most the rows in view plus
// two screens of views alive (printed as views/band after the table).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <gtkmm.h>


#include <string>
#include <vector>

#include "bench/widget_bench_main.h"
#include "platform/ui/row_table.h"

namespace {

using platform::ui::RowEstimate;
using platform::ui::RowTable;

constexpr size_t kRows = 10000;

double HeightOf(size_t row) { return 24 + static_cast<double>(row % 7) * 8; }

std::string RowText(size_t row, int round) { return std::to_string(row) + " · " + std::to_string(round); }

// The heights come from a height cache, handed over whole.
struct Source : platform::ui::RowTableSource {
  int round = 0;
  platform::ui::RowHeights cache;
  Source() {
    std::vector<double> heights(kRows);
    for (size_t row = 0; row < kRows; ++row) heights[row] = HeightOf(row);
    cache.reset(std::move(heights));
  }
  size_t numberOfRows() override { return kRows; }
  double heightOfRow(size_t row) override { return HeightOf(row); }
  RowEstimate estimatedHeightOfRow(size_t row) override { return {HeightOf(row), true}; }
  const platform::ui::RowHeights* knownHeights() override { return &cache; }
  Gtk::Widget* viewForRow(RowTable& table, size_t row) override {
    auto* label = table.dequeueView<Gtk::Label>("Row");
    if (!label) {
      label = Gtk::make_managed<Gtk::Label>();
      RowTable::setIdentifier(*label, "Row");
    }
    label->set_text(RowText(row, round));
    return label;
  }
};

void Settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct World {
  Source source;
  Gtk::Window tableWindow;
  Gtk::ScrolledWindow scroller;
  RowTable* table = Gtk::make_managed<RowTable>();
  // The baseline: labels in a box in a window of the same size.
  Gtk::Window labelWindow;
  Gtk::Box box{Gtk::Orientation::VERTICAL};
  std::vector<Gtk::Label*> pool;
  std::vector<Gtk::Label*> shown;

  World() {
    tableWindow.set_default_size(400, 900);
    scroller.set_child(*table);
    tableWindow.set_child(scroller);
    table->setSource(&source);
    table->reloadData();
    tableWindow.present();
    labelWindow.set_default_size(400, 900);
    labelWindow.set_child(box);
    labelWindow.present();
    while (table->visibleRect().height <= 0) g_main_context_iteration(nullptr, TRUE);
    table->setOriginY(table->contentHeight() / 2);
    for (int i = 0; i < 200; ++i) {
      auto* l = Gtk::make_managed<Gtk::Label>();
      box.append(*l);
      l->set_child_visible(false);
      pool.push_back(l);
    }
    Settle();
  }

  // Binds rows first…end into labels from the pool, after returning the
  // shown ones; the text names the round, as the table's rows do.
  void BindBaseline(size_t first, size_t end, int round) {
    for (auto* l : shown) pool.push_back(l);
    shown.clear();
    for (size_t row = first; row < end; ++row) {
      Gtk::Label* l = pool.front();
      pool.erase(pool.begin());
      l->set_text(RowText(row, round));
      l->set_child_visible(true);
      shown.push_back(l);
    }
    for (auto* l : pool) l->set_child_visible(false);
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

platform::ui::RowRange Band(World& w) {
  double screen = w.table->visibleRect().height;
  return w.table->rowsInRect({0, w.table->originY() - screen, 400, 3 * screen});
}

void BM_BindBandBaseline(benchmark::State& state) {
  World& w = TheWorld();
  auto band = Band(w);
  int round = 0;
  for (auto _ : state) {
    w.BindBaseline(band.first, band.end(), ++round);
  }
  state.counters["rows"] = static_cast<double>(band.count);
  Settle();
}

void BM_ReloadData(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    ++w.source.round;
    w.table->reloadData();
  }
  state.counters["views"] = static_cast<double>(w.table->liveViewCount());
  state.counters["band"] = static_cast<double>(Band(w).count);
  Settle();
}

void BM_BindScreenBaseline(benchmark::State& state) {
  World& w = TheWorld();
  // One screen of new rows each round, as a scroll brings them.
  auto screen = w.table->rowsInRect(w.table->visibleRect());
  int round = 0;
  bool down = true;
  for (auto _ : state) {
    size_t first = down ? screen.end() : screen.first;
    w.BindBaseline(first, first + screen.count, ++round);
    down = !down;
  }
  state.counters["rows"] = static_cast<double>(screen.count);
  Settle();
}

void BM_ScrollOneScreen(benchmark::State& state) {
  World& w = TheWorld();
  double screen = w.table->visibleRect().height;
  double start = w.table->contentHeight() / 4;
  w.table->setOriginY(start);
  bool down = true;
  for (auto _ : state) {
    w.table->setOriginY(w.table->originY() + (down ? screen : -screen));
    down = !down;
  }
  state.counters["views"] = static_cast<double>(w.table->liveViewCount());
  state.counters["band"] = static_cast<double>(Band(w).count);
  Settle();
}

BENCHMARK(BM_BindBandBaseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ReloadData)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_BindScreenBaseline)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ScrollOneScreen)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv, {{"reload / band binding (goal <= 1.2)", "BM_ReloadData", "BM_BindBandBaseline"},
                                         {"scroll / screen binding (goal <= 1.1)", "BM_ScrollOneScreen", "BM_BindScreenBaseline"}});
}
