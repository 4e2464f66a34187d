// OrderedChats: chats kept newest first (by lastActivity; chats equally recent
// by ID in ascending byte order), with the place of one chat found, changed or
// removed in O(log n) and the n-th chat reached in O(log n). The store keeps
// its chat list and its message requests in these, so that an event about one
// chat costs the same at 100,000 chats as at 100.
#pragma once

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/model/chat.h"

namespace app::model {

class OrderedChats {
 public:
  // A chat's place: its lastActivity and its ID (a view of the kept chat's own ID).
  struct Key {
    int64_t lastActivity;
    std::string_view id;
  };
  struct Newer {
    bool operator()(const Key& a, const Key& b) const {
      return a.lastActivity != b.lastActivity ? a.lastActivity > b.lastActivity : a.id < b.id;
    }
  };

 private:
  using Tree = __gnu_pbds::tree<Key, const Conversation*, Newer, __gnu_pbds::rb_tree_tag,
                                __gnu_pbds::tree_order_statistics_node_update>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Conversation;
    using difference_type = std::ptrdiff_t;
    using pointer = const Conversation*;
    using reference = const Conversation&;
    const_iterator() = default;
    reference operator*() const { return *it_->second; }
    pointer operator->() const { return it_->second; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++it_;
      return old;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) {
      auto old = *this;
      --it_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class OrderedChats;
    explicit const_iterator(Tree::const_iterator it) : it_(it) {}
    Tree::const_iterator it_;
  };
  using iterator = const_iterator;
  using value_type = Conversation;
  using size_type = size_t;

  OrderedChats() = default;
  OrderedChats(const OrderedChats& o) { *this = o; }
  OrderedChats& operator=(const OrderedChats& o);
  OrderedChats(OrderedChats&& o) noexcept { swap(o); }
  OrderedChats& operator=(OrderedChats&& o) noexcept {
    clear();
    swap(o);
    return *this;
  }
  void swap(OrderedChats& o) noexcept {
    byID_.swap(o.byID_);
    order_.swap(o.order_);
  }

  const_iterator begin() const { return const_iterator(order_.begin()); }
  const_iterator end() const { return const_iterator(order_.end()); }
  size_t size() const { return byID_.size(); }
  bool empty() const { return byID_.empty(); }
  // The first (newest) chat; the list must not be empty.
  const Conversation& front() const { return *begin(); }
  // The chat at `index` (below size()).
  const Conversation& operator[](size_t index) const { return *order_.find_by_order(index)->second; }

  // Puts `c` in its place, replacing the chat of its ID (a kept chat is
  // assigned in place, so a copy reuses its strings' storage).
  void put(const Conversation& c);
  void put(Conversation&& c);
  // Removes the chat of `id`; false when there is none.
  bool erase(std::string_view id);
  void clear();
  // The chat of `id`, or null.
  const Conversation* find(std::string_view id) const;
  // The index of the chat of `id`, or none.
  std::optional<size_t> indexOf(std::string_view id) const;

 private:
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  template <typename C>
  void putChat(C&& c);

  // Kept chats by ID; nodes stay put, so the tree points into them.
  std::unordered_map<std::string, Conversation, IDHash, std::equal_to<>> byID_;
  Tree order_;
};

}  // namespace app::model
