// The two small views of message requests: the header above the list under
// the Requests filter (a "You May Know" / "Spam" switch with an explanation
// under it) and the bar of Block, Delete and Accept that the chat pane shows
// in place of the composer. Both only report choices through callbacks.
// Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>

#include <functional>

#include "app/model/chat.h"

namespace app::sidebar {

inline constexpr std::string_view kRequestsExplanation =
    "Open a request to get more info about who's messaging you. They won't know you've seen it until you accept.";

class RequestsHeaderView : public Gtk::Box {
 public:
  RequestsHeaderView();

  // Told the chosen list on every click of a tab, also of the one already chosen.
  std::function<void(model::RequestList)> onTabChange;
  // Shows `list` as chosen without reporting it.
  void select(model::RequestList list);
  model::RequestList selected() const;
  // A click on a tab (0: You May Know, 1: Spam).
  void tabChanged(int tab);

  Gtk::Box tabs{Gtk::Orientation::HORIZONTAL};
  Gtk::ToggleButton mayKnowTab{"You May Know"}, spamTab{"Spam"};
  Gtk::Label explanation;
};

class RequestActionsView : public Gtk::Box {
 public:
  RequestActionsView();

  std::function<void()> onBlock, onDelete, onAccept;
  Gtk::Button blockButton{"Block"}, deleteButton{"Delete"}, acceptButton{"Accept"};
};

}  // namespace app::sidebar
