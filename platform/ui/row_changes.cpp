#include "platform/ui/row_changes.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace platform::ui {

namespace {

// Whether the plan takes more than `maxSteps` steps, counted without making
// it (O(n), no searching): `target` gives for each row of the middle of
// `from` (from `head` on) its index in `to`, or SIZE_MAX when it is removed.
// Every removed row is a step. Then, position by position, the plan finds
// at position g the first row of `from` that is neither removed nor placed
// yet (rows are placed in the order of `to`, so a row is placed once its
// index in `to` is below g); when that row belongs at g nothing happens,
// otherwise the row of `to` at g is moved or inserted there: one step.
bool StepsExceed(const std::vector<size_t>& target, size_t head, size_t toEnd, size_t maxSteps) {
  size_t steps = 0;
  for (size_t t : target) steps += t == SIZE_MAX;
  if (steps > maxSteps) return true;
  size_t p = 0;
  for (size_t g = head; g < toEnd; ++g) {
    while (p < target.size() && (target[p] == SIZE_MAX || target[p] < g)) ++p;
    if (p < target.size() && target[p] == g) {
      ++p;
    } else if (++steps > maxSteps) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<RowOp> PlanRowChanges(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  return *PlanRowChangesWithin(from, to, SIZE_MAX);
}

std::optional<std::vector<RowOp>> PlanRowChangesWithin(const std::vector<std::string>& from,
                                                       const std::vector<std::string>& to, size_t maxSteps) {
  // Each row more or fewer takes a step of its own.
  if (std::max(from.size(), to.size()) - std::min(from.size(), to.size()) > maxSteps) return std::nullopt;
  std::vector<RowOp> ops;
  // Rows equal at the start or at the end of both lists need no step, and the
  // steps of the rows between them are the same with or without them (the
  // shared end stays behind every change), so only the middle is planned.
  size_t head = 0;
  while (head < from.size() && head < to.size() && from[head] == to[head]) ++head;
  size_t tail = 0;
  while (tail < from.size() - head && tail < to.size() - head &&
         from[from.size() - 1 - tail] == to[to.size() - 1 - tail]) {
    ++tail;
  }
  const size_t fromEnd = from.size() - tail, toEnd = to.size() - tail;
  constexpr size_t kNone = SIZE_MAX;
  // Where each row of the middle of `from` goes in `to` (kNone: removed).
  std::unordered_map<std::string_view, size_t> toIndex;
  toIndex.reserve(toEnd - head);
  for (size_t g = head; g < toEnd; ++g) toIndex.emplace(to[g], g);
  std::vector<size_t> target(fromEnd - head);
  for (size_t i = head; i < fromEnd; ++i) {
    auto it = toIndex.find(from[i]);
    target[i - head] = it == toIndex.end() ? kNone : it->second;
  }
  if (maxSteps != SIZE_MAX && StepsExceed(target, head, toEnd, maxSteps)) return std::nullopt;
  std::vector<std::string_view> work(from.begin(), from.begin() + static_cast<ptrdiff_t>(fromEnd));
  for (size_t i = fromEnd; i-- > head;) {
    if (target[i - head] == kNone) {
      work.erase(work.begin() + static_cast<ptrdiff_t>(i));
      ops.push_back({RowOp::Kind::Remove, i, 0, from[i]});
    }
  }
  for (size_t g = head; g < toEnd; ++g) {
    const std::string& x = to[g];
    if (g < work.size() && work[g] == x) continue;
    auto it = std::find(work.begin() + static_cast<ptrdiff_t>(std::min(g, work.size())), work.end(), x);
    if (it != work.end()) {
      size_t i = static_cast<size_t>(it - work.begin());
      work.erase(it);
      work.insert(work.begin() + static_cast<ptrdiff_t>(g), x);
      ops.push_back({RowOp::Kind::Move, i, g, x});
    } else {
      work.insert(work.begin() + static_cast<ptrdiff_t>(g), x);
      ops.push_back({RowOp::Kind::Insert, 0, g, x});
    }
  }
  return ops;
}

void ApplyRowChanges(GListStore* store, const std::vector<std::string>& from, const std::vector<std::string>& to,
                     const std::function<gpointer(const std::string&)>& make) {
  ApplyRowSteps(store, PlanRowChanges(from, to), make);
}

void ReloadRowItems(GListStore* store, const std::vector<std::string>& ids,
                    const std::function<gpointer(const std::string&)>& make,
                    const std::function<const char*(gpointer)>& idOf) {
  auto* model = G_LIST_MODEL(store);
  const guint n = g_list_model_get_n_items(model);
  // The current items by id, each with a reference of ours (the ids point into the items).
  std::unordered_map<std::string_view, gpointer> current;
  current.reserve(n);
  for (guint i = 0; i < n; ++i) {
    gpointer item = g_list_model_get_item(model, i);
    const char* id = idOf(item);
    if (!id || !current.emplace(id, item).second) g_object_unref(item);
  }
  std::vector<gpointer> items;
  items.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = current.find(id);
    if (it != current.end() && it->second) {
      items.push_back(std::exchange(it->second, nullptr));
    } else {
      items.push_back(make(id));
    }
  }
  g_list_store_splice(store, 0, n, items.data(), static_cast<guint>(items.size()));
  for (gpointer item : items) g_object_unref(item);
  for (auto& [id, item] : current) {
    if (item) g_object_unref(item);
  }
}

void ApplyRowSteps(GListStore* store, const std::vector<RowOp>& steps,
                   const std::function<gpointer(const std::string&)>& make) {
  for (const RowOp& op : steps) {
    switch (op.kind) {
      case RowOp::Kind::Remove:
        g_list_store_remove(store, static_cast<guint>(op.from));
        break;
      case RowOp::Kind::Insert: {
        gpointer item = make(op.id);
        g_list_store_insert(store, static_cast<guint>(op.to), item);
        g_object_unref(item);
        break;
      }
      case RowOp::Kind::Move: {
        gpointer item = g_list_model_get_item(G_LIST_MODEL(store), static_cast<guint>(op.from));
        g_list_store_remove(store, static_cast<guint>(op.from));
        g_list_store_insert(store, static_cast<guint>(op.to), item);
        g_object_unref(item);
        break;
      }
    }
  }
}

}  // namespace platform::ui
