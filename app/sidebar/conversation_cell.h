// ConversationCell: one chat in the sidebar list: the avatar, the name with
// a bell when muted, the time of the last activity, a one- or two-line
// snippet (or "typing…") and a dot for unread chats. Cells are reused;
// configure sets everything that depends on the chat. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/sidebar/snippet_label.h"
#include "app/widgets/avatar_rules.h"
#include "app/widgets/avatar_view.h"
#include "app/model/chat.h"

namespace app::sidebar {

class ConversationCell : public Gtk::Box {
 public:
  explicit ConversationCell(images::AvatarImages& images);

  // `now` in Unix milliseconds, for the date text. True when the cell shows
  // something else than before; a cell that would show the same is left as
  // it is (its parts ask for no new layout or drawing).
  bool configure(const model::Conversation& c, bool unread, bool typing, const std::optional<std::string>& myID,
                 int64_t now);

  Gtk::Box unreadDot;
  widgets::ConversationAvatarView avatar;
  Gtk::Label nameLabel, dateLabel;
  SnippetLabel snippetLabel;
  Gtk::Image mutedIcon;

  // The tool tips of the name (the chat's real name) and of the date (day and time).
  const std::string& nameToolTip() const { return nameToolTip_; }
  const std::string& dateToolTip() const { return dateToolTip_; }

 protected:
  // The cell lays its parts out itself, as a box of the dot, the avatar and
  // the text (the first line over the snippet) would, measuring the snippet
  // once for its width: nested boxes measured the wrapping snippet about ten
  // times over (3.5-5 ms a row each time it was filled, against 0.4 ms).
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
                     int& naturalBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  // Shows `text` as the tool tip of `label` when GTK asks for one.
  void giveToolTip(Gtk::Label& label, const std::string& text);

  // The width of the dot and the avatar with their margins, and of the text's
  // margins; the heights of the first line and the snippet at a text width.
  int fixedWidth() const;
  std::pair<int, int> lineHeights(int textWidth) const;

  std::string nameToolTip_, dateToolTip_;
  mutable int measuredWidth_ = 0;  // the last width the cell was measured for
  // What the cell shows, as configure last set it.
  struct Shown {
    std::string name, date, snippet;
    bool unread = false, muted = false;
    widgets::ConversationAvatarPlan avatar;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  Gtk::Box firstLine_{Gtk::Orientation::HORIZONTAL, 0};
};

// Loads the list's style sheet once for the display.
void installListStyle();

}  // namespace app::sidebar
