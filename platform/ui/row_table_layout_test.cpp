#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "platform/ui/easing.h"
#include "platform/ui/row_heights.h"
#include "platform/ui/row_table_layout.h"

namespace platform::ui {
namespace {

// Known heights, estimated at `estimate` until measured (or exact from the start).
struct Heights : RowHeightSource {
  std::vector<double> exact;
  double estimate = 50;
  bool estimatesExact = false;
  std::vector<int> measured;  // how often each row was measured

  explicit Heights(std::vector<double> h) : exact(std::move(h)), measured(exact.size()) {}
  size_t numberOfRows() override { return exact.size(); }
  double heightOfRow(size_t row) override {
    ++measured.at(row);
    return exact.at(row);
  }
  RowEstimate estimatedHeightOfRow(size_t row) override {
    ++estimated;
    return estimatesExact ? RowEstimate{exact.at(row), true} : RowEstimate{estimate, false};
  }
  const RowHeights* knownHeights() override { return known ? &*known : nullptr; }
  size_t estimated = 0;
  std::optional<RowHeights> known;  // handed over whole when set
};

TEST(CubicBezier, FollowsTheCurve) {
  struct Case {
    CubicBezier curve;
  } cases[] = {{CubicBezier::linear()}, {CubicBezier::easeIn()}, {CubicBezier::easeOut()},
               {CubicBezier::easeInEaseOut()}, {{0.3, 1.4, 0.55, 1.0}}, {{0.34, 1.4, 0.64, 1.0}}};
  double c[][4] = {{0, 0, 1, 1}, {0.42, 0, 1, 1}, {0, 0, 0.58, 1}, {0.42, 0, 0.58, 1}, {0.3, 1.4, 0.55, 1.0},
                   {0.34, 1.4, 0.64, 1.0}};
  for (size_t k = 0; k < std::size(cases); ++k) {
    auto coord = [](double a, double b, double t) { return 3 * (1 - t) * (1 - t) * t * a + 3 * (1 - t) * t * t * b + t * t * t; };
    EXPECT_EQ(cases[k].curve(0), 0);
    EXPECT_EQ(cases[k].curve(1), 1);
    EXPECT_EQ(cases[k].curve(-1), 0);
    EXPECT_EQ(cases[k].curve(2), 1);
    // Points of the curve, found through its parameter, lie on it.
    for (double t = 0.05; t < 1; t += 0.05) {
      double x = coord(c[k][0], c[k][2], t);
      double y = coord(c[k][1], c[k][3], t);
      EXPECT_NEAR(cases[k].curve(x), y, 1e-6) << "curve " << k << " t " << t;
    }
  }
  EXPECT_NEAR(CubicBezier::easeInEaseOut()(0.5), 0.5, 1e-9);
  // The springy curve overshoots and comes back.
  CubicBezier springy(0.3, 1.4, 0.55, 1.0);
  EXPECT_GT(springy(0.6), 1.0);
}

// Prefix sums against plain sums and sums built anew, under random changes
// of one height and replacements of stretches of rows (pages put in front,
// rows added at the end, rows changed in the middle).
TEST(RowHeights, MatchesPlainSums) {
  std::mt19937 rng(3);
  auto someHeight = [&] { return static_cast<double>(rng() % 5 * 10); };  // zeros included
  for (size_t start : {0u, 1u, 2u, 7u, 64u, 100u}) {
    std::vector<double> plain(start);
    for (auto& h : plain) h = someHeight();
    RowHeights heights;
    heights.reset(plain);
    // Copies share their storage; a change to one leaves the other as it was.
    RowHeights copy = heights;
    const std::vector<double> copied = plain;
    for (int round = 0; round < 200; ++round) {
      size_t n = plain.size();
      if (n > 0 && round % 2) {
        size_t row = rng() % n;
        double h = someHeight();
        EXPECT_EQ(heights.set(row, h), h - plain[row]);
        plain[row] = h;
      }
      if (round % 4 == 0) {
        // A page in front, rows at the end, or a stretch of the middle.
        const size_t where = rng() % 3;
        const size_t begin = where == 0 ? 0 : where == 1 ? n : rng() % (n + 1);
        const size_t end = where == 2 ? std::min(n, begin + rng() % 4) : begin;
        std::vector<double> added(where == 0 ? 20 + rng() % 40 : rng() % 4);
        for (auto& h : added) h = someHeight();
        heights.replace(begin, end, added);
        plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(begin), plain.begin() + static_cast<std::ptrdiff_t>(end));
        plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(begin), added.begin(), added.end());
        n = plain.size();
        ASSERT_EQ(heights.size(), n);
        RowHeights anew;
        anew.reset(plain);
        for (size_t i = 0; i <= n; ++i) ASSERT_EQ(heights.top(i), anew.top(i)) << "start " << start << " row " << i;
      }
      if (round % 50 == 0) {
        for (size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copy.height(i), copied[i]);
        ASSERT_EQ(copy.total(), std::accumulate(copied.begin(), copied.end(), 0.0));
      }
      double sum = 0;
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(heights.top(i), sum);
        sum += plain[i];
      }
      ASSERT_EQ(heights.total(), sum);
      double y = static_cast<double>(rng() % (static_cast<unsigned>(sum) + 20)) - 5;
      std::optional<size_t> want;
      double top = 0;
      for (size_t i = 0; i < n; ++i) {
        if (y >= top && y < top + plain[i]) want = i;
        top += plain[i];
      }
      ASSERT_EQ(heights.rowAt(y), want) << "n " << n << " y " << y;
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(heights.height(i), plain[i]);
      size_t above = 0;
      for (size_t i = 0; i < n; ++i) above += heights.top(i) < y;
      ASSERT_EQ(heights.rowsStartingAbove(y), above) << "n " << n << " y " << y;
    }
  }
}

