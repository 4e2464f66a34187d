/*
 * Runs the new chat sheet: a field of person tokens with a text entry, a suggestion picker and an
 * action button. Each edit goes through textChanged, which shows a cached answer at once or starts
 * a delayed search whose answer is shown only if its query is still current. Picking a person
 * leads to addPerson, which adds a token and clears the text. The action button passes the
 * selected IDs to onCreate, and openNewChat turns such IDs into a conversation. The flag
 * adjusting_ keeps the controller's own edits from being taken for typing.
 */
#include "app/compose/new_chat_view.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/overlay.h>

#include "app/store/chat_store.h"
#include "platform/ui/style.h"

namespace app::compose {

using platform::mainloop::Task;

namespace {

constexpr const char* kNewChatStyle = R"(
.orvane-new-chat-note { font-size: 11pt; }
.orvane-token-field { border-radius: 6px; padding: 1px 4px; background: alpha(currentColor, 0.06); }
.orvane-token-field > flowboxchild { padding: 1px; min-height: 0; }
.orvane-person-token { border-radius: 999px; padding: 0 8px; background: alpha(@accent_bg_color, 0.25); }
)";

constexpr int kSheetWidth = 380, kSheetHeight = 160;

}  // namespace

// ---------------------------------------------------------------- token field

TokenField::TokenField() {
  add_css_class("orvane-token-field");
  set_selection_mode(Gtk::SelectionMode::NONE);
  set_homogeneous(false);
  set_min_children_per_line(1);
  set_max_children_per_line(100);
  set_row_spacing(2);
  set_column_spacing(4);
  set_activate_on_single_click(false);
  text_.set_placeholder_text(kNewChatPlaceholder);
  text_.set_hexpand(true);
  text_.set_size_request(120, 24);
  text_.set_activates_default(true);  // Return reaches the action button
  append(text_);
  // The flow box wraps the entry in a child widget of its own. That wrapper must not take focus,
  // or moving through the field would stop there before reaching the text.
  if (auto* holder = text_.get_parent()) holder->set_focusable(false);
}

// Rebuilds all tokens from the list instead of working out what changed. The entry itself is never
// removed, so its text stays as it is.
void TokenField::setTokens(const std::vector<model::Participant>& people) {
  for (auto* t : tokens_) remove(*t);
  tokens_.clear();
  // "To:" stands in an empty field only: beside a token it would read as typed text.
  text_.set_placeholder_text(people.empty() ? kNewChatPlaceholder : "");
  int index = 0;
  for (const auto& p : people) {
    auto* label = Gtk::make_managed<Gtk::Label>(p.name);
    label->add_css_class("orvane-person-token");
    label->set_ellipsize(Pango::EllipsizeMode::END);
    auto* child = Gtk::make_managed<Gtk::FlowBoxChild>();
    child->set_focusable(false);
    child->set_child(*label);
    // Counting up from 0 puts the tokens in order ahead of the entry, which thus stays last.
    insert(*child, index++);
    tokens_.push_back(child);
  }
}

std::vector<std::string> TokenField::tokenNames() const {
  std::vector<std::string> out;
  for (auto* t : tokens_) {
    if (auto* label = dynamic_cast<const Gtk::Label*>(t->get_child())) out.push_back(label->get_text());
  }
  return out;
}

// ---------------------------------------------------------------- the sheet

Task<platform::Result<model::Conversation>> openNewChat(store::ChatStore& store, std::vector<std::string> userIDs) {
  // One ID opens the thread with that person; any other number goes to createGroup. The store is
  // held by reference across the await, so it must outlive the task, while the IDs are the
  // coroutine's own copy.
  if (userIDs.size() == 1) {
    auto open = store.openThread(userIDs[0]);
    co_return co_await open;
  }
  auto create = store.createGroup(std::move(userIDs));
  co_return co_await create;
}

