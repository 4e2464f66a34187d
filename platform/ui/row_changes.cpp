#include "platform/ui/row_changes.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace platform::ui {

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
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(toEnd - head);
  for (size_t g = head; g < toEnd; ++g) wanted.insert(to[g]);
  std::vector<std::string_view> work(from.begin(), from.begin() + static_cast<ptrdiff_t>(fromEnd));
  for (size_t i = fromEnd; i-- > head;) {
    if (!wanted.contains(from[i])) {
      if (ops.size() == maxSteps) return std::nullopt;
      work.erase(work.begin() + static_cast<ptrdiff_t>(i));
      ops.push_back({RowOp::Kind::Remove, i, 0, from[i]});
    }
  }
  for (size_t g = head; g < toEnd; ++g) {
    const std::string& x = to[g];
    if (g < work.size() && work[g] == x) continue;
    if (ops.size() == maxSteps) return std::nullopt;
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
