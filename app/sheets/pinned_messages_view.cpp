/*
 * Builds the sheet's widgets once, opens the sheet and fills the list when the store answers. The
 * rows are drawn from one vector of messages: a load, an unpin and a failed unpin each change it
 * and then redraw, so a row's number in the list is also its message's index. Loads and unpins run
 * as coroutines in one task scope, and several unpins may wait at the same time. The IDs as loaded
 * are kept apart from the messages, because a failed unpin finds its old place from them.
 */
#include "app/sheets/pinned_messages_view.h"

#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/gestureclick.h>

#include <algorithm>

#include "app/sheets/row_menu.h"
#include "app/store/chat_store.h"
#include "app/text/date_texts.h"
#include "app/widgets/avatar_view.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/style.h"

namespace app::sheets {

using platform::mainloop::Task;

namespace {

constexpr const char* kPinnedStyle = R"(
.orvane-pinned-name { font-size: 13px; font-weight: 600; }
.orvane-pinned-date { font-size: 11px; }
.orvane-pinned-text { font-size: 12px; }
)";

constexpr int kPinnedWidth = 360, kPinnedHeight = 420, kPinnedRowHeight = 60;

// One row: a 32 px avatar, the sender and the time over two lines of text.
Gtk::Widget* PinnedMessageCell(const PinnedMessagesViewController::RowState& s, images::AvatarImages& images) {
  auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
  cell->set_name("PinnedCell");
  // The height is a minimum and -1 leaves the width to the list; a row whose text needs more than
  // 60 px grows.
  cell->set_size_request(-1, kPinnedRowHeight);
  auto* avatar = Gtk::make_managed<widgets::AvatarView>(images);
  avatar->set_size_request(32, 32);
  avatar->set_valign(Gtk::Align::START);
  avatar->set_margin_top(10);
  avatar->set_margin_start(4);
  avatar->set(s.avatarName, s.avatarURL);
  cell->append(*avatar);
  auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 1);
  stack->set_hexpand(true);
  stack->set_valign(Gtk::Align::CENTER);
  stack->set_margin_start(8);
  stack->set_margin_end(8);
  // The name gives way to the time, which keeps its place at the end, 8 px after it.
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* name = Gtk::make_managed<Gtk::Label>(s.name);
  name->add_css_class("orvane-pinned-name");
  name->set_ellipsize(Pango::EllipsizeMode::END);
  name->set_xalign(0);
  name->set_hexpand(true);
  auto* date = Gtk::make_managed<Gtk::Label>(s.time);
  date->add_css_class("orvane-pinned-date");
  date->add_css_class("dim-label");
  date->set_xalign(1);
  top->append(*name);
  top->append(*date);
  auto* text = Gtk::make_managed<Gtk::Label>(s.text);
  text->add_css_class("orvane-pinned-text");
  text->add_css_class("dim-label");
  text->set_xalign(0);
  text->set_wrap(true);
  text->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  // The limit of two lines takes effect because the label both wraps and ellipsizes.
  text->set_lines(2);
  text->set_ellipsize(Pango::EllipsizeMode::END);
  stack->append(*top);
  stack->append(*text);
  cell->append(*stack);
  return cell;
}

}  // namespace

std::string pinnedPreviewText(const model::ChatMessage& m) {
  if (!m.text.empty()) return m.text;
  if (m.attachments.empty()) return "Message";
  using K = model::Attachment::Kind;
  // The first attachment alone decides: a file followed by an image gives "Attachment". The return
  // after the switch covers a value outside the listed kinds.
  switch (m.attachments.front().kind) {
    case K::image:
    case K::sticker: return "Photo";
    case K::gif: return "GIF";
    case K::video: return "Video";
    case K::audio: return "Audio message";
    case K::location: return "Location";
    case K::file:
    case K::link:
    case K::call:
    case K::poll: return "Attachment";
  }
  return "Attachment";
}

PinnedMessagesViewController::PinnedMessagesViewController(Options options) : options_(std::move(options)) {
  build();
}

PinnedMessagesViewController::~PinnedMessagesViewController() {
  // The tasks go first, so that no load or unpin resumes in a view that is being taken apart. The
  // popover is detached by hand while its parent still exists.
  tasks_.CancelAll();
  menu_.unparent();
  sheet_.close();
}

void PinnedMessagesViewController::build() {
  platform::ui::AddStyleSheetOnce(kPinnedStyle);
  content_.set_size_request(kPinnedWidth, kPinnedHeight);
  header_.title().set_text(kPinnedTitle);
  content_.append(header_);

  list_.set_selection_mode(Gtk::SelectionMode::NONE);
  list_.set_activate_on_single_click(true);  // a click reveals
  list_.add_css_class("boxed-list");
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    if (row) revealClicked(row->get_index());
  });
  // Without horizontal scrolling a row has to fit the sheet's width, which is why names are cut
  // short and texts wrap.
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_child(list_);
  empty_.set_text(kNoPinnedMessages);
  empty_.add_css_class("dim-label");
  empty_.set_halign(Gtk::Align::CENTER);
  empty_.set_valign(Gtk::Align::CENTER);
  // Hidden until a load has finished, so that the sheet doesn't claim to be empty while the
  // request is still running.
  empty_.set_visible(false);
  body_.set_child(scroll_);
  body_.add_overlay(empty_);
  body_.set_vexpand(true);
  body_.set_margin_top(12);
  body_.set_margin_bottom(8);
  content_.append(body_);

  // Both entries pass a row number to the same handlers a caller may use, so the range checks
  // there cover the menu too.
  attachRowMenu(list_, menu_, content_, "pinned",
                {{"Reveal in the Chat", "reveal", [this](int row) { revealClicked(row); }},
                 {"Unpin", "unpin", [this](int row) { unpinClicked(row); }}});
}

