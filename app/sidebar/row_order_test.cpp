// The list's row order against a plain sort: changes carried out one by one
// and merged leave the rows a full rebuild makes, the span told holds every
// row that changed, and a moved row keeps its item slot.
#include "app/sidebar/row_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string_view>
#include <vector>

namespace app::sidebar {
namespace {

// The rows sorted as the store's lists are: newest first, then by ID.
std::vector<std::string> Sorted(const std::map<std::string, int64_t>& rows) {
  std::vector<std::pair<int64_t, std::string>> all;
  for (const auto& [id, at] : rows) all.emplace_back(at, id);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  for (const auto& [at, id] : all) out.push_back(id);
  return out;
}

TEST(RowOrder, ChangesEndAsAFullRebuildWithinTheSpanTold) {
  struct Case {
    const char* what;
    size_t changes;  // a round's changes
  } cases[] = {{"one", 1}, {"a few, one by one", RowOrder::kStepwiseChanges}, {"more, merged", 40}, {"a tenth, merged", 200}};
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    std::map<std::string, int64_t> rows;
    RowOrder order;
    for (int i = 0; i < 2000; ++i) rows["c" + std::to_string(i)] = 1000 + i % 700;  // many equally recent
    for (const auto& id : Sorted(rows)) order.append(id, rows[id]);
    int64_t next = 5000;
    int made = 0;
    for (int round = 0; round < 20; ++round) {
      const auto before = order.ids();
      std::vector<std::string> ids(before.begin(), before.end());
      std::shuffle(ids.begin(), ids.end(), rng);
      ids.resize(std::min(c.changes, ids.size()));
      std::vector<RowOrder::Change> changes;
      for (size_t k = 0; k < ids.size(); ++k) {
        switch (k % 4) {
          case 0: changes.push_back({ids[k], ++next}); break;                          // to the top
          case 1: changes.push_back({ids[k], rows[ids[k]] - 1 - (k % 300)}); break;     // further down
          case 2: changes.push_back({ids[k], std::nullopt}); break;                     // goes
          default: changes.push_back({"new" + std::to_string(++made), 1000 + (k * 37) % 900}); break;  // comes
        }
        if (changes.back().lastActivity) {
          rows[changes.back().id] = *changes.back().lastActivity;
        } else {
          rows.erase(changes.back().id);
        }
      }
      // The first changed row moves to the top: its item slot goes with it.
      const auto moved = ids.front();
      void* mark = &made;
      if (auto at = order.indexOf(moved)) *order.slot(*at) = mark;
      auto span = order.apply(changes);
      const auto after = order.ids();
      ASSERT_EQ(after, Sorted(rows)) << c.what << ", round " << round;
      // Outside the span the rows are the rows of before.
      ASSERT_LE(span.first + span.removed, before.size());
      ASSERT_EQ(before.size() - span.removed + span.added, after.size());
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<ptrdiff_t>(span.first), after.begin()))
          << c.what;
      const size_t tail = before.size() - span.first - span.removed;
      EXPECT_TRUE(std::equal(before.end() - static_cast<ptrdiff_t>(tail), before.end(), after.end() - static_cast<ptrdiff_t>(tail)))
          << c.what;
      for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(order.indexOf(after[i]), i) << c.what;
      if (c.changes <= RowOrder::kStepwiseChanges) {
        EXPECT_EQ(*order.slot(*order.indexOf(moved)), mark) << c.what << ": a moved row keeps its slot";
      }
      *order.slot(*order.indexOf(moved)) = nullptr;
    }
  }
}

