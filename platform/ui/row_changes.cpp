#include "platform/ui/row_changes.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <functional>
#include <utility>

// The GObject side of RowModel: a GListModel whose items its owner gives.
namespace {

struct OrvaneRowModel {
  GObject parent;
  platform::ui::RowModel* owner;
  GType itemType;
};
struct OrvaneRowModelClass {
  GObjectClass parent_class;
};

void orvane_row_model_list_init(GListModelInterface* iface);
GType orvane_row_model_get_type();
G_DEFINE_TYPE_WITH_CODE(OrvaneRowModel, orvane_row_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, orvane_row_model_list_init))

void orvane_row_model_class_init(OrvaneRowModelClass*) {}
void orvane_row_model_init(OrvaneRowModel* self) {
  self->owner = nullptr;
  self->itemType = G_TYPE_OBJECT;
}

GType orvane_row_model_item_type(GListModel* model) { return reinterpret_cast<OrvaneRowModel*>(model)->itemType; }

guint orvane_row_model_n_items(GListModel* model) {
  auto* owner = reinterpret_cast<OrvaneRowModel*>(model)->owner;
  return owner ? static_cast<guint>(owner->size()) : 0;
}

gpointer orvane_row_model_item(GListModel* model, guint position) {
  auto* owner = reinterpret_cast<OrvaneRowModel*>(model)->owner;
  if (!owner || position >= owner->size()) return nullptr;
  return g_object_ref(owner->itemAt(position));
}

void orvane_row_model_list_init(GListModelInterface* iface) {
  iface->get_item_type = orvane_row_model_item_type;
  iface->get_n_items = orvane_row_model_n_items;
  iface->get_item = orvane_row_model_item;
}

}  // namespace

namespace platform::ui {

namespace {

// Values by id for lists of 100,000 rows: an open-addressing table of 8-byte
// slots over views of the caller's ids (a node map allocates a node an id and
// misses the cache on most look-ups).
class IDIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  explicit IDIndex(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    entries_.reserve(count);
  }

  // Gives `id` its value; false (and nothing changed) when it has one.
  // At most `count` ids are added.
  bool add(std::string_view id, size_t value) {
    const size_t hash = std::hash<std::string_view>{}(id);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.entry == 0) {
        entries_.push_back({id, value});
        slot = {static_cast<uint32_t>(hash), static_cast<uint32_t>(entries_.size())};
        return true;
      }
      if (slot.tag == static_cast<uint32_t>(hash) && entries_[slot.entry - 1].id == id) return false;
    }
  }

  // The value of `id`, or kNone.
  size_t find(std::string_view id) const {
    const size_t hash = std::hash<std::string_view>{}(id);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return kNone;
      const Entry& entry = entries_[slot.entry - 1];
      if (slot.tag == static_cast<uint32_t>(hash) && entry.id == id) return entry.value;
    }
  }

 private:
  struct Slot {
    uint32_t tag = 0;    // the hash's low bits, to skip most comparisons
    uint32_t entry = 0;  // index in entries_ + 1; 0 for an empty slot
  };
  struct Entry {
    std::string_view id;
    size_t value;
  };
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  size_t mask_ = 0;
};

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
  IDIndex toIndex(toEnd - head);
  for (size_t g = head; g < toEnd; ++g) toIndex.add(to[g], g);
  std::vector<size_t> target(fromEnd - head);
  for (size_t i = head; i < fromEnd; ++i) {
    const size_t at = toIndex.find(from[i]);
    target[i - head] = at;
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

RowModel::RowModel(GType itemType, std::function<std::string_view(size_t)> idAt,
                   std::function<gpointer(std::string_view)> make, std::function<void**(size_t)> slotAt)
    : itemType_(itemType), idAt_(std::move(idAt)), make_(std::move(make)), slotAt_(std::move(slotAt)),
      model_(G_OBJECT(g_object_new(orvane_row_model_get_type(), nullptr))) {
  auto* self = reinterpret_cast<OrvaneRowModel*>(model_);
  self->owner = this;
  self->itemType = itemType_;
}

RowModel::~RowModel() {
  // A view may hold the model longer: it is then empty.
  reinterpret_cast<OrvaneRowModel*>(model_)->owner = nullptr;
  g_object_unref(model_);
  for (auto& [id, item] : items_) g_object_unref(item);
}

GListModel* RowModel::model() const { return G_LIST_MODEL(model_); }

gpointer RowModel::itemAt(size_t place) {
  if (split_) {
    if (place < split_->before) return firstRows_[place].second;
    place = static_cast<size_t>(static_cast<ptrdiff_t>(place) + split_->shift);
  }
  void** slot = slotAt_ ? slotAt_(place) : nullptr;
  if (slot && *slot) return *slot;
  std::string_view id = idAt_(place);
  auto it = items_.find(id);
  if (it == items_.end()) it = items_.emplace(std::string(id), make_(id)).first;
  if (slot) *slot = it->second;
  return it->second;
}

void RowModel::changed(size_t first, size_t removed, size_t added) {
  if (removed == 0 && added == 0) return;
  const size_t held = heldRows_ && std::max(removed, added) > kOneSignalSpan ? heldRows_() : 0;
  // Where the span's rows up to the held ones went: the second signal covers them.
  size_t cutAfter = first;
  const size_t cut = std::min(first + removed, held);
  if (held > first && held <= firstRows_.size()) {
    for (size_t i = first; i < cut; ++i) {
      if (auto at = placeOf_(firstRows_[i].first)) cutAfter = std::max(cutAfter, *at + 1);
    }
    cutAfter = std::min(first + added, std::max(cutAfter, cut));
  }
  if (held > first && held <= firstRows_.size() && cutAfter - first <= kMaxFirstPart) {
    // The part past both first: the rows before `cut` stay those of before,
    // the owner's rows from `cutAfter` on follow them.
    split_ = Split{cut, static_cast<ptrdiff_t>(cutAfter) - static_cast<ptrdiff_t>(cut)};
    size_ = size_ - removed + added - (cutAfter - first) + (cut - first);
    if (first + removed > cut || first + added > cutAfter) {
      g_list_model_items_changed(G_LIST_MODEL(model_), static_cast<guint>(cut), static_cast<guint>(first + removed - cut),
                                 static_cast<guint>(first + added - cutAfter));
    }
    split_.reset();
    removed = cut - first;
    added = cutAfter - first;
  }
  size_ = size_ - removed + added;
  if (removed > 0 || added > 0) {
    g_list_model_items_changed(G_LIST_MODEL(model_), static_cast<guint>(first), static_cast<guint>(removed),
                               static_cast<guint>(added));
  }
  if (heldRows_) {
    // The rows before the change's first place are those kept already.
    const size_t unchanged = std::min(first, firstRows_.size());
    firstRows_.resize(std::min(size_, kKeptRows));
    for (size_t i = unchanged; i < firstRows_.size(); ++i) {
      gpointer item = itemAt(i);
      if (firstRows_[i].second != item) firstRows_[i] = {std::string(idAt_(i)), item};
    }
  }
  if (items_.size() > size_ + std::max<size_t>(1024, size_ / 4)) dropUnlisted();
}

void RowModel::dropUnlisted() {
  std::unordered_map<std::string, gpointer, Hash, Eq> listed;
  listed.reserve(std::min(items_.size(), size_));
  for (size_t i = 0; i < size_; ++i) {
    if (auto it = items_.find(idAt_(i)); it != items_.end()) listed.insert(items_.extract(it));
  }
  for (auto& [id, item] : items_) g_object_unref(item);
  items_.swap(listed);
}

}  // namespace platform::ui
