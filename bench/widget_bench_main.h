// The main() of a benchmark of GTK widgets: it starts GTK, libadwaita and
// gtkmm on the test display, runs the benchmarks and prints the ratios of
// the pairs it is given.
#pragma once

#include <adwaita.h>
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "testkit/xvfb.h"

// Starts GTK, libadwaita and gtkmm on the test display (a private Xvfb
// when there is none); false, with the reason printed, when there is none.
inline bool StartWidgetToolkit() {
  std::string why;
  if (!testkit::UseTestDisplay(&why)) {
    std::fprintf(stderr, "no display: %s\n", why.c_str());
    return false;
  }
  gtk_init();
  adw_init();
  Gtk::init_gtkmm_internals();
  return true;
}

inline int RunWidgetBenchmarks(int argc, char** argv, std::vector<RatioReporter::Pair> ratios) {
  if (!StartWidgetToolkit()) return 1;
  return RunBenchmarksWithRatios(argc, argv, std::move(ratios));
}
