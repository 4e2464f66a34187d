/*
 * Builds the sheet's widgets once, then fills the list from the store at construction and again
 * after each conversations change. A reload sorts the participants into members_, makes one cell
 * per member in that order and puts the add row after them, so a member's row number indexes both
 * members_ and cells_. Double clicks and the menu go through messageClicked and profileClicked,
 * which skip the account's row; the row buttons call messageMember and profileOfMember directly.
 * Message closes the sheet before its task asks the store for the chat, and adding sends the
 * picker's chosen IDs in a task of its own.
 */
#include "app/sheets/members_view.h"

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/button.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/overlay.h>

#include "app/chat/sender_menu.h"
#include "app/sheets/members_rules.h"
#include "app/sheets/row_menu.h"
#include "app/store/chat_store.h"
#include "app/widgets/avatar_view.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/style.h"

namespace app::sheets {

using platform::mainloop::Task;

namespace {

// The circle's 15px radius is half its 30px size, which makes it round. AddMemberCell sets and
// clears the `pressed` class that darkens the row and its circle.
constexpr const char* kMembersStyle = R"(
.orvane-member-name { font-size: 13pt; }
.orvane-member-detail { font-size: 11pt; }
.orvane-add-member { border-radius: 8px; }
.orvane-add-member.pressed { background: alpha(currentColor, 0.1); }
.orvane-add-member-circle { border-radius: 15px; background: alpha(currentColor, 0.08); }
.orvane-add-member.pressed .orvane-add-member-circle { background: alpha(currentColor, 0.2); }
)";

constexpr int kMembersWidth = 340, kMembersHeight = 400, kMemberRowHeight = 44;

// The button shows an icon and no text, so the title is given both as the tooltip and as the
// accessible label. The button is managed: the container it is appended to owns it.
Gtk::Button* IconButton(const char* icon, const char* title) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_icon_name(icon);
  b->set_has_frame(false);
  b->set_tooltip_text(title);
  b->add_css_class("dim-label");
  b->set_valign(Gtk::Align::CENTER);
  gtk_accessible_update_property(GTK_ACCESSIBLE(b->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
  return b;
}

}  // namespace

// A member's row: avatar, name over "You" (the account's row only), and the
// two buttons shown while the pointer is over the row.
class MemberCellView : public Gtk::Box {
 public:
  // The caller sets onMessage and onProfile after construction and then calls updateButtons();
  // until that call both buttons have their default visibility, which is shown.
  MemberCellView(const model::Participant& member, bool isMe, images::AvatarImages& images)
      : Gtk::Box(Gtk::Orientation::HORIZONTAL), avatar_(images) {
    set_name("MemberCell");
    set_size_request(-1, kMemberRowHeight);
    avatar_.set_size_request(30, 30);
    avatar_.set_valign(Gtk::Align::CENTER);
    avatar_.set_margin_start(4);
    avatar_.set(member.name, member.avatarURL);
    append(avatar_);
    name_.set_text(member.name);
    name_.set_xalign(0);
    name_.set_ellipsize(Pango::EllipsizeMode::END);
    name_.add_css_class("orvane-member-name");
    detail_.set_text(kMembersYou);
    detail_.set_xalign(0);
    detail_.add_css_class("orvane-member-detail");
    detail_.add_css_class("dim-label");
    // The label holds "You" in every cell and its visibility tells the account's row apart;
    // state() relies on this to report the detail.
    detail_.set_visible(isMe);
    texts_.append(name_);
    texts_.append(detail_);
    texts_.set_valign(Gtk::Align::CENTER);
    texts_.set_hexpand(true);
    texts_.set_margin_start(8);
    texts_.set_margin_end(8);
    append(texts_);
    message_ = IconButton("mail-message-new-symbolic", "Message");
    profile_ = IconButton("dialog-information-symbolic", "View Profile");
    buttons_.set_spacing(10);
    buttons_.set_margin_end(8);
    buttons_.append(*message_);
    buttons_.append(*profile_);
    append(buttons_);
    // The callback is looked up at the click, not when connecting, so it can be assigned later.
    message_->signal_clicked().connect([this] {
      if (onMessage) onMessage();
    });
    profile_->signal_clicked().connect([this] {
      if (onProfile) onProfile();
    });
  }

