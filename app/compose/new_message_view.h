// NewMessageViewController: the "Open Chat" sheet. A search field over the
// chats the store already holds and the list of matches (one-to-one chats as
// their other person, groups with their members); picking a row closes the
// sheet and then hands the pick to `onPick`. The search runs on every change
// of the text, when the main loop is next free, replacing a pending one.
// The owner calls chatsChanged() on the store's chat-list changes (the names
// are folded then, not at each keystroke). Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/searchentry.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/open_chat_rules.h"
#include "app/compose/sheet_window.h"
#include "app/widgets/sheet_header.h"
#include "platform/mainloop/env.h"

namespace app::images {
class AvatarImages;
}

namespace app::compose {

inline constexpr const char* kOpenChatTitle = "Open Chat";
inline constexpr const char* kOpenChatPlaceholder = "Search chats";
inline constexpr const char* kOpenChatNote = "Your existing chats. Use New Chat (Ctrl+N) to message someone new.";

class NewMessageViewController {
 public:
  struct Options {
    const model::OrderedChats* chats = nullptr;  // required: the store's chats
    std::function<std::optional<std::string>()> accountID;
    images::AvatarImages* images = nullptr;  // required: the rows' pictures
  };
  // `env`: the idle turn the search waits for.
  NewMessageViewController(platform::mainloop::Env& env, Options options);
  ~NewMessageViewController();
  NewMessageViewController(const NewMessageViewController&) = delete;
  NewMessageViewController& operator=(const NewMessageViewController&) = delete;

  std::function<void(const OpenChatEntry&)> onPick;

  // Shows the sheet (360 × 440) modal over `parent` and lists every chat.
  void present(Gtk::Window& parent);
  // Closes the sheet (when shown).
  void cancel();
  void chatsChanged();

  void search(const std::string& query);
  void showResults(std::vector<OpenChatEntry> entries);
  // Up and Down (no wrap-around), Return, Escape; whether the key was taken.
  bool handleKey(unsigned keyval);
  void pickSelected();

  const std::vector<OpenChatEntry>& results() const { return results_; }
  std::optional<int> selectedRow() const;
  Gtk::Widget& content() { return content_; }
  Gtk::SearchEntry& searchField() { return searchField_; }
  Gtk::ListBox& list() { return list_; }
  bool isSearchPending() const { return searchIdle_ != 0; }
  bool isShown() const { return sheet_.isShown(); }

 private:
  void build();
  void select(int row, bool scroll);

  platform::mainloop::Env& env_;
  Options options_;
  OpenChatIndex index_;
  Gtk::Box content_{Gtk::Orientation::VERTICAL};
  widgets::SheetHeader header_{[this] { cancel(); }};
  Gtk::Label note_;
  Gtk::SearchEntry searchField_;
  Gtk::ScrolledWindow scroll_;
  Gtk::ListBox list_;
  std::vector<OpenChatEntry> results_;
  platform::mainloop::Env::Id searchIdle_ = 0;
  SheetWindow sheet_;  // its window, also when closed from outside
};

}  // namespace app::compose