// A reload told which rows changed keeps the heights of the others, measured
// or estimated, and asks estimates of the new rows alone: the same layout as
// a reload that takes every row, with the heights it knew of the rows that
// stayed handed back as exact estimates.
TEST(RowTableLayout, ChangedRowsKeepWhatIsKnownOfTheOthers) {
  struct Carried : Heights {
    using Heights::Heights;
    std::vector<std::optional<double>> carried;
    RowEstimate estimatedHeightOfRow(size_t row) override {
      if (row < carried.size() && carried[row]) return {*carried[row], true};
      return Heights::estimatedHeightOfRow(row);
    }
  };
  struct Case {
    const char* what;
    std::vector<RowsChanged> changed;
    bool adds = true;  // the stretches add up to the rows after
    bool keeping = false;  // reloaded keeping row 150 in place, else at the end
  } cases[] = {
      {"a page in front", {{0, 0, 0, 50}}},
      {"a page in front, keeping a row", {{0, 0, 0, 50}}, true, true},
      {"rows at the end", {{200, 200, 200, 203}}},
      {"a row in the middle becomes two", {{100, 101, 100, 102}}, true, true},
      {"two stretches", {{0, 0, 0, 20}, {198, 199, 218, 220}}},
      {"the first rows gone", {{0, 5, 0, 0}}, true, true},
      {"a list that does not add up", {{0, 0, 0, 3}}, false},
  };
  auto heightOf = [](size_t i) { return 10.0 + static_cast<double>(i * 7 % 41); };
  for (const auto& c : cases) {
    std::vector<double> rows(200);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = heightOf(i);
    Heights before(rows);
    RowTableLayout layout(&before);
    layout.setViewportSize(300, 100);
    layout.reload(std::numeric_limits<double>::infinity());
    layout.setOriginY(2000);  // the band there measured too
    std::vector<std::optional<double>> known(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) known[i] = layout.measuredHeight(i);
    // The rows after: new ones of other heights in the stretches.
    std::vector<double> after;
    std::vector<std::optional<double>> carried;
    size_t from = 0;
    size_t added = 0;
    for (const auto& ch : c.changed) {
      for (; from < ch.oldBegin; ++from) after.push_back(rows[from]), carried.push_back(known[from]);
      for (size_t k = ch.newBegin; k < ch.newEnd; ++k) after.push_back(60 + static_cast<double>(k % 3)), carried.emplace_back();
      added += ch.newEnd - ch.newBegin;
      from = ch.oldEnd;
    }
    for (; from < rows.size(); ++from) after.push_back(rows[from]), carried.push_back(known[from]);
    if (!c.adds) after.push_back(1), carried.emplace_back();

    // A list that does not add up takes every row as a reload without it does.
    Carried source(after), anew(after);
    if (c.adds) anew.carried = carried;
    layout.setSource(&source);
    RowTableLayout full(&anew);
    full.setViewportSize(300, 100);
    full.reload(layout.originY());
    if (c.keeping) {
      const double offset = layout.rectOfRow(150).y - layout.originY();
      layout.reloadKeeping(150, offset, &c.changed);
      full.reloadKeeping(150, offset);
    } else {
      layout.reload(std::numeric_limits<double>::infinity(), &c.changed);
      full.reload(std::numeric_limits<double>::infinity());
    }
    ASSERT_EQ(layout.numberOfRows(), after.size()) << c.what;
    EXPECT_EQ(source.estimated, c.adds ? added : after.size()) << c.what;
    EXPECT_EQ(layout.originY(), full.originY()) << c.what;
    EXPECT_EQ(layout.contentHeight(), full.contentHeight()) << c.what;
    EXPECT_EQ(layout.unmeasuredRows(), full.unmeasuredRows()) << c.what;
    for (size_t i = 0; i < after.size(); ++i) {
      ASSERT_EQ(layout.measuredHeight(i), full.measuredHeight(i)) << c.what << ", row " << i;
      ASSERT_EQ(layout.rectOfRow(i), full.rectOfRow(i)) << c.what << ", row " << i;
    }
    // The slices measure the rest as they would after a full reload.
    while (layout.measureSlice([] { return true; })) {
    }
    for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(layout.measuredHeight(i), after[i]) << c.what << ", row " << i;
  }
}