// The sheet opens before its rows are known; the load fills it on a later turn.
void PinnedMessagesViewController::present(GtkWindow* parent) {
  sheet_.present(parent, content_, kPinnedWidth, kPinnedHeight);
  tasks_.Spawn(load());
}

void PinnedMessagesViewController::closeSheet() { sheet_.close(); }

Task<> PinnedMessagesViewController::load() {
  auto pinned = options_.store->pinnedMessages(options_.threadID);  // empty when the request fails
  messages_ = co_await pinned;
  // This order is written here and nowhere else. An unpin leaves it alone, so an ID that has left
  // messages_ still has its place in it.
  loadedOrder_.clear();
  for (const auto& m : messages_) loadedOrder_.push_back(m.id);
  loaded_ = true;
  showRows();
  empty_.set_visible(messages_.empty());
}

// Draws all rows anew instead of patching one, which keeps the list, rows_ and messages_ in step.
// The handlers depend on that when they use a row number as an index into messages_.
void PinnedMessagesViewController::showRows() {
  auto& store = *options_.store;
  rows_.clear();
  while (auto* row = list_.get_row_at_index(0)) list_.remove(*row);
  for (const auto& m : messages_) {
    RowState s;
    if (m.isFromMe) {
      s.name = "You";
    } else {
      s.name = store.senderName(m.senderID, options_.threadID);
      if (s.name.empty()) s.name = "Unknown";
    }
    s.time = text::messageTimeText(m.timestamp);
    s.text = pinnedPreviewText(m);
    // Set after the fallbacks, so the avatar gets "You" or "Unknown" just as the label does.
    s.avatarName = s.name;
    // Looked up for the user's own messages as well. A sender who is not a participant leaves the
    // address unset.
    if (auto p = store.participant(m.senderID, options_.threadID)) s.avatarURL = p->avatarURL;
    list_.append(*PinnedMessageCell(s, *options_.images));
    rows_.push_back(std::move(s));
  }
}

void PinnedMessagesViewController::revealClicked(int row) {
  if (row < 0 || row >= int(messages_.size())) return;
  // A copy, so that the ID doesn't depend on messages_ while the sheet closes and the callback
  // runs.
  const std::string id = messages_[size_t(row)].id;
  closeSheet();
  if (onReveal) onReveal(id);
}

void PinnedMessagesViewController::unpinClicked(int row) {
  if (row < 0 || row >= int(messages_.size())) return;
  // Copied before the erase, since the task needs the whole message for the request and for
  // putting the row back.
  model::ChatMessage message = messages_[size_t(row)];
  messages_.erase(messages_.begin() + row);
  showRows();  // the empty label stays hidden: the sheet closes once the last unpin is done
  tasks_.Spawn(unpin(std::move(message)));
}

// The message is taken by value because it has to live in the coroutine across the wait, after its
// entry in messages_ has gone.
Task<> PinnedMessagesViewController::unpin(model::ChatMessage message) {
  auto request = options_.store->setPinnedResult(message, false);
  auto done = co_await request;
  if (done) {
    // This task counts as the one still running. With two messages unpinned in quick succession,
    // the first reply sees two tasks and leaves the sheet open, as the other may still fail and
    // bring its row back; the second reply closes it.
    if (messages_.empty() && tasks_.Running() == 1) closeSheet();
    co_return;
  }
  // Still pinned: the row comes back at its place, after the rows loaded before it.
  auto loadedIndex = [&](const std::string& id) {
    return std::ranges::find(loadedOrder_, id) - loadedOrder_.begin();
  };
  // Taken before the message is moved from. With m1, m2, m3 loaded, m1 already gone and m2
  // failing, this is 1; m3 has 2, so m2 goes in before m3. When no later message is left, the
  // search gives the end and the row is appended.
  const auto mine = loadedIndex(message.id);
  auto at = std::ranges::find_if(messages_, [&](const auto& m) { return loadedIndex(m.id) > mine; });
  messages_.insert(at, std::move(message));
  showRows();
  widgets::Alert a;
  a.heading = kUnpinFailedHeading;
  a.body = widgets::FailureDetail(done.error());
  a.buttons = {{"ok", "OK"}};
  a.defaultResponse = a.closeResponse = "ok";
  alert(a);
}

void PinnedMessagesViewController::alert(const widgets::Alert& a) {
  if (options_.showAlert) {
    options_.showAlert(a);
    return;
  }
  // If the sheet has no window, the alert is shown without a parent. Its handler is empty because
  // "OK" asks for nothing further.
  GtkWindow* over = sheet_.window();
  alert_ = widgets::ShowAlert(over ? Glib::wrap(over) : nullptr, a, [](std::string_view, Gtk::Window*) {});
}

// Returns a copy, so a caller's rows outlast the next redraw.
std::vector<PinnedMessagesViewController::RowState> PinnedMessagesViewController::rowStates() const {
  return rows_;
}

}  // namespace app::sheets
