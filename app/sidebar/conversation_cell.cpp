#include "app/sidebar/conversation_cell.h"

#include <algorithm>

#include <gdkmm/display.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/tooltip.h>

#include "app/text/date_texts.h"
#include "app/sidebar/list_rules.h"
#include "platform/ui/style.h"

namespace app::sidebar {

namespace {

// The dot in the accent colour; names bold when unread. A selected row here
// is a light tint of the accent (not a filled accent background, where a
// white dot would stand out): the dot takes the accent's darker text shade
// there, so that it keeps its contrast.
constexpr const char* kStyle = R"(
.conversation-cell .unread-dot { background-color: @accent_bg_color; border-radius: 5px; min-width: 10px; min-height: 10px; }
row:selected .conversation-cell .unread-dot { background-color: @accent_color; }
.conversation-cell .chat-name { font-size: 13px; font-weight: 600; }
.conversation-cell .chat-name.unread { font-weight: 700; }
.conversation-cell .chat-date, .conversation-cell .chat-snippet { font-size: 12px; }
)";

}  // namespace

void installListStyle() { platform::ui::AddStyleSheetOnce(kStyle); }

ConversationCell::ConversationCell(images::AvatarImages& images)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 0), avatar(images) {
  installListStyle();
  add_css_class("conversation-cell");
  // The dot sits in the margin left of the avatar.
  unreadDot.add_css_class("unread-dot");
  unreadDot.set_size_request(10, 10);
  unreadDot.set_valign(Gtk::Align::CENTER);
  unreadDot.set_margin_start(2);
  unreadDot.set_margin_end(4);
  avatar.set_size_request(42, 42);
  avatar.set_valign(Gtk::Align::CENTER);
  avatar.set_margin_end(10);

  nameLabel.add_css_class("chat-name");
  nameLabel.set_xalign(0);
  nameLabel.set_ellipsize(Pango::EllipsizeMode::END);  // the name gives way before the date
  nameLabel.set_hexpand(false);
  mutedIcon.set_from_icon_name("notifications-disabled-symbolic");
  mutedIcon.set_pixel_size(10);
  mutedIcon.set_tooltip_text("Muted");
  mutedIcon.add_css_class("dim-label");
  mutedIcon.set_margin_start(4);
  dateLabel.add_css_class("chat-date");
  dateLabel.add_css_class("dim-label");
  dateLabel.set_hexpand(true);
  dateLabel.set_xalign(1);
  dateLabel.set_margin_start(6);
  firstLine_.append(nameLabel);
  firstLine_.append(mutedIcon);
  firstLine_.append(dateLabel);

  snippetLabel.add_css_class("chat-snippet");
  snippetLabel.add_css_class("dim-label");

  append(unreadDot);
  append(avatar);
  append(firstLine_);
  append(snippetLabel);
  set_hexpand(true);
  // Measured and laid out by the cell's own functions, not the box's.
  gtk_widget_set_layout_manager(GTK_WIDGET(gobj()), nullptr);
  set_size_request(-1, 64);

  // The name's and the date's tool tips are written when they are shown:
  // setting a widget's tool tip text asks GTK for a tool tip query each time
  // (a round trip to the display server), which costs more than the rest of
  // a configuration.
  giveToolTip(nameLabel, nameToolTip_);
  giveToolTip(dateLabel, dateToolTip_);
}

namespace {
// The text's place: 10 below the cell's top and 10 from its end, the
// snippet 2 below the first line.
constexpr int kTextTop = 10, kTextEnd = 10, kLineGap = 2;

int Measured(const Gtk::Widget& w, Gtk::Orientation o, int forSize) {
  int min = 0, nat = 0, minB = -1, natB = -1;
  w.measure(o, forSize, min, nat, minB, natB);
  return nat;
}
}  // namespace

Gtk::SizeRequestMode ConversationCell::get_request_mode_vfunc() const {
  return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH;
}

int ConversationCell::fixedWidth() const {
  return Measured(unreadDot, Gtk::Orientation::HORIZONTAL, -1) + Measured(avatar, Gtk::Orientation::HORIZONTAL, -1) +
         kTextEnd;
}