TEST(RowTableLayout, Geometry) {
  // Rows: 0 [0,10) 1 [10,30) 2 empty at 30, 3 [30,60) 4 [60,100)
  Heights source({10, 20, 0, 30, 40});
  source.estimatesExact = true;
  RowTableLayout layout(&source);
  layout.setViewportSize(300, 50);
  layout.reload();
  EXPECT_EQ(layout.contentHeight(), 100);

  struct RectCase {
    size_t row;
    Rect want;
  } rects[] = {{0, {0, 0, 300, 10}}, {1, {0, 10, 300, 20}}, {2, {0, 30, 300, 0}}, {4, {0, 60, 300, 40}}};
  for (const auto& c : rects) EXPECT_EQ(layout.rectOfRow(c.row), c.want) << c.row;

  struct InRect {
    double y, height;
    RowRange want;
  } inRects[] = {
      {0, 100, {0, 5}},    // everything
      {-50, 1000, {0, 5}},  // beyond both ends
      {0, 10, {0, 1}},     // row 0 exactly: row 1 starts at its bottom and is not touched
      {9.5, 1, {0, 2}},    // across the border
      {10, 20, {1, 1}},    // row 1 exactly
      {25, 10, {1, 3}},    // 1, the empty row 2 inside, and 3
      {99, 5, {4, 1}},     // the last row's end
      {100, 10, {5, 0}},   // below the content
      {-20, 20, {0, 0}},   // above the content
      {40, 0, {0, 0}},     // no height
  };
  for (const auto& c : inRects) EXPECT_EQ(layout.rowsInRect({0, c.y, 300, c.height}), c.want) << c.y << "+" << c.height;

  struct AtPoint {
    double y;
    std::optional<size_t> want;
  } points[] = {{-1, std::nullopt}, {0, 0}, {9.99, 0}, {10, 1}, {29.5, 1}, {30, 3}, {99.9, 4}, {100, std::nullopt}};
  for (const auto& c : points) EXPECT_EQ(layout.rowAtPoint(5, c.y), c.want) << c.y;

  Heights none({});
  RowTableLayout empty(&none);
  empty.setViewportSize(300, 50);
  empty.reload();
  EXPECT_EQ(empty.rowsInRect({0, 0, 300, 50}), (RowRange{0, 0}));
  EXPECT_EQ(empty.rowAtPoint(0, 0), std::nullopt);
  EXPECT_EQ(empty.maxOriginY(), 0);
}

// Heights handed over whole give the layout exact estimates give, without
// asking for a single estimate; a count that does not match is not used.
TEST(RowTableLayout, KnownHeightsStandForExactEstimates) {
  std::mt19937 rng(5);
  std::vector<double> h(500);
  for (auto& x : h) x = static_cast<double>(rng() % 90);
  Heights byRow(h);
  byRow.estimatesExact = true;
  Heights whole(h);
  whole.known.emplace();
  whole.known->reset(h);
  RowTableLayout a(&byRow), b(&whole);
  for (auto* l : {&a, &b}) {
    l->setViewportSize(300, 400);
    l->setOriginY(0);
    l->reload();
    l->setOriginY(5000);
  }
  EXPECT_EQ(whole.estimated, 0u);
  EXPECT_EQ(b.unmeasuredRows(), 0u);
  EXPECT_EQ(b.contentHeight(), a.contentHeight());
  EXPECT_EQ(b.originY(), a.originY());
  EXPECT_EQ(b.bandRows(), a.bandRows());
  for (size_t row : {size_t{0}, size_t{1}, size_t{250}, size_t{499}}) EXPECT_EQ(b.rectOfRow(row), a.rectOfRow(row));
  EXPECT_EQ(std::count(whole.measured.begin(), whole.measured.end(), 0), 500);  // nothing measured

  whole.exact.push_back(10);  // one row more than the known heights
  whole.measured.push_back(0);
  b.reload();
  EXPECT_EQ(whole.estimated, 501u);
  EXPECT_EQ(b.numberOfRows(), 501u);
}

