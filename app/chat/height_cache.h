// The chat table's row heights by row value, for one bubble width, holding at
// most a fixed number of heights: when full, the height used least recently
// goes. (Emptying the whole cache instead would make every later reload of a
// long chat measure all its rows again.) A look-up or a store counts as a use.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_set>
#include <utility>

#include "app/chat/row.h"

namespace app::chat {

class HeightCache {
  using Entries = std::list<std::pair<const Row, double>>;

 public:
  using iterator = Entries::iterator;
  using value_type = Entries::value_type;

  explicit HeightCache(size_t capacity) : capacity_(capacity) {}
  HeightCache(const HeightCache&) = delete;
  HeightCache& operator=(const HeightCache&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // From the most to the least recently used.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }

  // The row's entry, now the most recently used; end() when there is none.
  iterator find(const Row& row) {
    auto it = index_.find(row);
    if (it == index_.end()) return end();
    touch(*it);
    return *it;
  }
  // Whether the row has a height; not a use.
  bool contains(const Row& row) const { return index_.contains(row); }

  // Stores the height unless the row has one; either way the row's entry
  // becomes the most recently used.
  std::pair<iterator, bool> emplace(const Row& row, double height) {
    if (auto it = find(row); it != end()) return {it, false};
    entries_.emplace_front(row, height);
    index_.insert(entries_.begin());
    if (entries_.size() > capacity_) erase(std::prev(entries_.end()));
    return {entries_.begin(), true};
  }
  double& operator[](const Row& row) { return emplace(row, 0).first->second; }

  void erase(iterator it) {
    index_.erase(it);
    entries_.erase(it);
  }
  bool erase(const Row& row) {
    auto it = index_.find(row);
    if (it == index_.end()) return false;
    erase(*it);
    return true;
  }
  template <class Pred>
  size_t eraseIf(Pred pred) {
    size_t erased = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (pred(*it)) {
        erase(it);
        ++erased;
      }
      it = next;
    }
    return erased;
  }
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  // The index holds the list's nodes, hashed and compared by their row; a
  // row looks its node up without a copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Row& row) const { return std::hash<Row>{}(row); }
    size_t operator()(iterator it) const { return (*this)(it->first); }
  };
  struct Equal {
    using is_transparent = void;
    static const Row& RowOf(const Row& row) { return row; }
    static const Row& RowOf(iterator it) { return it->first; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return RowOf(a) == RowOf(b);
    }
  };

  void touch(iterator it) { entries_.splice(entries_.begin(), entries_, it); }

  size_t capacity_;
  Entries entries_;
  std::unordered_set<iterator, Hash, Equal> index_;
};

}  // namespace app::chat