std::pair<int, int> ConversationCell::lineHeights(int textWidth) const {
  return {Measured(firstLine_, Gtk::Orientation::VERTICAL, textWidth),
          Measured(snippetLabel, Gtk::Orientation::VERTICAL, textWidth)};
}

void ConversationCell::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                     int& minimumBaseline, int& naturalBaseline) const {
  minimumBaseline = naturalBaseline = -1;
  const int fixed = fixedWidth();
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // The snippet wraps and gives way: the first line sets the text's width.
    int lineMin = 0, lineNat = 0, b1 = -1, b2 = -1;
    firstLine_.measure(Gtk::Orientation::HORIZONTAL, -1, lineMin, lineNat, b1, b2);
    minimum = fixed + lineMin;
    natural = fixed + lineNat;
    return;
  }
  // Without a width: the one the cell has or was last measured for (a
  // list's rows all have the list's; one off screen is measured, not
  // allocated), else its natural one. The snippet keeps its layout for that
  // width, not laid out again for a width the cell will not get.
  if (forSize >= 0) measuredWidth_ = forSize;
  const int width = forSize >= 0       ? forSize
                    : get_width() > 0   ? get_width()
                    : measuredWidth_ > 0 ? measuredWidth_
                                         : fixed + Measured(firstLine_, Gtk::Orientation::HORIZONTAL, -1);
  auto [line, snippet] = lineHeights(std::max(width - fixed, 0));
  minimum = natural = std::max({kTextTop + line + kLineGap + snippet, Measured(unreadDot, orientation, -1),
                                Measured(avatar, orientation, -1)});
}

void ConversationCell::size_allocate_vfunc(int width, int height, int baseline) {
  const bool rtl = get_direction() == Gtk::TextDirection::RTL;
  auto place = [&](Gtk::Widget& w, int x, int y, int cw, int ch) {
    w.size_allocate(Gtk::Allocation(rtl ? width - x - cw : x, y, cw, ch), baseline);
  };
  const int dot = Measured(unreadDot, Gtk::Orientation::HORIZONTAL, -1);
  const int face = Measured(avatar, Gtk::Orientation::HORIZONTAL, -1);
  place(unreadDot, 0, 0, dot, height);
  place(avatar, dot, 0, face, height);
  const int x = dot + face, textWidth = std::max(width - x - kTextEnd, 0);
  auto [line, snippet] = lineHeights(textWidth);
  place(firstLine_, x, kTextTop, textWidth, line);
  place(snippetLabel, x, kTextTop + line + kLineGap, textWidth, snippet);
}

void ConversationCell::giveToolTip(Gtk::Label& label, const std::string& text) {
  label.set_has_tooltip(true);
  label.signal_query_tooltip().connect(
      [&text](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
        if (text.empty()) return false;
        tooltip->set_text(text);
        return true;
      },
      false);
}

bool ConversationCell::configure(const model::Conversation& c, bool unread, bool typing,
                                 const std::optional<std::string>& myID, int64_t now) {
  nameToolTip_ = c.realName.value_or(c.name);
  // A chat without activity yet (one just started) has no date to show.
  const bool dated = c.lastActivity > 0;
  dateToolTip_ = dated ? text::DateTexts::Shared().dateAtTimeText(c.lastActivity) : std::string();
  Shown next{c.name, dated ? text::DateTexts::Shared().listDateText(c.lastActivity, now) : std::string(),
             snippetText(c, typing, myID), unread, c.isMuted, widgets::planConversationAvatar(c, myID)};
  if (shown_ == next) return false;
  nameLabel.set_text(next.name);
  dateLabel.set_text(next.date);
  if (!shown_ || shown_->avatar != next.avatar) avatar.configure(c, myID);
  // Hidden by its colour only, so the dot keeps its place in the margin.
  unreadDot.set_opacity(unread ? 1 : 0);
  mutedIcon.set_visible(c.isMuted);
  snippetLabel.set_text(next.snippet);
  if (unread) {
    nameLabel.add_css_class("unread");
  } else {
    nameLabel.remove_css_class("unread");
  }
  shown_ = std::move(next);
  return true;
}

}  // namespace app::sidebar