TEST(RowTableLayout, OriginStaysWithinItsLimits) {
  Heights source(std::vector<double>(10, 30));  // 300 high
  source.estimatesExact = true;
  RowTableLayout layout(&source);
  layout.setViewportSize(100, 100);
  layout.reload();
  struct Case {
    double top, bottom, set, want;
  } cases[] = {
      {0, 0, -10, 0},     {0, 0, 0, 0},       {0, 0, 150, 150},   {0, 0, 200, 200},
      {0, 0, 201, 200},   {0, 0, 1e9, 200},   {20, 10, -30, -20}, {20, 10, -20, -20},
      {20, 10, 210, 210}, {20, 10, 500, 210},
  };
  for (const auto& c : cases) {
    layout.setContentInsets(c.top, c.bottom);
    layout.setOriginY(c.set);
    EXPECT_EQ(layout.originY(), c.want) << c.top << "/" << c.bottom << " set " << c.set;
    EXPECT_EQ(layout.constrainBounds({0, c.set, 100, 100}).y, c.want);
  }
  // Content shorter than the viewport: the origin stays at the top.
  Heights few({30, 30});
  few.estimatesExact = true;
  RowTableLayout small(&few);
  small.setViewportSize(100, 100);
  small.reload();
  small.setOriginY(40);
  EXPECT_EQ(small.originY(), 0);
  EXPECT_EQ(small.maxOriginY(), 0);
}

