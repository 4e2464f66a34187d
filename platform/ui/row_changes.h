// Updating a list from one ordered list of row identifiers to another with
// the fewest visible changes: removals from the last row up, then, position
// by position, moves of rows that stay and insertions of new ones. The plan
// is plain data; ApplyRowChanges carries it out on a GListStore (the model of
// a Gtk::ListView), where a move is the item taken out and put back.
//
// GTK's list views do not animate row changes; the plan keeps rows that stay
// (their widgets and selection) instead of reloading the whole list.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::ui {

struct RowOp {
  enum class Kind { Remove, Insert, Move };
  Kind kind;
  size_t from = 0;  // Remove, Move: index before the step
  size_t to = 0;    // Insert, Move: index after the step
  std::string id;
  bool operator==(const RowOp&) const = default;
};

// Identifiers are unique within each list. Applying the steps in order to
// `from` gives `to`.
std::vector<RowOp> PlanRowChanges(const std::vector<std::string>& from, const std::vector<std::string>& to);

// The same plan when it takes at most `maxSteps` steps; none when it would
// take more (reloading the whole list is then cheaper than the steps, each of
// which costs up to the length of the list). Planning stops at the first step
// too many.
std::optional<std::vector<RowOp>> PlanRowChangesWithin(const std::vector<std::string>& from,
                                                       const std::vector<std::string>& to, size_t maxSteps);

// Carries out `steps` on `store`; `make` gives a new item (full reference) for an inserted id.
void ApplyRowSteps(GListStore* store, const std::vector<RowOp>& steps,
                   const std::function<gpointer(const std::string&)>& make);

// Applies the plan from `from` to `to` on `store`, whose items stand for
// `from` in order; `make` gives a new item (full reference) for an inserted id.
void ApplyRowChanges(GListStore* store, const std::vector<std::string>& from, const std::vector<std::string>& to,
                     const std::function<gpointer(const std::string&)>& make);

// A list model (a GListModel for a Gtk::ListView) over rows its owner keeps:
// the owner gives the identity of the row at a place, changes its rows, and
// then tells the model the span of places that changed, once; the model sends
// one items-changed signal for it, however many rows moved, came or went in
// it. The item of an identity stays the same object while the identity is
// listed, so the view keeps the widgets of the rows it finds again in the
// span (a row that moved within it keeps its cell, filled as it was). A change
// costs the model nothing a row: an item is looked up (and made the first
// time) when the view asks for the row, and kept in the owner's slot of the
// row when it has one, which moves with the row.
//
// A list view asks for every row of a span that took out a row it holds
// (its widgets: the rows on screen, the one at the top of the view, the
// focus), at a few hundred nanoseconds a row. A long span that reaches past
// the rows the view holds and past where they went is therefore sent as two
// signals: first the part past both (it takes none of them out; the rows
// before it are the rows of before, which the model keeps for the first
// rows), then the short part before, in which the view finds them again.
class RowModel {
 public:
  static constexpr size_t kOneSignalSpan = 256;
  static constexpr size_t kKeptRows = 4096;
  static constexpr size_t kMaxFirstPart = 8192;

  // `idAt` gives the identity of the owner's row at a place below the size
  // last told; `make` a new item (full reference) of `itemType` for one;
  // `slotAt`, when given, the row's slot for its item (none when it has
  // none), empty until the model fills it; the owner empties it when the
  // row goes or is made anew.
  RowModel(GType itemType, std::function<std::string_view(size_t)> idAt,
           std::function<gpointer(std::string_view)> make, std::function<void**(size_t)> slotAt = {});
  // The view tells the place below which it holds all the rows it holds,
  // and the owner the place of an identity now (none when it is no row). A
  // span of at most kOneSignalSpan rows is always one signal, and so is one
  // where the held rows reach past the first kKeptRows or went further than
  // kMaxFirstPart.
  void splitLongSpans(std::function<size_t()> heldRows, std::function<std::optional<size_t>(std::string_view)> placeOf) {
    heldRows_ = std::move(heldRows);
    placeOf_ = std::move(placeOf);
  }
  ~RowModel();
  RowModel(const RowModel&) = delete;
  RowModel& operator=(const RowModel&) = delete;

  GListModel* model() const;
  size_t size() const { return size_; }
  // The owner's rows at [first, first + removed) before its change are its
  // rows at [first, first + added) now; the rows before and after are the
  // same rows as before, in the same order.
  void changed(size_t first, size_t removed, size_t added);
  // Every row replaced: the rows that stay keep their items.
  void reset(size_t count) { changed(0, size_, count); }
  // The number of items kept (one for each identity the view asked for).
  size_t keptItems() const { return items_.size(); }

  // The item of the row at `place` (below size()), without a reference of its own.
  gpointer itemAt(size_t place);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  // Lets the items of identities no longer listed go.
  void dropUnlisted();

  GType itemType_;
  std::function<std::string_view(size_t)> idAt_;
  std::function<gpointer(std::string_view)> make_;
  std::function<void**(size_t)> slotAt_;
  std::function<size_t()> heldRows_;
  std::function<std::optional<size_t>(std::string_view)> placeOf_;
  // With a view that tells its held rows: the first rows as the view last
  // saw them, and while the first of two signals is sent the place before
  // which the rows are those (the rest the owner's, shifted).
  std::vector<std::pair<std::string, gpointer>> firstRows_;
  struct Split {
    size_t before;
    ptrdiff_t shift;
  };
  std::optional<Split> split_;
  GObject* model_;
  size_t size_ = 0;
  std::unordered_map<std::string, gpointer, Hash, Eq> items_;
};

}  // namespace platform::ui
