// MessageList: a chat's loaded messages, oldest first, in one contiguous
// buffer that keeps room in front of its first message. A page of older
// messages is put in front in O(page) instead of moving every message of the
// chat, and the messages stay one span for the views. Otherwise it reads and
// changes like the std::vector it replaces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "app/model/message.h"

namespace app::store {

class MessageList {
  using Buffer = std::vector<model::ChatMessage>;

 public:
  using value_type = model::ChatMessage;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = Buffer::iterator;
  using const_iterator = Buffer::const_iterator;
  using reverse_iterator = Buffer::reverse_iterator;
  using const_reverse_iterator = Buffer::const_reverse_iterator;

  MessageList() = default;
  MessageList(std::vector<value_type> messages) : buffer_(std::move(messages)) {}  // NOLINT: a list is a vector
  MessageList(std::initializer_list<value_type> messages) : buffer_(messages) {}
  template <std::input_iterator It>
  MessageList(It first, It last) : buffer_(first, last) {}

  iterator begin() { return buffer_.begin() + head(); }
  iterator end() { return buffer_.end(); }
  const_iterator begin() const { return buffer_.begin() + head(); }
  const_iterator end() const { return buffer_.end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return buffer_.rbegin(); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return buffer_.rbegin(); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  size_t size() const { return buffer_.size() - head_; }
  bool empty() const { return size() == 0; }
  value_type* data() { return buffer_.data() + head_; }
  const value_type* data() const { return buffer_.data() + head_; }
  reference operator[](size_t i) { return buffer_[head_ + i]; }
  const_reference operator[](size_t i) const { return buffer_[head_ + i]; }
  reference at(size_t i) { return buffer_.at(head_ + i); }
  const_reference at(size_t i) const { return buffer_.at(head_ + i); }
  reference front() { return buffer_[head_]; }
  const_reference front() const { return buffer_[head_]; }
  reference back() { return buffer_.back(); }
  const_reference back() const { return buffer_.back(); }

  operator std::span<const value_type>() const { return {data(), size()}; }  // NOLINT: read as a span
  operator std::span<value_type>() { return {data(), size()}; }              // NOLINT

  void push_back(value_type m) { buffer_.push_back(std::move(m)); }
  template <class... A>
  reference emplace_back(A&&... args) {
    return buffer_.emplace_back(std::forward<A>(args)...);
  }
  void pop_back() { buffer_.pop_back(); }
  void resize(size_t n) { buffer_.resize(head_ + n); }
  void reserve(size_t n) { buffer_.reserve(head_ + n); }
  size_t capacity() const { return buffer_.capacity() - head_; }
  size_t roomInFront() const { return head_; }
  // At least `front` free places in front of the first message and `back`
  // behind the last, in one move of every message when either is short.
  void reserveAround(size_t front, size_t back) {
    if (head_ >= front && buffer_.capacity() - buffer_.size() >= back) return;
    const size_t room = std::max(front, head_);
    Buffer grown;
    grown.reserve(room + size() + std::max(back, buffer_.capacity() - buffer_.size()));
    grown.resize(room);
    std::move(begin(), end(), std::back_inserter(grown));
    buffer_ = std::move(grown);
    head_ = room;
  }
  void clear() {
    buffer_.clear();
    head_ = 0;
  }

  iterator insert(const_iterator pos, value_type m) {
    if (pos == begin() && head_ > 0) {
      buffer_[--head_] = std::move(m);
      return begin();
    }
    return buffer_.insert(pos, std::move(m));
  }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    if (pos == begin()) {
      const size_t n = static_cast<size_t>(std::distance(first, last));
      makeRoomInFront(n);
      std::move(first, last, buffer_.begin() + (head_ - n));
      head_ -= n;
      return begin();
    }
    return buffer_.insert(pos, first, last);
  }

  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    if (first == begin() && first != last) {
      // The first messages go: their places become room in front.
      const auto n = static_cast<size_t>(last - first);
      for (size_t i = head_; i < head_ + n; ++i) buffer_[i] = value_type{};
      head_ += n;
      return begin();
    }
    return buffer_.erase(first, last);
  }

  MessageList& operator=(std::vector<value_type> messages) {
    buffer_ = std::move(messages);
    head_ = 0;
    return *this;
  }
  MessageList& operator=(std::initializer_list<value_type> messages) { return *this = std::vector<value_type>(messages); }

  friend bool operator==(const MessageList& a, const MessageList& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const MessageList& a, const std::vector<value_type>& b) { return std::ranges::equal(a, b); }

 private:
  difference_type head() const { return static_cast<difference_type>(head_); }

  // At least `n` free places in front of the first message: the buffer grows
  // by a quarter of what it holds (at least `n`), so a run of pages moves
  // each message a bounded number of times.
  void makeRoomInFront(size_t n) {
    if (head_ >= n) return;
    const size_t room = std::max(n, size() / 4);
    Buffer grown(room + size());
    std::move(begin(), end(), grown.begin() + static_cast<difference_type>(room));
    buffer_ = std::move(grown);
    head_ = room;
  }

  Buffer buffer_;  // [0, head_) empty messages: the room in front
  size_t head_ = 0;
};

}  // namespace app::store
