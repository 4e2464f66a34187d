/*
 * Builds the avatar, name and subtitle row, and turns a primary-button press and release on a
 * label into a click. The gesture stays attached for the label's whole life; the clickable flag is
 * read at press and again at release, so switching it needs no rewiring, and switching it off
 * between the two drops the click.
 */
#include "app/mainwindow/chat_header_view.h"

#include <gdkmm/cursor.h>
#include <gtkmm/gestureclick.h>

namespace app::mainwindow {

ClickableLabel::ClickableLabel() : gesture_(Gtk::GestureClick::create()) {
  gesture_->set_button(GDK_BUTTON_PRIMARY);
  gesture_->signal_pressed().connect([this](int, double, double) {
    // Claimed only while clickable, so the title bar neither drags nor sees it.
    if (clickable_) gesture_->set_state(Gtk::EventSequenceState::CLAIMED);
  });
  gesture_->signal_released().connect([this](int, double x, double y) { released(x, y); });
  add_controller(gesture_);
}

void ClickableLabel::setClickable(bool clickable) {
  clickable_ = clickable;
  if (clickable) {
    set_cursor(Gdk::Cursor::create("pointer"));
  } else {
    // With an empty cursor pointer GTK falls back to the parent's cursor.
    set_cursor(Glib::RefPtr<Gdk::Cursor>());
  }
}

void ClickableLabel::released(double x, double y) {
  if (!clickable_) return;
  // A press on the label can end elsewhere: letting go outside its bounds cancels the click, while
  // a release exactly on an edge still counts.
  if (x < 0 || y < 0 || x > get_width() || y > get_height()) return;
  if (onClick) onClick();
}

ChatHeaderView::ChatHeaderView(images::AvatarImages& images)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 8), avatar(images) {
  avatar.set_size_request(kAvatarSize, kAvatarSize);
  avatar.set_valign(Gtk::Align::CENTER);
  nameLabel.add_css_class("heading");
  nameLabel.set_xalign(0);
  nameLabel.set_ellipsize(Pango::EllipsizeMode::END);
  subtitleLabel.add_css_class("caption");
  subtitleLabel.add_css_class("dim-label");
  subtitleLabel.set_xalign(0);
  subtitleLabel.set_ellipsize(Pango::EllipsizeMode::END);
  column_.set_valign(Gtk::Align::CENTER);
  column_.append(nameLabel);
  column_.append(subtitleLabel);
  append(avatar);
  append(column_);
  set_size_request(-1, kHeight);
  // The labels give way before the header grows past its width.
  nameLabel.set_max_width_chars(40);
  subtitleLabel.set_max_width_chars(48);
  set_halign(Gtk::Align::START);
}

}  // namespace app::mainwindow
