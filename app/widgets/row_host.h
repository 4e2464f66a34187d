// RowHost: the widget of one row of a list whose rows come in several kinds
// (a chat's cell, a banner, a loading row). It holds one child per kind, made
// the first time the row shows that kind, and shows one of them at a time, so
// a row that the list reuses keeps the children it made. Main thread.
#pragma once

#include <gtkmm/box.h>

#include <functional>
#include <map>
#include <optional>

namespace app::widgets {

class RowHost : public Gtk::Box {
 public:
  RowHost();

  // The child of `kind`, made by `make` (and put in the row) the first time;
  // from now on the one shown.
  Gtk::Widget& show(int kind, const std::function<Gtk::Widget*()>& make);

  // The child of `kind`, when it was made.
  Gtk::Widget* child(int kind) const;
  // The kind shown; none before the first show.
  std::optional<int> shownKind() const { return shown_; }

 private:
  std::map<int, Gtk::Widget*> children_;  // owned by the box
  std::optional<int> shown_;
};

}  // namespace app::widgets
