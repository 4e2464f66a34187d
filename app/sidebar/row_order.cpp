#include "app/sidebar/row_order.h"

#include <algorithm>

namespace app::sidebar {

void RowOrder::clear() {
  order_.clear();
  names_.clear();
  index_.clear();
  indexed_ = false;
  indexedUpTo_ = 0;
}

void RowOrder::append(const std::string& id, int64_t lastActivity) {
  order_.push_back({lastActivity, &names_.emplace_back(Name{id})});
  if (indexed_) {
    index_.emplace(names_.back().id, order_.back());
    indexedUpTo_ = order_.size();
  }
}

void RowOrder::indexUpTo(size_t end) const {
  if (indexedUpTo_ == 0) index_.reserve(order_.size());
  for (; indexedUpTo_ < end; ++indexedUpTo_) {
    const Key& key = order_[indexedUpTo_];
    index_.emplace(key.name->id, key);
  }
  indexed_ = indexedUpTo_ == order_.size();
}

void RowOrder::makeIndex() const {
  if (!indexed_) indexUpTo(order_.size());
}

bool RowOrder::indexSome(size_t count) {
  if (!indexed_) indexUpTo(std::min(order_.size(), indexedUpTo_ + count));
  return indexed_;
}

const RowOrder::Key* RowOrder::find(std::string_view id) const {
  makeIndex();
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &it->second;
}

size_t RowOrder::placeOf(const Key& key) const {
  return static_cast<size_t>(std::lower_bound(order_.begin(), order_.end(), key, Newer{}) - order_.begin());
}

void RowOrder::compactNames() {
  // Names of rows taken out pile up until they outnumber the rows: then they are made again.
  if (names_.size() <= 2 * order_.size() + 1024) return;
  std::deque<Name> names;
  for (Key& key : order_) key.name = &names.emplace_back(*key.name);
  names_.swap(names);
  index_.clear();
  indexed_ = false;
  indexedUpTo_ = 0;
}

size_t RowOrder::insert(const std::string& id, int64_t lastActivity) {
  erase(id);
  compactNames();
  makeIndex();
  Key key{lastActivity, &names_.emplace_back(Name{id})};
  index_.emplace(key.name->id, key);
  size_t at = placeOf(key);
  order_.insert(order_.begin() + static_cast<ptrdiff_t>(at), key);
  indexedUpTo_ = order_.size();
  return at;
}

std::optional<size_t> RowOrder::erase(std::string_view id) {
  const Key* key = find(id);
  if (!key) return std::nullopt;
  size_t at = placeOf(*key);
  order_.erase(order_.begin() + static_cast<ptrdiff_t>(at));
  index_.erase(id);
  indexedUpTo_ = order_.size();
  return at;
}

std::optional<std::pair<size_t, size_t>> RowOrder::move(std::string_view id, int64_t lastActivity) {
  makeIndex();
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  const size_t from = placeOf(it->second);
  it->second.lastActivity = lastActivity;
  const Key key = it->second;
  // Only the places between the old and the new one shift, by one.
  const auto at = order_.begin() + static_cast<ptrdiff_t>(from);
  size_t to;
  if (Newer{}(key, *at)) {
    auto dest = std::lower_bound(order_.begin(), at, key, Newer{});
    std::rotate(dest, at, at + 1);
    to = static_cast<size_t>(dest - order_.begin());
  } else {
    auto dest = std::lower_bound(at + 1, order_.end(), key, Newer{});
    std::rotate(at, at + 1, dest);
    to = static_cast<size_t>(dest - order_.begin()) - 1;
  }
  order_[to] = key;
  return std::pair(from, to);
}

// The rows kept at the start and at the end: those before every touched
// place, and those after it (a row after a place keeps its distance from the
// end when a row is taken out or put in there).
struct RowOrder::Touched {
  size_t head = SIZE_MAX, tail = SIZE_MAX;
  void operator()(size_t at, size_t size) {
    head = std::min(head, at);
    tail = std::min(tail, size - 1 - at);
  }
  Span span(size_t before, size_t after) const {
    if (head == SIZE_MAX || (before == head + tail && after == head + tail)) return {};
    return {head, before - head - tail, after - head - tail};
  }
};

RowOrder::Span RowOrder::apply(const std::vector<Change>& changes) {
  if (changes.size() > kStepwiseChanges) return merge(changes);
  const size_t before = order_.size();
  Touched touched;
  for (const Change& c : changes) {
    const size_t size = order_.size();
    if (c.lastActivity) {
      if (auto moved = move(c.id, *c.lastActivity)) {
        // A row that stays in its place changes no place.
        if (moved->first != moved->second) {
          touched(moved->first, size);
          touched(moved->second, size);
        }
        continue;
      }
    }
    if (auto at = erase(c.id)) touched(*at, size);
    if (c.lastActivity) {
      const size_t at = insert(c.id, *c.lastActivity);
      touched(at, order_.size());
    }
  }
  return touched.span(before, order_.size());
}

RowOrder::Span RowOrder::merge(const std::vector<Change>& changes) {
  makeIndex();
  Touched touched;
  // The places the changed rows leave, in order, and the rows put in, sorted.
  std::vector<size_t> out;
  std::vector<Key> in;
  for (const Change& c : changes) {
    if (auto it = index_.find(c.id); it != index_.end()) {
      out.push_back(placeOf(it->second));
      index_.erase(it);
    }
  }
  for (const Change& c : changes) {
    if (!c.lastActivity) continue;
    Key key{*c.lastActivity, &names_.emplace_back(Name{c.id})};
    index_.emplace(key.name->id, key);
    in.push_back(key);
  }
  std::sort(out.begin(), out.end());
  std::sort(in.begin(), in.end(), Newer{});
  const size_t size = order_.size(), after = size - out.size() + in.size();
  std::vector<Key> merged;
  merged.reserve(after);
  auto next = in.begin();
  auto put = [&] {
    touched(merged.size(), after);
    merged.push_back(*next++);
  };
  size_t o = 0;
  for (size_t i = 0; i < size; ++i) {
    if (o < out.size() && out[o] == i) {
      touched(i, size);
      ++o;
      continue;
    }
    while (next != in.end() && Newer{}(*next, order_[i])) put();
    merged.push_back(order_[i]);
  }
  while (next != in.end()) put();
  // Rows taken out and put back in the same place at the span's ends change no place.
  auto& [head, tail] = touched;
  if (head != SIZE_MAX) {
    const size_t end = std::min(size - tail, after - tail);
    while (head < end && order_[head].name->id == merged[head].name->id) ++head;
    while (size - tail > head && after - tail > head &&
           order_[size - 1 - tail].name->id == merged[after - 1 - tail].name->id) {
      ++tail;
    }
  }
  order_.swap(merged);
  indexedUpTo_ = order_.size();
  compactNames();
  return touched.span(size, after);
}

std::optional<size_t> RowOrder::indexOf(std::string_view id) const {
  if (!indexed_) {
    // One look-up after a rebuild (the selected row) costs less than the
    // rest of the index: the rows in it, then a scan of the others.
    if (auto it = index_.find(id); it != index_.end()) return placeOf(it->second);
    auto rest = order_.begin() + static_cast<ptrdiff_t>(indexedUpTo_);
    auto it = std::find_if(rest, order_.end(), [&](const Key& k) { return k.name->id == id; });
    if (it == order_.end()) return std::nullopt;
    return static_cast<size_t>(it - order_.begin());
  }
  const Key* key = find(id);
  if (!key) return std::nullopt;
  return placeOf(*key);
}

std::optional<int64_t> RowOrder::activityOf(std::string_view id) const {
  const Key* key = find(id);
  if (!key) return std::nullopt;
  return key->lastActivity;
}

std::vector<std::string> RowOrder::ids() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Key& key : order_) out.push_back(key.name->id);
  return out;
}

}  // namespace app::sidebar
