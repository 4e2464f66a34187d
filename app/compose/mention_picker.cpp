/*
 * Shows mention candidates in a popover parented to the text field's widget, and reports a choice
 * through onPick. show() rebuilds the rows, attaches to the owner, works out a frame in window
 * coordinates and converts it back to the owner's for GTK to point at. Mouse clicks and forwarded
 * keys both end in clicked(), which indexes candidates_, so rows and candidates_ must keep the
 * same order.
 */
#include "app/compose/mention_picker.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/avatar_view.h"
#include "platform/ui/style.h"

namespace app::compose {

namespace {

constexpr const char* kMentionPickerStyle = R"(
popover.orvane-mention-picker > contents { padding: 0; border-radius: 10px; }
.orvane-mention-picker list { background: transparent; }
.orvane-mention-picker row { min-height: 30px; padding: 0; }
.orvane-mention-name { font-size: 13pt; }
)";

// One row: the avatar 22 × 22 10 px from the leading edge, the name 8 px
// after it, ending at least 10 px before the trailing edge.
class MentionCellView : public Gtk::Box {
 public:
  MentionCellView(const MentionCandidate& c, images::AvatarImages& images)
      : Gtk::Box(Gtk::Orientation::HORIZONTAL), avatar_(images) {
    set_name("MentionCell");
    set_size_request(-1, int(kPickerRowHeight));
    avatar_.set_size_request(22, 22);
    avatar_.set_valign(Gtk::Align::CENTER);
    avatar_.set_margin_start(10);
    avatar_.set(c.name, c.avatarURL);
    name_.set_text(c.name);
    name_.add_css_class("orvane-mention-name");
    name_.set_ellipsize(Pango::EllipsizeMode::END);
    name_.set_xalign(0);
    name_.set_hexpand(true);
    name_.set_valign(Gtk::Align::CENTER);
    name_.set_margin_start(8);
    name_.set_margin_end(10);
    append(avatar_);
    append(name_);
  }

 private:
  widgets::AvatarView avatar_;
  Gtk::Label name_;
};

}  // namespace

// With 3 rows, an anchor at (100, 200) 20 high and a window 800 wide, the height is 100 and x is
// 88; y is 226 below or 94 above.
PickerRect mentionPickerFrame(size_t count, const PickerRect& anchor, double windowWidth, bool below) {
  const double height = kPickerRowHeight * double(std::min(count, kPickerMaxRows)) + 10;
  double x = anchor.x - 12;
  x = std::max(x, 8.0);
  // Applied last, so it can undo the left limit: a window 200 wide gives x = 200 - 268 = -68.
  x = std::min(x, windowWidth - (kPickerWidth + 8));
  const double y = below ? anchor.y + anchor.height + 6 : anchor.y - height - 6;
  return {x, y, kPickerWidth, height};
}

// The remainder of a negative number is negative in C++, hence the added count and second
// remainder: from row 0 of 5, delta -1 gives -1, then 4.
int wrappedRow(std::optional<int> current, int delta, int count) {
  if (count <= 0) return -1;
  const int from = current.value_or(0);
  return ((from + delta) % count + count) % count;
}

MentionPicker::MentionPicker(images::AvatarImages& images) : images_(images) {
  platform::ui::AddStyleSheetOnce(kMentionPickerStyle);
  popover_.add_css_class("orvane-mention-picker");
  popover_.set_autohide(false);
  popover_.set_has_arrow(false);
  popover_.set_can_focus(false);
  popover_.set_focusable(false);
  list_.set_selection_mode(Gtk::SelectionMode::SINGLE);
  list_.set_activate_on_single_click(true);
  list_.set_can_focus(false);
  list_.set_focusable(false);
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) { clicked(row ? row->get_index() : -1); });
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_can_focus(false);
  scroll_.set_child(list_);
  scroll_.set_margin_top(5);
  scroll_.set_margin_bottom(5);
  popover_.set_child(scroll_);
}

// The popover must be unparented before it is destroyed, and the window's signal handler holds a
// raw pointer to this object.
MentionPicker::~MentionPicker() { detach(); }

