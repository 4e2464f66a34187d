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

// Replaces every item of `store` with the items of `ids` in one splice. An
// item whose id (`idOf`, a string the item keeps) is still listed stays the
// same object; `make` gives a new item (full reference) for the other ids.
// A list of 100,000 rows is reloaded without making 100,000 new items.
void ReloadRowItems(GListStore* store, const std::vector<std::string>& ids,
                    const std::function<gpointer(const std::string&)>& make,
                    const std::function<const char*(gpointer)>& idOf);

// Applies the plan from `from` to `to` on `store`, whose items stand for
// `from` in order; `make` gives a new item (full reference) for an inserted id.
void ApplyRowChanges(GListStore* store, const std::vector<std::string>& from, const std::vector<std::string>& to,
                     const std::function<gpointer(const std::string&)>& make);

}  // namespace platform::ui
