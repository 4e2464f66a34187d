// The conversation list's rows: thread IDs in the order of the store's lists
// (newest activity first; equally recent chats by ID). A full rebuild fills
// them in one pass, as plain places of 16 bytes; a row is found by its ID
// through an index (until it is made, by a scan) and its place by a binary
// search, O(log n). The index is made in parts (indexSome) after a rebuild,
// or all at once when a row is changed before it is done. Adding or
// taking out one row moves the places after it, moving one the places
// between its old and new place (a memmove, tens of microseconds at 100,000
// rows); the changes of many rows at once are merged into the order in one
// pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace app::sidebar {

class RowOrder {
 public:
  RowOrder() = default;
  RowOrder(const RowOrder&) = delete;
  RowOrder& operator=(const RowOrder&) = delete;
  RowOrder(RowOrder&&) = default;
  RowOrder& operator=(RowOrder&&) = default;

  // Up to this many changes are carried out one by one, more by one merge.
  static constexpr size_t kStepwiseChanges = 8;

  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear();
  // Adds a row after all others: a rebuild adds the rows in order.
  void append(const std::string& id, int64_t lastActivity);
  // Puts the row of `id` in the place of `lastActivity` (adding it, or
  // moving it there); its index.
  size_t insert(const std::string& id, int64_t lastActivity);
  // Takes the row of `id` out; the index it had, none when it is no row.
  std::optional<size_t> erase(std::string_view id);
  std::optional<size_t> indexOf(std::string_view id) const;
  // One row's change: the row of `id` put in the place of `lastActivity`
  // (added, or moved there), or taken out when that is none.
  struct Change {
    std::string id;
    std::optional<int64_t> lastActivity;
  };
  // The places that changed: the rows before `first` and after the span are
  // the rows they were, in the same order; the span held `removed` rows and
  // holds `added`.
  struct Span {
    size_t first = 0, removed = 0, added = 0;
    bool empty() const { return removed == 0 && added == 0; }
  };
  // Carries out `changes` (one for each ID at most); the span of the places
  // that changed.
  Span apply(const std::vector<Change>& changes);
  // The lastActivity the row of `id` was placed by; none when it is no row.
  std::optional<int64_t> activityOf(std::string_view id) const;
  // The ID of the row at `index` (below size()).
  const std::string& at(size_t index) const { return order_[index].name->id; }
  // The row's slot for the table's item of it: it moves with the row, and a
  // row made anew (a rebuild, a row put in or moved) starts with an empty one.
  void** slot(size_t index) { return &order_[index].name->item; }
  // Every row's ID in order.
  std::vector<std::string> ids() const;

  // Adds up to `count` more rows to the index; true when every row is in
  // it. The index of 100,000 rows takes about 20 ms to make.
  bool indexSome(size_t count);
  bool indexed() const { return indexed_; }
  // The rows in the index so far.
  size_t indexedRows() const { return indexedUpTo_; }

 private:
  // A row's ID and the table's item of it (see slot).
  struct Name {
    std::string id;
    void* item = nullptr;
  };
  struct Key {
    int64_t lastActivity;
    Name* name;  // in names_
  };
  struct Newer {
    bool operator()(const Key& a, const Key& b) const {
      return a.lastActivity != b.lastActivity ? a.lastActivity > b.lastActivity : a.name->id < b.name->id;
    }
  };
  const Key* find(std::string_view id) const;
  // Puts the row of `id` in the place of `lastActivity`, shifting only the
  // places between; its places before and after, none when it is no row.
  std::optional<std::pair<size_t, size_t>> move(std::string_view id, int64_t lastActivity);
  size_t placeOf(const Key& key) const;
  void makeIndex() const;
  // Adds the rows before `end` to the index.
  void indexUpTo(size_t end) const;
  // Makes the names again when names of rows taken out outnumber the rows.
  void compactNames();
  // The places a change touched, in the order before or after it.
  struct Touched;
  // The changes merged into the order in one pass; the span of the places
  // that changed.
  Span merge(const std::vector<Change>& changes);

  // The IDs of the rows, and of rows taken out since the names were last
  // made again; a deque, so that adding one moves none.
  std::deque<Name> names_;
  std::vector<Key> order_;  // sorted by Newer
  // Rows by ID, made in parts or on first use after a rebuild: the rows
  // before indexedUpTo_ are in it (the order changes only once it is whole).
  mutable std::unordered_map<std::string_view, Key> index_;
  mutable bool indexed_ = false;
  mutable size_t indexedUpTo_ = 0;
};

}  // namespace app::sidebar
