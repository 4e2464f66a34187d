// NewChatViewController: the sheet in which the person picks people for a new
// chat (or people to add to a group). They type part of a name into a token
// field; after a pause of 250 ms the service's people search runs (one search
// at a time, each answered query once per sheet), the matches are offered in
// a MentionPicker below the field, and a pick becomes a token. The action
// button closes the sheet and then hands the chosen user IDs to `onCreate`.
// A search that fails is not remembered, so the next keystroke searches again.
// Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/text.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/compose/mention_picker.h"
#include "app/compose/new_chat_rules.h"
#include "app/compose/sheet_window.h"
#include "app/widgets/sheet_header.h"
#include "platform/mainloop/task.h"
#include "platform/mainloop/env.h"

namespace app::images {
class AvatarImages;
}
namespace app::store {
class ChatStore;
}

namespace app::compose {

inline constexpr const char* kNewChatTitle = "New Chat";
inline constexpr const char* kNewChatAction = "Chat";
inline constexpr const char* kNewChatNote = "Add one person for a direct chat, or several for a group.";
inline constexpr const char* kNewChatPlaceholder = "To: name";
inline constexpr std::chrono::milliseconds kNewChatSearchDelay{250};

// The field of tokens: a wrapping row of rounded person tokens followed by
// the text being typed. Tokens come only from picks, never from typed text.
class TokenField : public Gtk::FlowBox {
 public:
  TokenField();
  void setTokens(const std::vector<model::Participant>& people);
  std::vector<std::string> tokenNames() const;
  Gtk::Text& text() { return text_; }

 private:
  std::vector<Gtk::FlowBoxChild*> tokens_;
  Gtk::Text text_;
};

// The chat for the people picked: the direct chat with one person, a new
// group with several.
platform::mainloop::Task<platform::Result<model::Conversation>> openNewChat(store::ChatStore& store,
                                                                           std::vector<std::string> userIDs);

class NewChatViewController {
 public:
  struct Options {
    store::ChatStore* store = nullptr;             // required: the people search
    images::AvatarImages* images = nullptr;        // required: the picker's pictures
    std::string titleText = kNewChatTitle;
    std::string actionTitle = kNewChatAction;
    std::string noteText = kNewChatNote;
    std::set<std::string> excludedIDs;  // never offered and never handed on
    // The error bell (nothing chosen); gtk_widget_error_bell when null.
    std::function<void()> beep;
  };
  // `env`: the search's delay.
  NewChatViewController(platform::mainloop::Env& env, Options options);
  ~NewChatViewController();
  NewChatViewController(const NewChatViewController&) = delete;
  NewChatViewController& operator=(const NewChatViewController&) = delete;

  // Called with the chosen user IDs after the sheet has closed.
  std::function<void(const std::vector<std::string>&)> onCreate;

  // Shows the sheet (380 wide) modal over `parent`, the field focused.
  void present(GtkWindow* parent);
  void present(Gtk::Window& parent) { present(parent.gobj()); }
  // The close button and Escape: hides the list and closes the sheet.
  void cancel();
  // The action button and Return: closes and hands on the chosen IDs, or rings the bell.
  void createChat();
  void addPerson(const model::Participant& person);
  // Whether a key typed into the field was taken by the suggestion list.
  bool handleKey(unsigned keyval);

  std::string typedText() const;
  std::vector<std::string> selectedUserIDs() const;
  const std::string& currentQuery() const { return currentQuery_; }
  bool isShown() const { return sheet_.isShown(); }
  bool isSearchPending() const { return searchTimer_.has_value() || (searchTask_ && !searchTask_->Done()); }
  MentionPicker& picker() { return picker_; }
  TokenField& field() { return field_; }
  Gtk::Button& actionButton() { return action_; }
  Gtk::Widget& content() { return content_; }

 private:
  void build();
  void textChanged();
  void showSuggestions();
  void startSearch(const std::string& query);
  void cancelSearch();
  platform::mainloop::Task<> search(std::string query);

  Options options_;
  platform::mainloop::Env& env_;
  NewChatPeople people_;
  std::string currentQuery_;
  bool adjusting_ = false;  // while the controller itself changes the typed text
  Gtk::Box content_{Gtk::Orientation::VERTICAL};
  widgets::SheetHeader header_{[this] { cancel(); }};
  Gtk::Label note_;
  TokenField field_;
  Gtk::Button action_;
  MentionPicker picker_{*options_.images};
  SheetWindow sheet_;
  std::optional<platform::mainloop::Env::Id> searchTimer_;
  std::optional<platform::mainloop::Task<>> searchTask_;  // the search waiting for the service
};

}  // namespace app::compose
