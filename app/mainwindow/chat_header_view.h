// ChatHeaderView: the compact header of a chat window's title bar, the
// chat's avatar beside its name over a one-line subtitle. In a group chat
// the subtitle acts as a link (ClickableLabel) that opens the members sheet.
// The owner fills it. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <functional>

#include "app/widgets/avatar_view.h"

namespace Gtk {
class GestureClick;
}

namespace app::mainwindow {

// A label that, while clickable, shows the pointing hand and runs onClick on
// a press and release inside it, keeping the click from the title bar (no
// window drag); otherwise it is a plain label.
class ClickableLabel : public Gtk::Label {
 public:
  ClickableLabel();
  std::function<void()> onClick;
  void setClickable(bool clickable);
  bool isClickable() const { return clickable_; }
  // What a release at (x, y) does after a press on the label; for the gesture and tests.
  void released(double x, double y);

 private:
  bool clickable_ = false;
  Glib::RefPtr<Gtk::GestureClick> gesture_;
};

class ChatHeaderView : public Gtk::Box {
 public:
  static constexpr int kAvatarSize = 26;
  static constexpr int kHeight = 30;
  static constexpr int kMaxWidth = 360;

  // `images`: the chat's picture and its members' faces.
  explicit ChatHeaderView(images::AvatarImages& images);

  widgets::ConversationAvatarView avatar;
  Gtk::Label nameLabel;
  ClickableLabel subtitleLabel;
  bool isSubtitleClickable = false;

 private:
  Gtk::Box column_{Gtk::Orientation::VERTICAL};
};

}  // namespace app::mainwindow