  void setHovered(bool hovered) {
    hovered_ = hovered;
    updateButtons();
  }
  // Message needs both the pointer and a callback. A cell with no onMessage, as reload() leaves
  // the account's, shows View Profile alone when hovered.
  void updateButtons() {
    message_->set_visible(hovered_ && onMessage);
    profile_->set_visible(hovered_);
  }
  MembersViewController::RowState state() const {
    return {name_.get_text(), detail_.get_visible() ? std::optional<std::string>(detail_.get_text()) : std::nullopt,
            message_->get_visible(), profile_->get_visible()};
  }

  std::function<void()> onMessage, onProfile;

 private:
  widgets::AvatarView avatar_;
  Gtk::Box texts_{Gtk::Orientation::VERTICAL};
  Gtk::Label name_, detail_;
  Gtk::Box buttons_{Gtk::Orientation::HORIZONTAL};
  Gtk::Button *message_ = nullptr, *profile_ = nullptr;
  bool hovered_ = false;
};

namespace {

// The last row: a circle with a plus and "Add member", lit while pressed.
Gtk::Widget* AddMemberCell(std::function<void()> onClick) {
  auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
  cell->set_name("AddMemberCell");
  cell->add_css_class("orvane-add-member");
  cell->set_size_request(-1, kMemberRowHeight);
  // The circle is the avatars' size and place; it never takes the row's width.
  auto* circle = Gtk::make_managed<Gtk::Box>();
  circle->add_css_class("orvane-add-member-circle");
  circle->set_size_request(30, 30);
  circle->set_hexpand(false);
  circle->set_halign(Gtk::Align::START);
  circle->set_valign(Gtk::Align::CENTER);
  circle->set_margin_start(4);
  auto* plus = Gtk::make_managed<Gtk::Image>();
  plus->set_from_icon_name("list-add-symbolic");
  plus->set_pixel_size(15);
  plus->set_halign(Gtk::Align::CENTER);
  plus->set_valign(Gtk::Align::CENTER);
  // As large as the circle, so the 15px icon sits centred inside it.
  plus->set_size_request(30, 30);
  gtk_accessible_update_property(GTK_ACCESSIBLE(plus->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, kAddMemberText, -1);
  circle->append(*plus);
  cell->append(*circle);
  // The label in the name column.
  auto* label = Gtk::make_managed<Gtk::Label>(kAddMemberText);
  label->set_xalign(0);
  label->set_hexpand(true);
  label->set_margin_start(8);
  label->set_margin_end(8);
  label->add_css_class("orvane-member-name");
  cell->append(*label);
  // The handlers may hold the bare `cell` pointer because the cell owns the gesture and so
  // outlives it.
  auto press = Gtk::GestureClick::create();
  press->set_button(GDK_BUTTON_PRIMARY);
  press->signal_pressed().connect([cell](int, double, double) { cell->add_css_class("pressed"); });
  // A press that passes the gesture's time or distance limit stops instead of counting as a click;
  // clearing the class here keeps the row from staying lit.
  press->signal_stopped().connect([cell] { cell->remove_css_class("pressed"); });
  press->signal_released().connect([cell, onClick](int, double, double) {
    cell->remove_css_class("pressed");
    if (onClick) onClick();
  });
  cell->add_controller(press);
  return cell;
}

}  // namespace

// build() comes first because reload() fills the header and list it sets up. The subscription then
// repeats reload() for conversations changes and ignores the other kinds.
MembersViewController::MembersViewController(platform::mainloop::Env& env, Options options)
    : env_(env), options_(std::move(options)) {
  build();
  reload();
  changes_ = options_.store->changes.Subscribe([this](const store::ChatStore::Change& c) {
    if (c.kind == store::ChatStore::Change::Kind::conversations) reload();
  });
}

// The subscription and the tasks hold `this`, so they end before anything is taken down. The
// picker goes before the sheet it was presented over, and the popover menu is unparented while its
// parent widget still exists, as GTK requires.
MembersViewController::~MembersViewController() {
  changes_.Cancel();
  tasks_.CancelAll();
  picker_.reset();
  menu_.unparent();
  sheet_.close();
}

void MembersViewController::build() {
  platform::ui::AddStyleSheetOnce(kMembersStyle);
  content_.set_size_request(kMembersWidth, kMembersHeight);
  const auto chat = options_.store->conversation(options_.threadID);
  // A chat the store does not know gets the plain "Members" title.
  header_.title().set_text(chat ? chat->name : kMembersTitle);
  header_.subtitle().set_visible(true);
  content_.append(header_);

  list_.set_selection_mode(Gtk::SelectionMode::NONE);
  list_.set_activate_on_single_click(false);  // a double click messages
  list_.add_css_class("boxed-list");
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    // Activating the add row also lands here; its index equals members_.size(), which memberAt()
    // turns into null, so nothing happens.
    if (row) messageClicked(row->get_index());
  });
  // With no horizontal scrolling the rows must fit the sheet's width, and long names are cut with
  // an ellipsis instead.
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_vexpand(true);
  scroll_.set_margin_top(12);
  scroll_.set_margin_bottom(8);
  scroll_.set_child(list_);
  content_.append(scroll_);

