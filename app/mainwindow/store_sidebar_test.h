// A stand-in for the conversation list in the main window's sidebar, for
// tests of the windows without the sidebar package: it lists the store's
// chats by name and reports a selection of any chat the store knows.
#pragma once

#include <gtkmm/box.h>

#include <optional>
#include <string>
#include <vector>

#include "app/mainwindow/main_window.h"
#include "app/store/chat_store.h"

namespace app::mainwindow {

class StoreSidebar : public Sidebar {
 public:
  explicit StoreSidebar(store::ChatStore& store) : store_(store) {}

  Gtk::Widget& widget() override { return box_; }
  void selectConversation(const std::string& threadID) override {
    if (!store_.conversation(threadID)) return;
    selected_ = threadID;
    if (onSelect) onSelect(selected_);
  }
  std::optional<std::string> selectedID() const override { return selected_; }
  ConversationFilter filter() const override { return filter_; }
  void setFilter(ConversationFilter filter) override { filter_ = filter; }
  std::vector<std::string> listedNames() const override {
    std::vector<std::string> names;
    for (const auto& c : store_.conversations) names.push_back(store_.conversation(c.id).value_or(c).name);
    return names;
  }
  void selectRow(size_t index) override {
    if (index < store_.conversations.size()) selectConversation(store_.conversations[index].id);
  }

 private:
  store::ChatStore& store_;
  Gtk::Box box_;
  std::optional<std::string> selected_;
  ConversationFilter filter_ = ConversationFilter::all;
};

}  // namespace app::mainwindow
