/*
 * Builds the two message-request widgets and turns their clicks into callbacks. A click on a
 * header tab goes through tabChanged(), which sets the buttons with select() and then hands
 * selected() to onTabChange. The chosen list is kept only as the active state of the toggle
 * buttons. The action bar keeps no state and forwards each button to its own callback.
 */
#include "app/sidebar/requests_views.h"

namespace app::sidebar {

RequestsHeaderView::RequestsHeaderView() : Gtk::Box(Gtk::Orientation::VERTICAL, 10) {
  tabs.add_css_class("linked");
  tabs.set_homogeneous(true);  // the two tabs share the width equally
  mayKnowTab.set_hexpand(true);
  spamTab.set_hexpand(true);
  // Grouping makes the toggles exclusive, so activating one releases the other.
  spamTab.set_group(mayKnowTab);
  mayKnowTab.set_active(true);
  tabs.append(mayKnowTab);
  tabs.append(spamTab);
  // Wired to clicked and not toggled, so select() changes the tab without reaching onTabChange.
  mayKnowTab.signal_clicked().connect([this] { tabChanged(0); });
  spamTab.signal_clicked().connect([this] { tabChanged(1); });

  explanation.set_text(std::string(kRequestsExplanation));
  explanation.set_wrap(true);
  explanation.set_xalign(0);
  explanation.set_width_chars(1);  // wraps instead of widening the sidebar
  explanation.add_css_class("caption");
  explanation.add_css_class("dim-label");

  append(tabs);
  append(explanation);
  set_margin_start(12);
  set_margin_end(12);
  set_margin_bottom(10);
}

void RequestsHeaderView::select(model::RequestList list) {
  (list == model::RequestList::spam ? spamTab : mayKnowTab).set_active(true);
}

model::RequestList RequestsHeaderView::selected() const {
  return spamTab.get_active() ? model::RequestList::spam : model::RequestList::mayKnow;
}

void RequestsHeaderView::tabChanged(int tab) {
  select(tab == 1 ? model::RequestList::spam : model::RequestList::mayKnow);
  if (onTabChange) onTabChange(selected());
}

RequestActionsView::RequestActionsView() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 10) {
  set_homogeneous(true);
  for (auto* b : {&blockButton, &deleteButton, &acceptButton}) {
    b->add_css_class("pill");
    b->set_hexpand(true);
    append(*b);
  }
  blockButton.add_css_class("destructive-action");
  deleteButton.add_css_class("destructive-action");
  acceptButton.add_css_class("suggested-action");
  blockButton.signal_clicked().connect([this] {
    // The callback is looked up at click time, so it may be set after construction; while unset, a
    // click does nothing.
    if (onBlock) onBlock();
  });
  deleteButton.signal_clicked().connect([this] {
    if (onDelete) onDelete();
  });
  acceptButton.signal_clicked().connect([this] {
    if (onAccept) onAccept();
  });
  set_margin_top(8);
  set_margin_bottom(12);
  set_margin_start(14);
  set_margin_end(14);
}

}  // namespace app::sidebar
