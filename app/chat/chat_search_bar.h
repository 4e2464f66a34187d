// ChatSearchBar: the bar for searching within one chat: a search field
// ("Search in Chat"), a status text and a "Done" button in one row. It
// reports every change of the text at once (the field's own search-changed
// signal waits 150 ms) and the wish to close (Escape in the field, Done);
// it does not search itself. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/searchentry.h>

#include <functional>
#include <string>

namespace app::chat {

class ChatSearchBar : public Gtk::Box {
 public:
  static constexpr const char* kPlaceholder = "Search in Chat";
  static constexpr int kFieldMinWidth = 160;

  ChatSearchBar();

  // The field's whole text after every edit.
  std::function<void(const std::string&)> onChange;
  // Escape in the field, or Done.
  std::function<void()> onClose;

  Gtk::SearchEntry& searchField() { return field_; }
  Gtk::Label& statusLabel() { return status_; }
  Gtk::Button& doneButton() { return done_; }

  // Done's action.
  void close();
  // Empties the field and the status without reporting a change.
  void clear();

 private:
  Gtk::SearchEntry field_;
  Gtk::Label status_;
  Gtk::Button done_{"Done"};
  bool clearing_ = false;
};

}  // namespace app::chat