// people_ reads the member options_, since the parameter has been moved from by then. This needs
// options_ to be declared before people_ in the class.
NewChatViewController::NewChatViewController(platform::mainloop::Env& env, Options options)
    : options_(std::move(options)), env_(env), people_(options_.excludedIDs) {
  build();
}

NewChatViewController::~NewChatViewController() {
  // The timer's callback and the search task both use this object, so they are stopped before
  // anything else is taken down.
  cancelSearch();
  picker_.onPick = nullptr;
  sheet_.close();
}

void NewChatViewController::build() {
  platform::ui::AddStyleSheetOnce(kNewChatStyle);
  content_.set_size_request(kSheetWidth, -1);
  header_.title().set_text(options_.titleText);
  content_.append(header_);

  field_.set_margin_top(8);
  field_.set_margin_start(16);
  field_.set_margin_end(16);
  field_.text().signal_changed().connect([this] { textChanged(); });
  auto keys = Gtk::EventControllerKey::create();
  // In the capture phase the controller sees a key before the entry does, so handleKey can take
  // Return, Tab and the arrows for the picker.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect([this](guint keyval, guint, Gdk::ModifierType) { return handleKey(keyval); },
                                     false);
  field_.text().add_controller(keys);
  content_.append(field_);

  note_.set_text(options_.noteText);
  note_.set_wrap(true);
  note_.set_xalign(0);
  note_.add_css_class("orvane-new-chat-note");
  note_.add_css_class("dim-label");
  note_.set_margin_top(8);
  note_.set_margin_start(16);
  note_.set_margin_end(16);
  content_.append(note_);

  action_.set_label(options_.actionTitle);
  action_.set_size_request(80, -1);
  action_.set_halign(Gtk::Align::END);
  action_.set_margin_top(14);
  action_.set_margin_end(16);
  action_.set_margin_bottom(14);
  action_.signal_clicked().connect([this] { createChat(); });
  content_.append(action_);

  picker_.onPick = [this](const MentionCandidate& c) {
    // The pointer leads into people_, which addPerson goes on to change, so a copy is handed over.
    // An ID that people_ does not know is ignored.
    if (const auto* p = people_.person(c.id)) addPerson(model::Participant(*p));
  };
}

void NewChatViewController::present(GtkWindow* parent) {
  sheet_.present(parent, content_, kSheetWidth, kSheetHeight);
  // Return in the entry activates the window's default widget, so this line is what ties that key
  // to the action button.
  gtk_window_set_default_widget(sheet_.window(), GTK_WIDGET(action_.gobj()));
  field_.text().grab_focus();
}

void NewChatViewController::cancel() {
  picker_.hide();
  sheet_.close();
}

std::string NewChatViewController::typedText() const {
  return newChatTypedText(const_cast<TokenField&>(field_).text().get_text().raw());
}

std::vector<std::string> NewChatViewController::selectedUserIDs() const {
  return people_.selectedUserIDs(typedText());
}

void NewChatViewController::textChanged() {
  if (adjusting_) return;  // the controller's own edits are not typing
  Gtk::Text& text = field_.text();
  const std::string whole = text.get_text();
  // A comma typed at the end accepts the selected suggestion. With no picker on show it is only
  // taken out again.
  if (!whole.empty() && whole.back() == ',') {
    if (picker_.isVisible()) {
      picker_.pickSelected();  // the person's token replaces the typed text, comma and all
    } else {
      // The length is in characters, as delete_text expects, not in bytes. "Ann Lee," has 8, so
      // the range from 7 to 8 holds just the comma.
      const int length = int(text.get_text_length());
      adjusting_ = true;
      text.delete_text(length - 1, length);
      adjusting_ = false;
    }
    return;
  }
  // Set before the calls below, since showSuggestions looks up the answer by currentQuery_.
  currentQuery_ = newChatQuery(typedText());
  if (isNewChatSearchable(currentQuery_)) {
    showSuggestions();
    startSearch(currentQuery_);
  } else {
    // A search under way is not stopped here. Its answer is still cached, but not shown, because
    // its query no longer equals currentQuery_.
    picker_.hide();
  }
}