  attachRowMenu(list_, menu_, content_, "members",
                {{"Message", "message", [this](int row) { messageClicked(row); }},
                 {"View Profile", "profile", [this](int row) { profileClicked(row); }}});
}

void MembersViewController::present(GtkWindow* parent) {
  sheet_.present(parent, content_, kMembersWidth, kMembersHeight);
}

// The picker lies over this sheet, so it is cancelled first. The controller and its tasks live on
// after the sheet closes, which lets messageMember() start its request afterwards.
void MembersViewController::closeSheet() {
  if (picker_) picker_->cancel();
  sheet_.close();
}

bool MembersViewController::isMe(const model::Participant& p) const {
  const auto& account = options_.store->account;
  return account && p.id == account->id;
}

// Rebuilds all the rows rather than patching them. An unknown chat counts as one without
// participants: the count reads "0 people" and the add row is the one row left.
void MembersViewController::reload() {
  const auto chat = options_.store->conversation(options_.threadID);
  const auto& account = options_.store->account;
  members_ = memberOrder(chat ? chat->participants : std::vector<model::Participant>{},
                         account ? std::optional<std::string>(account->id) : std::nullopt);
  header_.subtitle().set_text(memberCountText(members_.size()));
  while (auto* row = list_.get_row_at_index(0)) list_.remove(*row);
  // Removing the rows released the managed cells, so the old pointers must be dropped before
  // anything reads cells_.
  cells_.clear();
  for (size_t i = 0; i < members_.size(); ++i) {
    const auto& m = members_[i];
    auto* cell = Gtk::make_managed<MemberCellView>(m, isMe(m), *options_.images);
    // Captured by value in the handlers below. The number stays right because members_ and the
    // rows are replaced together.
    const int row = int(i);
    // Leaving onMessage empty is what keeps the Message button off the account's row.
    if (!isMe(m)) cell->onMessage = [this, row] { messageMember(row); };
    cell->onProfile = [this, row] { profileOfMember(row); };
    // A new cell is not hovered, so this hides both buttons until the pointer enters.
    cell->updateButtons();
    auto motion = Gtk::EventControllerMotion::create();
    // Entering goes through hoverRow(), which also clears the other cells, so two rows do not show
    // buttons together. Leaving needs to clear just its own cell.
    motion->signal_enter().connect([this, row](double, double) { hoverRow(row); });
    motion->signal_leave().connect([cell] { cell->setHovered(false); });
    cell->add_controller(motion);
    list_.append(*cell);
    cells_.push_back(cell);
  }
  // The add row is not put in cells_, so rowStates() leaves it out while rowCount() includes it.
  list_.append(*AddMemberCell([this] { addMembers(); }));
}