void MentionPicker::show(const std::vector<MentionCandidate>& candidates, Gtk::Widget& owner,
                         const PickerRect& anchor, bool below) {
  std::optional<MentionCandidate> remembered;
  // Copied before candidates_ is replaced, because the row index means nothing in the new list.
  if (auto row = selectedRow(); row && *row < int(candidates_.size())) remembered = candidates_[size_t(*row)];
  candidates_ = candidates;
  while (auto* child = list_.get_row_at_index(0)) list_.remove(*child);
  for (const auto& c : candidates_) {
    auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
    row->set_focusable(false);
    row->set_child(*Gtk::make_managed<MentionCellView>(c, images_));
    list_.append(*row);
  }
  int selected = 0;
  if (remembered) {
    // Compares every field, so a person whose name or avatar URL changed is not found and the
    // selection falls back to row 0.
    auto it = std::find(candidates_.begin(), candidates_.end(), *remembered);
    if (it != candidates_.end()) selected = int(it - candidates_.begin());
  }
  select(selected);

  // Placed by the window's width, in the window's coordinates.
  attach(owner);
  double wx = 0, wy = 0;
  auto* window = GTK_WIDGET(gtk_widget_get_root(owner.gobj()));
  if (window) gtk_widget_translate_coordinates(owner.gobj(), window, anchor.x, anchor.y, &wx, &wy);
  const double windowWidth = window ? gtk_widget_get_width(window) : owner.get_width();
  frame_ = mentionPickerFrame(candidates_.size(), {wx, wy, anchor.width, anchor.height}, windowWidth, below);
  // The 10 taken off are the scroller's 5 px top and bottom margins, which the frame's height
  // includes.
  scroll_.set_size_request(int(kPickerWidth), int(frame_.height - 10));
  // Point at a frame-wide rectangle at the anchor, back in the owner's coordinates.
  const double ownerX = frame_.x - (wx - anchor.x);
  // Carries the clamped x over to the owner: with anchor.x 50, wx 300 and frame x 288, ownerX is
  // 288 - 250 = 38. The height is at least 1 so that the rectangle is never empty.
  const Gdk::Rectangle pointing(int(std::lround(ownerX)), int(std::lround(anchor.y)), int(kPickerWidth),
                                std::max(1, int(std::lround(anchor.height))));
  popover_.set_pointing_to(pointing);
  popover_.set_position(below ? Gtk::PositionType::BOTTOM : Gtk::PositionType::TOP);
  // Repeats the 6 px gap of mentionPickerFrame, since GTK places the popover itself.
  popover_.set_offset(0, below ? 6 : -6);
  // Under an unmapped owner, the rows, selection and frame are still updated, but nothing pops up.
  if (owner.get_mapped()) popover_.popup();
}

void MentionPicker::attach(Gtk::Widget& owner) {
  if (owner_ == &owner) return;
  detach();
  owner_ = &owner;
  popover_.set_parent(owner);
  GtkRoot* root = gtk_widget_get_root(owner.gobj());
  if (root && GTK_IS_WINDOW(root)) {
    window_ = GTK_WINDOW(root);
    // GObject sets window_ to null when the window goes away first, so detach() then skips the
    // disconnect.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    auto onActive = +[](GtkWindow* w, GParamSpec*, gpointer self) {
      if (!gtk_window_is_active(w)) static_cast<MentionPicker*>(self)->hide();
    };
    activeWatch_ = g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
  }
}

void MentionPicker::detach() {
  // Also run by attach() before it changes owner, so at most one window is watched at a time.
  if (window_) {
    g_signal_handler_disconnect(window_, activeWatch_);
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = nullptr;
  }
  activeWatch_ = 0;
  if (!owner_) return;
  popover_.popdown();
  popover_.unparent();
  owner_ = nullptr;
}

void MentionPicker::hide() {
  if (popover_.get_visible()) popover_.popdown();
}

bool MentionPicker::isVisible() const { return popover_.get_visible(); }

std::optional<int> MentionPicker::selectedRow() const {
  auto* row = const_cast<Gtk::ListBox&>(list_).get_selected_row();
  return row ? std::optional<int>(row->get_index()) : std::nullopt;
}

void MentionPicker::select(int row) {
  if (auto* r = list_.get_row_at_index(row)) {
    list_.select_row(*r);
    // Scroll it into view.
    auto adj = scroll_.get_vadjustment();
    // Computed from the fixed row height, so rows just added need no layout first. Row 7 on a 180
    // px page at 0 spans 210 to 240 and scrolls to 60. Before the first layout the page size is 0,
    // and scrolling down is skipped.
    const double top = row * kPickerRowHeight, bottom = top + kPickerRowHeight;
    if (top < adj->get_value()) adj->set_value(top);
    else if (bottom > adj->get_value() + adj->get_page_size() && adj->get_page_size() > 0)
      adj->set_value(bottom - adj->get_page_size());
  } else {
    list_.unselect_all();
  }
}

void MentionPicker::moveSelection(int delta) {
  if (candidates_.empty()) return;
  // With no selection the move counts from row 0, so a delta of 1 selects row 1.
  select(wrappedRow(selectedRow(), delta, int(candidates_.size())));
}

void MentionPicker::pickSelected() {
  if (auto row = selectedRow()) clicked(*row);
}

void MentionPicker::clicked(int row) {
  if (row < 0 || row >= int(candidates_.size()) || !onPick) return;
  // The reference points into candidates_, so the callback must copy what it needs before calling
  // show() again.
  onPick(candidates_[size_t(row)]);
}

}  // namespace app::compose