void NewChatViewController::showSuggestions() {
  // Asked of GTK itself: get_root() would wrap the C window the sheet may sit
  // in (an AdwWindow) in a Gtk::Window of its own that is never freed.
  if (!gtk_widget_get_root(GTK_WIDGET(content_.gobj()))) return;
  auto offered = people_.offered(currentQuery_);
  if (!offered) return;  // not answered yet: whatever shows stays
  if (offered->empty()) {
    picker_.hide();
    return;
  }
  picker_.show(*offered, field_, {0, 0, double(field_.get_width()), double(field_.get_height())}, true);
}

void NewChatViewController::cancelSearch() {
  // The member is emptied as the timer is cancelled, so a second call finds nothing to cancel.
  if (searchTimer_) env_.cancel(*std::exchange(searchTimer_, std::nullopt));
  searchTask_.reset();
}

void NewChatViewController::startSearch(const std::string& query) {
  if (people_.isAnswered(query)) return;  // a search already running goes on
  // Each new unanswered query starts the delay afresh. If "an" becomes "ann" before the time is
  // up, only "ann" is searched.
  cancelSearch();
  searchTimer_ = env_.after(kNewChatSearchDelay, [this, query] {
    // The timer has fired, so its handle is dropped; a later cancelSearch then deals with the task
    // alone.
    searchTimer_.reset();
    searchTask_.emplace(search(query));
  });
}

Task<> NewChatViewController::search(std::string query) {
  // This task is a member: a newer search or the controller going cancels it.
  auto request = options_.store->searchPeopleResult(query);
  auto found = co_await request;
  if (!found) co_return;  // a failure is no answer: the query is searched again when typed again
  people_.answered(query, *found);
  // The text may have gone back to a query answered earlier, which leaves this search running. Its
  // answer is then kept for later without replacing the suggestions on show.
  if (query == currentQuery_) showSuggestions();
}

void NewChatViewController::addPerson(const model::Participant& person) {
  // The person already has a token, so the list closes and the typed text stays.
  if (!people_.addToken(person)) {
    picker_.hide();
    return;
  }
  field_.setTokens(people_.tokens());
  picker_.hide();
  // Searched queries have at least two characters, so none equals the empty one, and a late answer
  // cannot reopen the picker after a pick.
  currentQuery_.clear();
  Gtk::Text& text = field_.text();
  adjusting_ = true;
  text.set_text("");
  adjusting_ = false;
  text.grab_focus();
  text.set_position(-1);
}

// Returning true keeps the key from going further: with the picker open, Return picks a person
// instead of pressing the action button, and Escape closes only the picker. Keys not listed go on
// to the entry as typing.
bool NewChatViewController::handleKey(unsigned keyval) {
  if (!picker_.isVisible()) return false;  // Return reaches the action button, Escape the close button
  switch (keyval) {
    case GDK_KEY_Up:
      picker_.moveSelection(-1);
      return true;
    case GDK_KEY_Down:
      picker_.moveSelection(1);
      return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_Tab:
      picker_.pickSelected();
      return true;
    case GDK_KEY_Escape:
      picker_.hide();
      return true;
    default:
      return false;
  }
}

void NewChatViewController::createChat() {
  const auto ids = selectedUserIDs();
  // With no one selected the sheet stays open and only a sound is made, through options_.beep if
  // it is set.
  if (ids.empty()) {
    if (options_.beep) {
      options_.beep();
    } else {
      gtk_widget_error_bell(GTK_WIDGET(content_.gobj()));
    }
    return;
  }
  // ids is a local copy, so closing the sheet does not affect it. onCreate comes last, and no
  // member is used after it.
  picker_.hide();
  sheet_.close();
  if (onCreate) onCreate(ids);
}

}  // namespace app::compose