// A reload measures only the rows in view, a scroll the rows in view and one
// screen on each side; the rest follows in slices, from the rows next to the
// view outwards, and the rows on screen never move while it does.
TEST(RowTableLayout, MeasuresTheViewFirstAndKeepsItInPlace) {
  std::vector<double> exact(1000);
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = 20 + static_cast<double>(i % 7) * 10;  // 20…80, not the estimate
  struct Case {
    const char* how;
    bool scrolled;  // reloaded at the top, then scrolled; else reloaded at the place
  } cases[] = {{"reload there", false}, {"scroll there", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Heights source(exact);
    RowTableLayout layout(&source);
    layout.setViewportSize(300, 400);
    layout.setOriginY(20000);  // no rows yet: stays at 0
    EXPECT_EQ(layout.originY(), 0);
    // In the middle of the estimated content (50 000 high).
    if (c.scrolled) {
      layout.reload();
      layout.setOriginY(25000);
    } else {
      layout.reload(25000);
    }
    const RowRange view = layout.viewRows();
    const RowRange band = layout.bandRows();
    ASSERT_GT(view.count, 0u);
    ASSERT_LT(band.first, view.first);
    ASSERT_GT(band.end(), view.end());
    for (size_t i = band.first; i < band.end(); ++i) {
      EXPECT_EQ(layout.isMeasured(i), c.scrolled || view.contains(i)) << i;
    }
    EXPECT_GT(layout.unmeasuredRows(), 900u);
    EXPECT_EQ(source.measured[300], 0);  // far from both places

    size_t first = *layout.rowAtPoint(0, layout.originY());
    double onScreen = layout.rectOfRow(first).y - layout.originY();
    if (!c.scrolled) {
      // The first slice takes the rows next to the view, below and above it in turn.
      layout.measureSlice([n = 0]() mutable { return n++ < 20; });
      ASSERT_EQ(layout.rectOfRow(first).y - layout.originY(), onScreen);
      for (size_t i = view.first - 10; i < view.end() + 10; ++i) EXPECT_TRUE(layout.isMeasured(i)) << i;
      EXPECT_FALSE(layout.isMeasured(view.first - 11));
      EXPECT_FALSE(layout.isMeasured(view.end() + 10));
    }
    int slices = 0;
    while (layout.measureSlice([n = 0]() mutable { return n++ < 50; })) {
      ++slices;
      ASSERT_EQ(layout.rectOfRow(first).y - layout.originY(), onScreen) << "slice " << slices;
    }
    EXPECT_GE(slices, 15);
    EXPECT_EQ(layout.unmeasuredRows(), 0u);
    double sum = 0;
    for (double h : exact) sum += h;
    EXPECT_EQ(layout.contentHeight(), sum);
    for (int m : source.measured) EXPECT_EQ(m, 1);  // each row measured once
  }
}

TEST(RowTableLayout, HeightChangeAboveTheViewKeepsTheFirstVisibleRow) {
  Heights source(std::vector<double>(100, 40));
  source.estimatesExact = true;
  RowTableLayout layout(&source);
  layout.setViewportSize(300, 200);
  layout.reload();
  layout.setOriginY(1010);  // row 25 at the top, 10 of it scrolled away
  struct Case {
    size_t row;
    double height;
    double wantOrigin;
  } cases[] = {
      {3, 100, 1070},   // above: the origin follows
      {24, 10, 1040},   // right above the top
      {25, 80, 1040},   // the row at the top itself grows downwards
      {26, 5, 1040},    // below the top: nothing moves
      {99, 500, 1040},  // far below
      {0, 10, 1010},    // shrinks above
  };
  for (const auto& c : cases) {
    source.exact[c.row] = c.height;
    layout.noteHeightChanged(c.row);
    EXPECT_EQ(layout.originY(), c.wantOrigin) << "row " << c.row;
    EXPECT_EQ(layout.rowAtPoint(0, layout.originY()), 25u);
  }
}

// Asked for the end, the view stays at the end while the rows there are
// measured and turn out taller or shorter than estimated.
TEST(RowTableLayout, TheEndStaysTheEnd) {
  for (double real : {20.0, 50.0, 130.0}) {
    Heights source(std::vector<double>(500, real));
    RowTableLayout layout(&source);
    layout.setViewportSize(300, 400);
    layout.reload();
    layout.setOriginY(layout.maxOriginY());
    EXPECT_EQ(layout.originY(), layout.maxOriginY()) << real;
    EXPECT_TRUE(layout.isMeasured(499));
    EXPECT_EQ(layout.rectOfRow(499).maxY() - layout.originY(), 400) << real;
    while (layout.measureSlice([] { return true; })) {
    }
    EXPECT_EQ(layout.rectOfRow(499).maxY() - layout.originY(), 400) << real;
  }
}

// A reload straight to the end measures the rows in view there: none above
// them, not even those of the screen above, whether the rows turn out lower
// or taller than their estimate (50), with a bottom inset or without.
TEST(RowTableLayout, ReloadAtTheEndMeasuresOnlyTheEnd) {
  struct Case {
    double real;
    double bottomInset;
  } cases[] = {{30, 0}, {130, 0}, {130, 60}, {49, 0}, {51, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "real " << c.real << ", inset " << c.bottomInset);
    Heights source(std::vector<double>(500, c.real));
    RowTableLayout layout(&source);
    layout.setViewportSize(300, 400);
    layout.setContentInsets(0, c.bottomInset);
    layout.reload(std::numeric_limits<double>::infinity());
    EXPECT_EQ(layout.originY(), layout.maxOriginY());
    EXPECT_EQ(layout.rectOfRow(499).maxY() - layout.originY(), 400 - c.bottomInset);
    const RowRange view = layout.viewRows();
    EXPECT_EQ(view.end(), 500u);
    for (size_t i = 0; i < 500; ++i) EXPECT_EQ(source.measured[i], view.contains(i) ? 1 : 0) << i;
  }
}

// A reload that keeps a row in place measures the rows in view there, and
// only those: not the rows at the old origin, which are other rows now.
TEST(RowTableLayout, ReloadKeepingARowMeasuresOnlyTheViewThere) {
  struct Case {
    const char* name;
    size_t row;
    double offset;
    double wantTop;  // the row's top in view afterwards
  } cases[] = {
      {"in the middle", 600, 30, 30},
      {"partly above the top", 600, -10, -10},
      {"near the end: the end holds", 998, 0, 400 - 30 - 70},
      {"near the start: the start holds", 1, 200, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> exact(1000);
    for (size_t i = 0; i < exact.size(); ++i) exact[i] = i % 2 ? 70 : 30;
    Heights source(exact);
    RowTableLayout layout(&source);
    layout.setViewportSize(300, 400);
    layout.reload(10000);
    std::fill(source.measured.begin(), source.measured.end(), 0);
    layout.reloadKeeping(c.row, c.offset);
    EXPECT_EQ(layout.rectOfRow(c.row).y - layout.originY(), c.wantTop);
    const RowRange view = layout.viewRows();
    ASSERT_TRUE(view.contains(c.row));
    for (size_t i = 0; i < exact.size(); ++i) EXPECT_EQ(source.measured[i], view.contains(i) ? 1 : 0) << i;
  }
  // A row past the end reloads at the old origin.
  Heights source(std::vector<double>(100, 40));
  RowTableLayout layout(&source);
  layout.setViewportSize(300, 400);
  layout.reload(1000);
  layout.reloadKeeping(100, 0);
  EXPECT_EQ(layout.originY(), 1000);
}

}  // namespace
}  // namespace platform::ui