// An empty `row`, or the add row's index, matches no cell and so clears them all.
void MembersViewController::hoverRow(std::optional<int> row) {
  for (size_t i = 0; i < cells_.size(); ++i) cells_[i]->setHovered(row && int(i) == *row);
}

// The pointer reaches into members_ and holds until the next reload() replaces that vector.
const model::Participant* MembersViewController::memberAt(int row) const {
  if (row < 0 || row >= int(members_.size())) return nullptr;  // none, or the add row
  return &members_[size_t(row)];
}

void MembersViewController::messageClicked(int row) {
  const auto* m = memberAt(row);
  if (!m || isMe(*m)) return;
  messageMember(row);
}

void MembersViewController::profileClicked(int row) {
  const auto* m = memberAt(row);
  if (!m || isMe(*m)) return;  // the menu skips the account's row, as Message does
  profileOfMember(row);
}

// Does not check for the account; messageClicked() does that, and the account's cell has no
// callback that leads here. The ID is copied out so the rest no longer depends on members_.
void MembersViewController::messageMember(int row) {
  const auto* m = memberAt(row);
  if (!m) return;
  const std::string userID = m->id;
  closeSheet();
  tasks_.Spawn(openDirectChat(userID));
}

// Takes the ID by value so that the coroutine's frame owns it across the wait. Destroying the
// controller cancels the task, so `options_` is not used after that.
Task<> MembersViewController::openDirectChat(std::string userID) {
  auto open = options_.store->openThread(std::move(userID));
  auto chat = co_await open;
  // A failure shows nothing: the sheet has already gone.
  if (chat && options_.openChat) options_.openChat(chat->id);
}

// The account's own row is allowed here, unlike in profileClicked(). Nothing opens when no address
// can be made from the ID.
void MembersViewController::profileOfMember(int row) {
  const auto* m = memberAt(row);
  if (!m) return;
  const auto url = chat::profileURL(options_.webSiteOrigin, m->id);
  if (!url) return;
  if (options_.openURL) {
    options_.openURL(*url);
  } else {
    // The sheet's window, when there is one, is passed along as the parent.
    widgets::OpenInDefaultApplication(sheet_.window() ? Glib::wrap(sheet_.window()) : nullptr, *url, "this link");
  }
}

void MembersViewController::addMembers() {
  compose::NewChatViewController::Options o;
  o.store = options_.store;
  o.images = options_.images;
  o.titleText = kAddMembersTitle;
  o.actionTitle = kAddMembersAction;
  o.noteText = kAddMembersNote;
  // Current members, the account among them when it is in the chat, are kept out of the picker's
  // offers.
  for (const auto& m : members_) o.excludedIDs.insert(m.id);
  picker_ = std::make_unique<compose::NewChatViewController>(env_, std::move(o));
  picker_->onCreate = [this](const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    struct Add {
      // A static function with value parameters keeps the thread ID and the picks in the
      // coroutine's frame. They must outlast onCreate, whose `ids` is just a reference.
      static Task<> Go(store::ChatStore& store, std::string threadID, std::vector<std::string> ids) {
        auto add = store.addParticipantsResult(std::move(threadID), std::move(ids));
        auto done = co_await add;
        // The new rows come with the chat's next change; a failure changes nothing here.
        platform::IgnoreError(done, "adding members shows no alert");
      }
    };
    tasks_.Spawn(Add::Go(*options_.store, options_.threadID, ids));
  };
  // Before the sheet has a window the picker is still created, but not shown.
  if (sheet_.window()) picker_->present(sheet_.window());
}

// Asks for rows by index until one is missing, so three members give 4 with the add row.
size_t MembersViewController::rowCount() const {
  size_t n = 0;
  while (const_cast<Gtk::ListBox&>(list_).get_row_at_index(int(n))) ++n;
  return n;
}

std::vector<MembersViewController::RowState> MembersViewController::rowStates() const {
  std::vector<RowState> out;
  for (auto* c : cells_) out.push_back(c->state());
  return out;
}

}  // namespace app::sheets
