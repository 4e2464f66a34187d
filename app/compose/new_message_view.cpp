/*
 * Fills and drives a sheet that finds one of the chats already held and hands the pick on. An edit
 * of the search field goes through search(), which waits for an idle turn, asks index_ for the
 * matches and gives them to showResults(), which rebuilds the list. results_ and the list's rows
 * share one order, so a row's index is also the index of its entry; selection, key moves and
 * picking rely on that. chatsChanged() has to run before a search can find new chats, as searches
 * read the index and not the chats themselves.
 */
#include "app/compose/new_message_view.h"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/overlay.h>

#include "app/widgets/avatar_view.h"
#include "platform/ui/style.h"

namespace app::compose {

namespace {

constexpr const char* kOpenChatStyle = R"(
.orvane-open-chat-note { font-size: 11pt; }
.orvane-contact-name { font-size: 13pt; }
.orvane-contact-detail { font-size: 11pt; }
)";

// Cuts spaces and tabs from both ends and keeps those inside: "  ann " has its first letter at 2
// and its last at 4, so 3 characters from 2 give "ann". Blank text gives "", the same query that
// present() uses to list everything.
std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// One row: a 28 px avatar (a person's, or the group's without the account
// holder), the name over the detail (hidden when empty).
class ContactCellView : public Gtk::Box {
 public:
  // Both avatar widgets are built for each row, but just the one that fits the entry's kind is
  // appended. When `me` is empty, no member is left out of a group's detail.
  ContactCellView(const OpenChatEntry& entry, const std::optional<std::string>& me, images::AvatarImages& images)
      : Gtk::Box(Gtk::Orientation::HORIZONTAL), avatar_(images), groupAvatar_(images) {
    set_name("ContactCell");
    set_size_request(-1, 40);
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&avatar_, &groupAvatar_}) {
      w->set_size_request(28, 28);
      w->set_valign(Gtk::Align::CENTER);
      w->set_margin_start(4);
    }
    std::string detail;
    if (entry.kind == OpenChatEntry::Kind::group) {
      name_.set_text(entry.group.name);
      for (const auto& p : entry.group.participants) {
        if (me && p.id == *me) continue;
        if (!detail.empty()) detail += ", ";
        detail += p.name;
      }
      groupAvatar_.configure(entry.group, me);
      append(groupAvatar_);
    } else {
      name_.set_text(entry.person.name);
      detail = entry.person.detail.value_or("");
      avatar_.set(entry.person.name, entry.person.avatarURL);
      append(avatar_);
    }
    detail_.set_text(detail);
    detail_.set_visible(!detail.empty());
    name_.add_css_class("orvane-contact-name");
    detail_.add_css_class("orvane-contact-detail");
    detail_.add_css_class("dim-label");
    for (Gtk::Label* l : {&name_, &detail_}) {
      l->set_xalign(0);
      l->set_ellipsize(Pango::EllipsizeMode::END);
      labels_.append(*l);
    }
    labels_.set_valign(Gtk::Align::CENTER);
    labels_.set_hexpand(true);
    labels_.set_margin_start(8);
    labels_.set_margin_end(4);
    append(labels_);
  }

 private:
  widgets::AvatarView avatar_;
  widgets::ConversationAvatarView groupAvatar_;
  Gtk::Box labels_{Gtk::Orientation::VERTICAL};
  Gtk::Label name_, detail_;
};

}  // namespace

NewMessageViewController::NewMessageViewController(platform::mainloop::Env& env, Options options)
    : env_(env), options_(std::move(options)) {
  build();
  // Builds the index now, so that the first present() has entries to list.
  chatsChanged();
}

// The pending idle callback holds `this`, so it must be cancelled before the members go. cancel()
// alone would not do: it closes the sheet and leaves a waiting search in place.
NewMessageViewController::~NewMessageViewController() {
  env_.cancel(searchIdle_);
  cancel();
}

void NewMessageViewController::build() {
  platform::ui::AddStyleSheetOnce(kOpenChatStyle);
  content_.set_size_request(360, 440);
  header_.title().set_text(kOpenChatTitle);
  content_.append(header_);

  g_object_set(searchField_.gobj(), "placeholder-text", kOpenChatPlaceholder, nullptr);
  searchField_.set_margin_top(8);
  searchField_.set_margin_start(16);
  searchField_.set_margin_end(16);
  searchField_.set_search_delay(0);
  // "changed" fires at each edit, unlike "search-changed", which waits for the search delay. The
  // only wait is the idle turn in search().
  searchField_.signal_changed().connect([this] { search(Trimmed(searchField_.get_text())); });
  auto keys = Gtk::EventControllerKey::create();
  // In the capture phase the keys arrive here before the entry's own text widget can use them, for
  // example Up and Down for its cursor. Keys for which handleKey() returns false go on to the
  // entry.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect([this](guint keyval, guint, Gdk::ModifierType) { return handleKey(keyval); },
                                     false);
  searchField_.add_controller(keys);
  content_.append(searchField_);

  list_.set_selection_mode(Gtk::SelectionMode::SINGLE);
  list_.set_activate_on_single_click(false);  // a double click picks
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    // pickSelected() reads the list's selection, so the activated row is selected first.
    if (row) select(row->get_index(), false);
    pickSelected();
  });
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_vexpand(true);
  scroll_.set_margin_top(8);
  scroll_.set_child(list_);
  content_.append(scroll_);

  note_.set_text(kOpenChatNote);
  note_.set_wrap(true);
  note_.set_xalign(0);
  note_.add_css_class("orvane-open-chat-note");
  note_.add_css_class("dim-label");
  note_.set_margin_top(8);
  note_.set_margin_start(16);
  note_.set_margin_end(16);
  note_.set_margin_bottom(14);
  content_.append(note_);
}

