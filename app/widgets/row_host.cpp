/*
 * Switches a reused row between kinds by hiding children instead of removing them, so each kind's
 * widget survives while another shows.
 */
#include "app/widgets/row_host.h"

namespace app::widgets {

RowHost::RowHost() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0) {}

Gtk::Widget& RowHost::show(int kind, const std::function<Gtk::Widget*()>& make) {
  auto it = children_.find(kind);
  if (it == children_.end()) {
    // `make` must return a widget, not null: it is used at once.
    Gtk::Widget* made = make();
    made->set_hexpand(true);
    append(*made);
    it = children_.emplace(kind, made).first;
  }
  for (auto& [k, w] : children_) w->set_visible(k == kind);
  shown_ = kind;
  return *it->second;
}

Gtk::Widget* RowHost::child(int kind) const {
  auto it = children_.find(kind);
  return it == children_.end() ? nullptr : it->second;
}

}  // namespace app::widgets
