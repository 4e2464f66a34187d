#include "app/sidebar/row_order.h"

#include <algorithm>

namespace app::sidebar {

void RowOrder::clear() {
  order_.clear();
  names_.clear();
  index_.clear();
  indexed_ = false;
}

void RowOrder::append(const std::string& id, int64_t lastActivity) {
  names_.push_back(id);
  order_.push_back({lastActivity, &names_.back()});
  if (indexed_) index_.emplace(names_.back(), order_.back());
}

void RowOrder::makeIndex() const {
  if (indexed_) return;
  index_.reserve(order_.size());
  for (const Key& key : order_) index_.emplace(*key.id, key);
  indexed_ = true;
}

const RowOrder::Key* RowOrder::find(std::string_view id) const {
  makeIndex();
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &it->second;
}

size_t RowOrder::placeOf(const Key& key) const {
  return static_cast<size_t>(std::lower_bound(order_.begin(), order_.end(), key, Newer{}) - order_.begin());
}

size_t RowOrder::insert(const std::string& id, int64_t lastActivity) {
  erase(id);
  // Names of rows taken out pile up until they outnumber the rows: then they are made again.
  if (names_.size() > 2 * order_.size() + 1024) {
    std::deque<std::string> names;
    for (Key& key : order_) key.id = &names.emplace_back(*key.id);
    names_.swap(names);
    index_.clear();
    indexed_ = false;
  }
  makeIndex();
  Key key{lastActivity, &names_.emplace_back(id)};
  index_.emplace(*key.id, key);
  size_t at = placeOf(key);
  order_.insert(order_.begin() + static_cast<ptrdiff_t>(at), key);
  return at;
}

std::optional<size_t> RowOrder::erase(std::string_view id) {
  const Key* key = find(id);
  if (!key) return std::nullopt;
  size_t at = placeOf(*key);
  order_.erase(order_.begin() + static_cast<ptrdiff_t>(at));
  index_.erase(id);
  return at;
}

std::optional<size_t> RowOrder::indexOf(std::string_view id) const {
  if (!indexed_) {
    // One look-up after a rebuild (the selected row) costs less than the index.
    auto it = std::find_if(order_.begin(), order_.end(), [&](const Key& k) { return *k.id == id; });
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
  for (const Key& key : order_) out.push_back(*key.id);
  return out;
}

}  // namespace app::sidebar