void NewMessageViewController::present(Gtk::Window& parent) {
  sheet_.present(parent, content_, 360, 440);
  searchField_.grab_focus();
  search("");
}

void NewMessageViewController::cancel() { sheet_.close(); }

// Refreshes the index alone; rows already on screen stay as they are until the next search.
// Without an accountID function the index gets no account ID.
void NewMessageViewController::chatsChanged() {
  if (options_.chats) index_.refresh(*options_.chats, options_.accountID ? options_.accountID() : std::nullopt);
}

void NewMessageViewController::search(const std::string& query) {
  env_.cancel(searchIdle_);
  // The query is captured by value because the caller's string may be gone when the idle turn
  // comes.
  searchIdle_ = env_.idle(G_PRIORITY_DEFAULT_IDLE, [this, query] {
    // Cleared first, as this turn has now run: isSearchPending() turns false and a later search()
    // does not cancel a spent ID.
    searchIdle_ = 0;
    showResults(index_.entries(query));
  });
}

// The selected entry's ID must be read before results_ is replaced, since the row index refers to
// the old entries. With Ann, Anna and Bo listed and Anna selected, a search for "ann" keeps Anna
// at row 1; a search for "bo" drops her and row 0 is selected.
void NewMessageViewController::showResults(std::vector<OpenChatEntry> entries) {
  std::optional<std::string> remembered;
  if (auto row = selectedRow(); row && *row < int(results_.size())) remembered = results_[size_t(*row)].id();
  results_ = std::move(entries);
  while (auto* row = list_.get_row_at_index(0)) list_.remove(*row);
  const auto me = options_.accountID ? options_.accountID() : std::nullopt;
  // The list wraps each cell in a row of its own and owns it, so removing the rows above also
  // frees their cells.
  for (const auto& e : results_) list_.append(*Gtk::make_managed<ContactCellView>(e, me, *options_.images));
  if (auto row = openChatRowToSelect(results_, remembered)) select(*row, false);
}

std::optional<int> NewMessageViewController::selectedRow() const {
  auto* row = const_cast<Gtk::ListBox&>(list_).get_selected_row();
  return row ? std::optional<int>(row->get_index()) : std::nullopt;
}

// A row index outside the list is ignored. Scrolling moves just far enough to show the whole row
// and takes each row as 40 high, the height ContactCellView requests, so the two must change
// together. With a page of 200 at offset 0, row 5 spans 200 to 240 and the offset becomes 40;
// going back to row 0 sets it to 0. A page size of 0 means there is no layout yet, so no downward
// scroll is worked out.
void NewMessageViewController::select(int row, bool scroll) {
  auto* r = list_.get_row_at_index(row);
  if (!r) return;
  list_.select_row(*r);
  if (scroll) {
    auto adj = scroll_.get_vadjustment();
    const double top = row * 40.0;
    if (top < adj->get_value()) adj->set_value(top);
    else if (top + 40 > adj->get_value() + adj->get_page_size() && adj->get_page_size() > 0)
      adj->set_value(top + 40 - adj->get_page_size());
  }
}

bool NewMessageViewController::handleKey(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_Down:
      if (!results_.empty()) {
        select(openChatRowAfterMove(selectedRow(), keyval == GDK_KEY_Down ? 1 : -1, int(results_.size())), true);
      }
      // Taken even when the list is empty, so the arrows do not reach the text field.
      return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      pickSelected();
      return true;
    case GDK_KEY_Escape:
      cancel();
      return true;
    default:
      return false;
  }
}

void NewMessageViewController::pickSelected() {
  auto row = selectedRow();
  if (!row || *row >= int(results_.size())) return;
  // A copy, so the entry handed to onPick stays valid even if the handler causes results_ to be
  // replaced.
  const OpenChatEntry picked = results_[size_t(*row)];
  cancel();  // the sheet closes first
  if (onPick) onPick(picked);
}

}  // namespace app::compose