// Rows that stay in their places change no place: a chat at the top getting
// a message, or chats whose new activity keeps them between their neighbours,
// one by one and merged, leave the span of the rows that did move alone.
TEST(RowOrder, RowsThatStayInTheirPlacesAreOutsideTheSpan) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, int64_t>> changes;  // a row's place before, its new activity
    RowOrder::Span span;
  } cases[] = {
      {"the first row, newer still", {{0, 100'000}}, {}},
      {"a row kept between its neighbours", {{40, 99'000 - 40 * 10 + 5}}, {}},
      {"one staying, one moving", {{3, 99'000 - 3 * 10 + 1}, {60, 99'000 - 20 * 10 + 5}}, {20, 41, 41}},
      {"many staying, merged", {}, {}},
      {"many staying around one moving, merged", {{100, 99'000 - 50 * 10 + 5}}, {50, 51, 51}},
  };
  for (auto c : cases) {
    if (std::string_view(c.what).find("merged") != std::string_view::npos) {
      for (size_t i = 0; i < 10; ++i) c.changes.push_back({i, 99'000 - static_cast<int64_t>(i) * 10 + 1});
      for (size_t i = 200; i < 210; ++i) c.changes.push_back({i, 99'000 - static_cast<int64_t>(i) * 10 - 1});
    }
    RowOrder order;
    std::map<std::string, int64_t> rows;
    for (int i = 0; i < 300; ++i) {
      const std::string id = "c" + std::to_string(1000 + i);
      rows[id] = 99'000 - i * 10;
      order.append(id, rows[id]);
    }
    const auto before = order.ids();
    std::vector<RowOrder::Change> changes;
    for (const auto& [place, activity] : c.changes) {
      changes.push_back({before[place], activity});
      rows[before[place]] = activity;
    }
    const auto span = order.apply(changes);
    EXPECT_EQ(order.ids(), Sorted(rows)) << c.what;
    EXPECT_EQ(span.first, c.span.first) << c.what;
    EXPECT_EQ(span.removed, c.span.removed) << c.what;
    EXPECT_EQ(span.added, c.span.added) << c.what;
  }
}

// The index made in parts after a rebuild finds every row as one made at
// once: read between the parts (the rows indexed and the others), finished
// by a change of a row before it is done, and kept by a change once whole.
TEST(RowOrder, AnIndexMadeInPartsFindsEveryRow) {
  struct Case {
    const char* what;
    size_t parts;  // parts made before the change
    size_t changes;  // 0: none
  } cases[] = {{"no part", 0, 0},
               {"two parts", 2, 0},
               {"all parts", 5, 0},
               {"a change after a part", 1, 1},
               {"a merge after two parts", 2, 40},
               {"a change once made", 5, 1}};
  constexpr size_t kRows = 1000, kPart = 230;
  for (const auto& c : cases) {
    std::map<std::string, int64_t> rows;
    RowOrder order;
    for (size_t i = 0; i < kRows; ++i) rows["c" + std::to_string(i)] = 1000 + static_cast<int64_t>(i % 400);
    for (const auto& id : Sorted(rows)) order.append(id, rows[id]);
    auto findsEveryRow = [&](const char* when) {
      const auto ids = Sorted(rows);
      for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(order.indexOf(ids[i]), i) << c.what << ", " << when;
      EXPECT_EQ(order.indexOf("absent"), std::nullopt) << c.what << ", " << when;
    };
    for (size_t p = 0; p < c.parts; ++p) {
      const size_t before = order.indexedRows();
      const bool whole = order.indexSome(kPart);
      EXPECT_EQ(order.indexedRows(), std::min(kRows, before + kPart)) << c.what << ", part " << p;
      EXPECT_EQ(whole, order.indexedRows() == kRows) << c.what << ", part " << p;
      findsEveryRow("between the parts");
    }
    EXPECT_EQ(order.indexed(), c.parts * kPart >= kRows) << c.what;
    if (c.changes == 0) continue;
    std::vector<RowOrder::Change> changes;
    for (size_t k = 0; k < c.changes; ++k) {
      const std::string id = "c" + std::to_string(k * 13);
      changes.push_back({id, 5000 + static_cast<int64_t>(k)});
      rows[id] = 5000 + static_cast<int64_t>(k);
    }
    order.apply(changes);
    EXPECT_TRUE(order.indexed()) << c.what;
    EXPECT_EQ(order.ids(), Sorted(rows)) << c.what;
    findsEveryRow("after the change");
    for (size_t k = 0; k < c.changes; ++k) {
      EXPECT_EQ(order.activityOf(changes[k].id), changes[k].lastActivity) << c.what;
    }
  }
}

}  // namespace
}  // namespace app::sidebar
