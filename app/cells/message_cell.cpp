/*
 * Shows one row of a chat, either a message with its quote, attachments, bubble, link card,
 * reactions and avatar, or the typing dots. The constructor builds the fixed parts. configureAll
 * and configureTyping then fill and hide them, and store the insets and gaps that place() turns
 * into rectangles for both measuring and allocation. Presses and menus go to the delegate together
 * with message_, which is empty in a typing row, so the handlers then do nothing. Frames read
 * through frameOf are those of the last allocation, so the badge, the tail and a morph out of the
 * typing bubble are worked out in size_allocate_vfunc, after the column has its place.
 */
#include "app/cells/message_cell.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/settings.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/tooltip.h>

#include <algorithm>
#include <cmath>

#include "app/cells/attachment_view.h"
#include "app/cells/call_card_view.h"
#include "app/cells/cell_attachments.h"
#include "app/cells/link_card_view.h"
#include "app/cells/link_previews.h"
#include "app/cells/location_card_view.h"
#include "app/cells/message_cell_rules.h"
#include "app/cells/photo_stack_view.h"
#include "app/cells/message_text.h"
#include "app/cells/message_text_view.h"
#include "app/cells/reactions_badge.h"
#include "app/cells/reply_quote_view.h"
#include "app/store/chat_store.h"
#include "app/text/date_texts.h"
#include "app/widgets/avatar_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/eased_animation.h"
#include "platform/ui/icon_menu.h"
#include "platform/ui/row_table.h"
#include "platform/ui/tool_tips.h"
#include "platform/ui/style.h"

namespace app::cells {
namespace {

// The buttons drop the theme's padding and minimum size, so they take no more room than their text
// or icon.
constexpr const char* kCellStyle =
    "label.orvane-cell-caption { font-size: 11px; color: alpha(@window_fg_color, 0.55); }"
    "button.orvane-edited { font-size: 11px; font-weight: 500; color: alpha(@window_fg_color, 0.55);"
    " padding: 0 2px; min-height: 0; min-width: 0; }"
    "button.orvane-failed { color: @destructive_color; padding: 0; min-height: 0; min-width: 0; }"
    "label.orvane-typing-dots { font-size: 20px; font-weight: bold; color: alpha(@window_fg_color, 0.55); }"
    "image.orvane-pin { color: alpha(@window_fg_color, 0.55); }";

constexpr const char* kBullets = "\u2022\u2022\u2022";

// The monotonic clock does not jump when the system time is set. selectedAt is compared with this
// value in doubleClicked, so it has to come from the same clock.
double CellMonotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// Falls back to 400 ms, returned as 0.4, when GTK has no default settings, as without a display.
double CellDoubleClickSeconds() {
  int ms = 400;
  if (auto settings = Gtk::Settings::get_default()) ms = settings->property_gtk_double_click_time().get_value();
  return ms / 1000.0;
}

// The result is filled by position: shift, control, alt, super. A change to the order of the
// fields in Modifiers must be made here too.
Modifiers ModifiersFrom(Gdk::ModifierType state) {
  auto has = [state](Gdk::ModifierType m) { return (state & m) == m; };
  return {has(Gdk::ModifierType::SHIFT_MASK), has(Gdk::ModifierType::CONTROL_MASK), has(Gdk::ModifierType::ALT_MASK),
          has(Gdk::ModifierType::SUPER_MASK)};
}

// The message font at 44 px, for texts of one to three emoji; made once.
const PangoFontDescription* EmojiFont() {
  // The description is a copy, so messageFont() keeps its own size. Callers share the one pointer
  // and must not free or change it.
  static PangoFontDescription* font = [] {
    PangoFontDescription* f = pango_font_description_copy(messageFont());
    pango_font_description_set_absolute_size(f, 44 * PANGO_SCALE);
    return f;
  }();
  return font;
}

void SetMargins(Gtk::Widget& w, int start, int end, int top, int bottom) {
  w.set_margin_start(start);
  w.set_margin_end(end);
  w.set_margin_top(top);
  w.set_margin_bottom(bottom);
}

// Edges rounded to whole pixels, so parts that share an edge keep sharing it.
void Place(Gtk::Widget& w, Rect r) {
  // Both edges are rounded and the size is their difference. A part at y 10.4 with height 20.3
  // runs from 10 to 31, and the part that begins at 30.7 also starts at 31; rounding the height by
  // itself would give 20 and leave a gap. A negative size becomes zero.
  const long x0 = std::lround(r.x), y0 = std::lround(r.y);
  const long x1 = std::lround(r.x + r.width), y1 = std::lround(r.y + r.height);
  w.size_allocate(Gtk::Allocation(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(std::max(0L, x1 - x0)),
                                  static_cast<int>(std::max(0L, y1 - y0))),
                  -1);
}

// Measures without the baselines, which the cell does not use. A forSize of -1 asks for the size
// with no limit in the other direction.
void Natural(const Gtk::Widget& w, Gtk::Orientation o, int forSize, int& minimum, int& natural) {
  int b1 = 0, b2 = 0;
  w.measure(o, forSize, minimum, natural, b1, b2);
}

// The left and top edges belong to the rectangle, the right and bottom edges do not, so a point on
// the line between two parts hits one of them.
bool Contains(Rect r, double x, double y) { return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height; }

// An empty `a` gives `b` unchanged, so contentFrame can start from a default Rect without pulling
// the result towards 0, 0. For example {0, 0, 10, 10} and {5, 5, 10, 10} give {0, 0, 15, 15}.
Rect Union(Rect a, Rect b) {
  if (a.empty()) return b;
  double x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
}

void RemoveAll(Gtk::Box& box) {
  while (auto* child = box.get_first_child()) box.remove(*child);
}

// The first colour fills the bubble, the last one serves the reactions badge and the text
// selection. With one colour both are the same; with none, the default outgoing colour follows the
// light or dark appearance.
StyleColor OutgoingColor(const std::vector<Rgba>& colors, bool last) {
  if (colors.empty()) return {outgoingBubbleColor(Appearance::light), outgoingBubbleColor(Appearance::dark)};
  return StyleColor::fixed(last ? colors.back() : colors.front());
}

}  // namespace

// Makes a half-transparent bubble for one earlier text. The widget is managed, so the caller has
// to give it a parent, as configureEdits does by appending it to the history box.
Gtk::Widget* makeHistoryBubble(const std::string& text, StyleColor color, StyleColor textColor, double maxWidth) {
  auto* bubble = Gtk::make_managed<BubbleView>();
  bubble->setColor(color);
  bubble->set_opacity(0.5);
  auto* label = Gtk::make_managed<MessageTextView>();
  // The text takes no presses or focus, so an earlier version cannot be selected or its links
  // followed.
  label->set_can_target(false);
  label->set_focusable(false);
  // The 24 are the margins of 12 on either side: a bubble limit of 300 leaves 276 for the text.
  label->setMaxWidth(std::max(0.0, maxWidth - 24));
  label->setText(attributedMessageText(text, messageFont(), textColor, false, {}, textColor));
  SetMargins(*label, 12, 12, 7, 7);
  label->set_parent(*bubble);
  return bubble;
}

struct MessageCellView::Placement {
  Rect column;
  Rect quote;
  int height = 0;
};

MessageCellView::MessageCellView(images::AvatarImages& avatarImages, images::ImageCache& imageCache,
                                 text::DateTexts& dates, LinkPreviews& linkPreviews, MapSnapshots& mapSnapshots)
    : Glib::ObjectBase("OrvaneMessageCellView"),
      avatarImages_(avatarImages),
      imageCache_(imageCache),
      dates_(dates),
      linkPreviews_(linkPreviews),
      mapSnapshots_(mapSnapshots) {
  // The build order matters: stackParts, watchPresses and writeToolTipsWhenShown use the widgets
  // that the two build methods create.
  platform::ui::AddStyleSheetOnce(kCellStyle);
  now = CellMonotonicSeconds;
  doubleClickInterval = CellDoubleClickSeconds;
  buildColumn();
  buildAroundColumn();
  stackParts();
  watchPresses();
  // libadwaita does not run an animation on a widget that is not mapped. A pulse asked for before
  // the cell is on screen, or cut off when it was unmapped, therefore starts again here.
  signal_map().connect([this] {
    if (isTyping_) startTypingPulse();
  });
  writeToolTipsWhenShown();
}

// The column: the pinned row, the sender, the attachments, earlier
// versions, the bubble with the text (or the typing dots), the link card and
// the Edited row.
void MessageCellView::buildColumn() {
  senderLabel_ = Gtk::make_managed<Gtk::Label>();
  senderLabel_->add_css_class("orvane-cell-caption");
  senderLabel_->set_xalign(0);
  senderLabel_->set_ellipsize(Pango::EllipsizeMode::END);

  // The spacing of 3 px counts between visible children only, which is why empty boxes in the
  // column are hidden and not just left empty.
  column_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
  attachmentsStack_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
  historyStack_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);

  bubble_ = Gtk::make_managed<BubbleView>();
  textView_ = Gtk::make_managed<MessageTextView>();
  SetMargins(*textView_, 12, 12, 7, 7);
  textView_->set_parent(*bubble_);
  typingDots_ = Gtk::make_managed<Gtk::Label>(kBullets);
  typingDots_->add_css_class("orvane-typing-dots");
  typingDots_->set_valign(Gtk::Align::CENTER);
  SetMargins(*typingDots_, 14, 14, 0, 2);  // centred 1 px above the middle
  // The bubble holds both the text view and the dots; setTyping shows one and hides the other, so
  // the same bubble serves both kinds of row.
  typingDots_->set_visible(false);
  typingDots_->set_parent(*bubble_);

  pinnedRow_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 3);
  auto* pin = Gtk::make_managed<Gtk::Image>();
  pin->set_from_icon_name("view-pin-symbolic");
  pin->set_pixel_size(9);
  pin->add_css_class("orvane-pin");
  // The icon has no text of its own, so this label is what a screen reader speaks. The -1 ends the
  // property list and must stay last.
  gtk_accessible_update_property(GTK_ACCESSIBLE(pin->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Pinned", -1);
  auto* pinned = Gtk::make_managed<Gtk::Label>("Pinned");
  pinned->add_css_class("orvane-cell-caption");
  pinnedRow_->append(*pin);
  pinnedRow_->append(*pinned);
  pinnedRow_->set_visible(false);

  linkCard_ = Gtk::make_managed<LinkCardView>();
  linkCard_->set_visible(false);
  // Set once for the life of the card: reportSelect reads message_ at the time of the press, so it
  // reports whichever message the cell shows then.
  linkCard_->onSelect = [this](Gdk::ModifierType modifiers) { reportSelect(modifiers); };

  editedRow_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  editedButton_ = Gtk::make_managed<Gtk::Button>("Edited");
  editedButton_->set_has_frame(false);
  editedButton_->add_css_class("orvane-edited");
  // The button's cell spans the whole row, so the alignment set in configureEdits can move the
  // button to the message's side.
  editedButton_->set_hexpand(true);
  // The cell does not open the history itself. It asks the delegate, and the bubbles appear once
  // the cell is configured again with showsEditHistory set.
  editedButton_->signal_clicked().connect([this] {
    auto* d = delegate.get();
    if (message_ && d) d->toggleEditHistory(message_->id);
  });
  editedRow_->append(*editedButton_);
  editedRow_->set_visible(false);

  // The order of appending is the order from top to bottom. badgeAnchor relies on it when it looks
  // for the topmost content.
  column_->append(*pinnedRow_);
  column_->append(*senderLabel_);
  column_->append(*attachmentsStack_);
  column_->append(*historyStack_);
  column_->append(*bubble_);
  column_->append(*linkCard_);
  column_->append(*editedRow_);
}

// What lies around the column: the tail, the not-delivered button, the reply
// connector and quote, the reactions badge and the avatar.
void MessageCellView::buildAroundColumn() {
  tail_ = Gtk::make_managed<BubbleTailView>();
  tail_->set_visible(false);

  failedIcon_ = Gtk::make_managed<Gtk::Button>();
  failedIcon_->set_icon_name("emblem-important-symbolic");  // an exclamation mark in a filled circle
  failedIcon_->set_has_frame(false);
  failedIcon_->add_css_class("orvane-failed");
  failedIcon_->set_tooltip_text("Not Delivered");
  gtk_accessible_update_property(GTK_ACCESSIBLE(failedIcon_->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Not delivered",
                                 -1);
  failedIcon_->signal_clicked().connect([this] {
    auto* d = delegate.get();
    if (message_ && d) d->showNotDeliveredAlert(*message_);
  });
  failedIcon_->set_visible(false);

  replyConnector_ = Gtk::make_managed<ReplyConnectorView>();
  replyView_ = Gtk::make_managed<ReplyQuoteView>();
  reactionsBadge_ = Gtk::make_managed<ReactionsBadge>();
  reactionsBadge_->onClick = [this] {
    auto* d = delegate.get();
    if (message_ && d) d->showReactions(*message_, *reactionsBadge_);
  };
  reactionsBadge_->set_visible(false);
  avatar_ = Gtk::make_managed<widgets::AvatarView>(avatarImages_);
  // The same 28 by 28 that size_allocate_vfunc gives the avatar.
  avatar_->set_size_request(28, 28);
  avatar_->set_visible(false);
  replyConnector_->set_visible(false);
  replyView_->set_visible(false);
}

// Later children draw above earlier ones.
void MessageCellView::stackParts() {
  // The parts are direct children of the cell with no container in between, so the cell has to
  // measure, place, draw and unparent them itself.
  replyConnector_->set_parent(*this);
  replyView_->set_parent(*this);
  tail_->set_parent(*this);
  column_->set_parent(*this);
  reactionsBadge_->set_parent(*this);
  avatar_->set_parent(*this);
  failedIcon_->set_parent(*this);
  // GTK expects a widget to have let go of its children before it is finalized. The pulse stops
  // first, because stopPulse still sets the opacity of the dots.
  signal_destroy().connect([this] {
    stopPulse();
    unparentParts();
  });
}

// A press on the bubble is a click on the message unless the text view
// takes it (a link, or selecting text); the second press of a double click
// asks for the tapback picker. The avatar's click is its own, and the context
// menu comes before the parts see the press.
void MessageCellView::watchPresses() {
  auto bubbleClick = Gtk::GestureClick::create();
  bubbleClick->set_button(GDK_BUTTON_PRIMARY);
  // The gesture is captured as a plain pointer: a counted reference inside its own handler would
  // keep the gesture alive for ever. The widget it is added to owns it.
  bubbleClick->signal_pressed().connect([this, g = bubbleClick.get()](int presses, double x, double y) {
    // The first press of a double click has already gone through clicked(), so the message may
    // have just been selected when the second arrives; doubleClicked takes that into account. A
    // third press and later ones do nothing.
    if (presses == 2) {
      doubleClicked();
      return;
    }
    if (presses != 1) return;
    if (textView_->get_visible()) {
      // The press comes in the bubble's coordinates, while link() and the size test need those of
      // the text view, which lies inside the margins. A press on the margin is therefore a click
      // on the message even when the text can be selected.
      graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y)), out;
      if (gtk_widget_compute_point(GTK_WIDGET(bubble_->gobj()), GTK_WIDGET(textView_->gobj()), &in, &out) &&
          out.x >= 0 && out.y >= 0 && out.x < textView_->get_width() && out.y < textView_->get_height() &&
          (textView_->allowsTextSelection() || textView_->link(out.x, out.y))) {
        return;
      }
    }
    clicked(ModifiersFrom(g->get_current_event_state()));
  });
  bubble_->add_controller(bubbleClick);

  // The avatar's click is its own: the press is claimed (the chat table
  // starts no marquee on it, which would clear the selection).
  auto avatarClick = Gtk::GestureClick::create();
  avatarClick->set_button(GDK_BUTTON_PRIMARY);
  avatarClick->signal_pressed().connect(
      [g = avatarClick.get()](int, double, double) { g->set_state(Gtk::EventSequenceState::CLAIMED); });
  // The menu opens on release, while the press was already claimed above.
  avatarClick->signal_released().connect([this](int, double, double) { avatarClicked(); });
  avatar_->add_controller(avatarClick);
  platform::ui::MarkTakesPress(*avatar_);

  // The context menu, before the parts see the press; the text view keeps
  // its own (Copy, Select All) while it lets the user select text.
  auto secondary = Gtk::GestureClick::create();
  secondary->set_button(GDK_BUTTON_SECONDARY);
  secondary->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  secondary->signal_pressed().connect([this, g = secondary.get()](int, double x, double y) {
    if (textView_->allowsTextSelection() && textView_->get_visible()) {
      Rect text = frameOf(*textView_);
      // Left unclaimed, the press travels on down to the text view, which opens its own menu.
      if (Contains(text, x, y)) return;
    }
    g->set_state(Gtk::EventSequenceState::CLAIMED);
    contextMenuAt(x, y);
  });
  add_controller(secondary);
  auto longPress = Gtk::GestureLongPress::create();
  // Without this, holding the mouse button down, as when selecting text, would open the menu as
  // well.
  longPress->set_touch_only(true);
  longPress->signal_pressed().connect([this](double x, double y) { contextMenuAt(x, y); });
  add_controller(longPress);
}

// The tool tips that change with every configuration are written when they
// are shown: setting a widget's tool tip text asks GTK for a tool tip query
// each time, which costs more than the rest of a configuration.
void MessageCellView::writeToolTipsWhenShown() {
  // The failed button is not in the list because its tip is fixed. A part must be listed here for
  // a text given to setToolTip to show.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{senderLabel_, avatar_, editedButton_, bubble_,
                                                            attachmentsStack_, linkCard_}) {
    w->signal_query_tooltip().connect(
        [this, w](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
          // The text is looked up when the tip is about to show, so it is the one from the latest
          // configuration. Returning false shows no tip.
          auto it = toolTips_.find(w);
          if (it == toolTips_.end() || it->second.empty()) return false;
          tooltip->set_text(it->second);
          return true;
        },
        false);
  }
}

// Stores the text and touches the GTK property only when a part gains or loses its tip. Going from
// one text to another costs just the map entry.
void MessageCellView::setToolTip(Gtk::Widget& part, std::string text) {
  const bool has = !text.empty();
  toolTips_[&part] = std::move(text);
  if (part.get_has_tooltip() != has) part.set_has_tooltip(has);
}

std::string MessageCellView::toolTip(const Gtk::Widget& part) const {
  auto it = toolTips_.find(&part);
  return it == toolTips_.end() ? std::string() : it->second;
}

// The morph goes first because its callbacks change the opacity of the parts. If the destroy
// signal has already run, partsGone_ makes the later steps leave the parts alone.
MessageCellView::~MessageCellView() {
  morphAnimation_.reset();
  stopPulse();
  if (Gtk::Widget::gobj()) unparentParts();
}

void MessageCellView::unparentParts() {
  if (partsGone_) return;
  // Set before anything is unparented: the parts are managed and may be freed by it, and stopPulse
  // and endMorph read this flag before they touch them. It also makes the second call, from the
  // destructor after the destroy signal, do nothing.
  partsGone_ = true;
  if (menu_) menu_->unparent();
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{replyConnector_, replyView_, tail_, column_,
                                                            reactionsBadge_, avatar_, failedIcon_}) {
    if (w && w->get_parent()) w->unparent();
  }
}

// ---- configuration ----

void MessageCellView::configure(const model::ChatMessage& message, const Layout& layout, store::ChatStore& store) {
  // With no account the id stays empty, so no reaction counts as one's own.
  std::optional<std::string> myID;
  if (store.account) myID = store.account->id;
  configureAll(message, layout, myID, &store);
}

void MessageCellView::configure(const model::ChatMessage& message, const Layout& layout,
                                const std::optional<std::string>& myID) {
  // Without a store, photo stacks and file tiles are left out, since their views need one;
  // location and call cards still appear.
  configureAll(message, layout, myID, nullptr);
}

// The cell may have shown another message or the typing row before, so the steps set their parts
// both ways, shown and hidden. Their order counts: the reply step sets widthLimit_, which the text
// needs; the tail and the badge ask which parts are visible; the gaps depend on the badge; the
// history bubbles take the colour of the finished bubble.
void MessageCellView::configureAll(const model::ChatMessage& message, const Layout& layout,
                                   const std::optional<std::string>& myID, store::ChatStore* store) {
  // 1. The message; the typing state (and a morph from it) ends.
  endMorph();
  message_ = message;
  setTyping(false);
  // 2. Sides.
  const bool own = message.isFromMe;
  own_ = own;
  const Gtk::Align side = own ? Gtk::Align::END : Gtk::Align::START;
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{pinnedRow_, senderLabel_, attachmentsStack_,
                                                            historyStack_, bubble_, linkCard_}) {
    w->set_halign(side);
  }
  // 3. Pinned row.
  pinnedRow_->set_visible(message.isPinned.value_or(false));
  // 4. Reply quote and horizontal placement.
  configureReply(message, layout, myID, own, layout.reserveAvatarSpace ? 44 : 14);
  // 5. Sender label.
  senderLabel_->set_visible(layout.showSenderName);
  senderLabel_->set_text(layout.senderName);
  if (layout.showSenderName && layout.senderRealName) {
    setToolTip(*senderLabel_, *layout.senderRealName);
  } else {
    setToolTip(*senderLabel_, {});
  }
  // 6. Avatar.
  avatar_->set_visible(layout.showAvatar);
  avatar_->setLoadsPictures(loadsPictures);
  if (layout.showAvatar) {
    avatar_->set(layout.senderName, layout.avatarURL);
    // The real name is optional; the shown name takes its place when it is not set.
    setToolTip(*avatar_, layout.senderRealName.value_or(layout.senderName));
  } else {
    setToolTip(*avatar_, {});
  }
  // 7. Preview source.
  const CellPreview preview = cellPreview(message, previews().rules());
  // 8. Attachments.
  configureAttachments(message, layout, preview, store);
  // Checks for children and not for attachments, because an attachment may have produced no view.
  // An unsent message hides its views but they stay in the box.
  attachmentsStack_->set_visible(attachmentsStack_->get_first_child() != nullptr && !message.isUnsent);
  // 9. Text and bubble; a text that is only the previewed link gives way to the card.
  const StyleColor textColor = configureTextAndBubble(message, layout, own);
  // Has to follow configureTextAndBubble, which shows the bubble for any text that is not empty.
  if (!message.isUnsent && bubbleGivesWayToCard(message.text, preview)) bubble_->set_visible(false);
  configureLinkCard(message, layout, preview);
  // 10. Tail.
  const bool clear = bubble_->color().light.alpha == 0 && bubble_->color().dark.alpha == 0;
  // The tail needs a filled bubble that ends the content. Unsent and emoji-only messages have a
  // transparent one, and a link card stands below the bubble, so none of these gets a tail.
  const bool tail = layout.isLastInGroup && bubble_->get_visible() && !linkCard_->get_visible() && !message.isUnsent &&
                    !clear;
  tail_->set_visible(tail);
  if (tail) {
    tail_->setSide(own ? TailSide::trailing : TailSide::leading);
    // For a gradient this is just the first colour; updateGradient later replaces it with the
    // colour at the tail's height.
    tail_->setColor(bubble_->color());
  }
  // 11. Reactions badge.
  configureBadge(message, layout, myID, own);
  // 12. Vertical gaps.
  const double top = layout.isFirstInGroup ? 8 : 1;
  // The badge sticks out above the content, so it needs 12 px more. The first message of a group
  // with a badge starts at 8 + 12 = 20.
  const double extra = reactionsBadge_->get_visible() ? 12 : 0;
  top_ = top + extra;
  // With a quote the extra room goes between quote and message instead: the quote stays at 8 or 1,
  // and the gap below it is 5, or 17 with a badge.
  replyTop_ = top;
  belowReply_ = extra + 5;
  // 13. Edited button and history.
  configureEdits(message, layout, own, textColor);
  // 14. Status.
  set_opacity(message.status == model::ChatMessage::Status::pending ? 0.6 : 1);
  failedIcon_->set_visible(message.status == model::ChatMessage::Status::failed);
  // 15. Tool tip.
  std::string tip = text::shortTimeText(message.timestamp);
  if (message.isEdited) tip += " (edited)";
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{bubble_, attachmentsStack_, linkCard_}) {
    setToolTip(*w, tip);
  }
  // The insets and gaps are plain fields that GTK knows nothing about, so the new measure must be
  // asked for, even if no child changed its size.
  queue_resize();
}

LinkPreviews& MessageCellView::previews() const { return linkPreviews_; }

void MessageCellView::configureAttachments(const model::ChatMessage& message, const Layout& layout,
                                           const CellPreview& preview, store::ChatStore* store) {
  std::vector<model::Attachment> shown = cells::shownAttachments(message, preview);
  // The views are kept while message id, attachments and width stay the same, so a change of
  // status or reactions does not rebuild them. The typing row just hides the box, so key and views
  // still match after it.
  AttachmentsKey key(message.id, shown, layout.maxWidth);
  const Gtk::Align side = message.isFromMe ? Gtk::Align::END : Gtk::Align::START;
  if (shownAttachments_ == key) return;
  shownAttachments_ = key;
  while (auto* child = attachmentsStack_->get_first_child()) attachmentsStack_->remove(*child);
  // Taken from the key, so the views are built for the very width that the next comparison uses.
  const double w = key.maxWidth;
  for (const auto& item : stackItems(shown)) {
    Gtk::Widget* view = nullptr;
    switch (item.kind) {
      case StackItem::Kind::photoStack: {
        // Leaves `view` null, and the item is skipped after the switch.
        if (!store) break;
        auto* stack = Gtk::make_managed<PhotoStackView>(item.attachments, message, message.isFromMe, w, *store,
                                                        imageCache_, loadsPictures);
        stack->onOpen = [this](const model::Attachment& a) { reportOpen(a); };
        stack->onSelect = [this](Gdk::ModifierType m) { reportSelect(m); };
        view = stack;
        break;
      }
      case StackItem::Kind::location: {
        // Read without a check: stackItems must give this kind only to an attachment that has a
        // location. The call case below relies on the same for `call`.
        auto* card = Gtk::make_managed<LocationCardView>(*item.attachments[0].location, w, mapSnapshots_);
        card->onSelect = [this](Gdk::ModifierType m) { reportSelect(m); };
        view = card;
        break;
      }
      case StackItem::Kind::call:
        view = Gtk::make_managed<CallCardView>(*item.attachments[0].call, message, callManager, dates_);
        break;
      case StackItem::Kind::tile: {
        if (!store) break;
        AttachmentServices services;
        services.cache = &imageCache_;
        services.loadsPictures = loadsPictures;
        auto* tile = Gtk::make_managed<AttachmentView>(item.attachments[0], message, w, *store, services);
        // The attachment is copied into the handler because `shown` and its items end with this
        // method.
        tile->onOpen = [this, a = item.attachments[0]] { reportOpen(a); };
        tile->onSelect = [this](Gdk::ModifierType m) { reportSelect(m); };
        view = tile;
        break;
      }
    }
    if (!view) continue;
    view->set_halign(side);
    attachmentsStack_->append(*view);
  }
}

void MessageCellView::configureLinkCard(const model::ChatMessage& message, const Layout& layout,
                                        const CellPreview& preview) {
  // Hiding the card is enough. A full preview still on its way for an earlier message finds
  // another id and leaves the card alone.
  if (!preview.source) {
    linkCard_->set_visible(false);
    return;
  }
  const double width = linkCardWidth(layout.maxWidth);
  linkCard_->set_visible(true);
  // The card shows what is known at once and is configured a second time when the full preview
  // arrives, at the same width.
  linkCard_->configure(previews().immediatePreview(*preview.source), width);
  previewTasks_.Spawn(awaitFullPreview(message.id, *preview.source, width));
}

// The full preview replaces the immediate one only while the cell still shows
// the message it was asked for; the chat view measures that message again either way.
platform::mainloop::Task<> MessageCellView::awaitFullPreview(std::string messageID, LinkSource source, double width) {
  // The id and the source come in by value, since the coroutine goes on after configureLinkCard
  // has returned and the message it was given may be gone.
  auto load = previews().preview(std::move(source));
  std::optional<LinkPreview> full = co_await load;
  // Without a full preview the immediate one stays, and no new height is reported.
  if (!full) co_return;
  if (message_ && message_->id == messageID) linkCard_->configure(*full, width);
  if (auto* d = delegate.get()) d->messageHeightChanged(messageID);
}

// Shared by the attachments and the link card. An unsent message cannot be selected this way.
void MessageCellView::reportSelect(Gdk::ModifierType modifiers) {
  auto* d = delegate.get();
  if (!message_ || message_->isUnsent || !d) return;
  d->messageClicked(*message_, ModifiersFrom(modifiers));
}

void MessageCellView::reportOpen(const model::Attachment& attachment) {
  auto* d = delegate.get();
  if (!message_ || !d) return;
  d->openAttachment(attachment, *message_, *this);
}

// Looks through the single tiles first, then the photo stacks. The result is null when the
// attachment is not shown here or its picture is not there yet.
Glib::RefPtr<Gdk::Texture> MessageCellView::mediaImage(const std::string& attachmentID) const {
  for (auto* child = attachmentsStack_->get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* tile = dynamic_cast<AttachmentView*>(child); tile && tile->attachment().id == attachmentID) {
      if (auto picture = tile->image()) return picture;
      break;
    }
  }
  for (auto* child = attachmentsStack_->get_first_child(); child; child = child->get_next_sibling()) {
    auto* stack = dynamic_cast<PhotoStackView*>(child);
    if (!stack) continue;
    const auto& members = stack->deck().attachments();
    if (std::any_of(members.begin(), members.end(), [&](const auto& a) { return a.id == attachmentID; })) {
      return stack->deck().image(attachmentID);
    }
  }
  return {};
}

// Gives the widget that shows the attachment and the picture's frame in that widget's own
// coordinates, not the cell's. The result is empty while there is no picture.
MessageCellView::MediaSource MessageCellView::mediaSourceFrame(const std::string& attachmentID) {
  for (auto* child = attachmentsStack_->get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* tile = dynamic_cast<AttachmentView*>(child); tile && tile->attachment().id == attachmentID) {
      auto picture = tile->image();
      if (!picture) return {};
      return {tile, Rect{0, 0, static_cast<double>(tile->get_width()), static_cast<double>(tile->get_height())},
              picture};
    }
  }
  for (auto* child = attachmentsStack_->get_first_child(); child; child = child->get_next_sibling()) {
    auto* stack = dynamic_cast<PhotoStackView*>(child);
    if (!stack) continue;
    const auto& members = stack->deck().attachments();
    if (std::none_of(members.begin(), members.end(), [&](const auto& a) { return a.id == attachmentID; })) continue;
    PhotoDeckView& deck = stack->deck();
    // Changes what the user sees: the photo is brought up in the deck first, so that the card
    // frame returned below is the one that holds it.
    deck.show(attachmentID);
    auto picture = deck.image(attachmentID);
    if (!picture) return {};
    return {&deck, Rect{kDeckSideInset, kDeckTopInset, deck.cardSize().width, deck.cardSize().height}, picture};
  }
  return {};
}

void MessageCellView::configureReply(const model::ChatMessage& message, const Layout& layout,
                                     const std::optional<std::string>& myID, bool own, double d) {
  // How far the message moves in to make room for the connector; it stays 0 without a quote, or
  // when the quote is on the other side.
  double c = 0;
  if (!message.replyTo || message.isUnsent) {
    // Drops the handler of an earlier message, which holds the id of that message's quote.
    replyView_->setOnClick(nullptr);
    replyView_->set_visible(false);
    replyConnector_->set_visible(false);
  } else {
    const auto& quote = *message.replyTo;
    replyOnLeft_ = replyQuoteOnLeft(quote.senderID, myID, own);
    // On the message's own side the message moves in so the connector can reach it.
    if (replyOnLeft_ != own) c = 30;
    // place() uses this inset for a quote on the left; a quote on the right is placed 14 px from
    // the right edge.
    quoteInset_ = replyOnLeft_ ? d : 14;
    replyView_->setQuote(quote.text, layout.maxWidth - 24);
    replyView_->set_visible(true);
    replyConnector_->set_visible(true);
    replyView_->setOnClick([this, id = quote.messageID] {
      if (auto* del = delegate.get()) del->showRepliedMessage(id);
    });
  }
  // For an incoming message with avatar room, d is 44; with the quote on the left too, c is 30 and
  // the column starts at 74. For an own message with the quote on the right, the trailing inset
  // grows from 14 to 44. Either way the width limit shrinks by the same 30, so the message does
  // not spread into the other side.
  leading_ = own ? d : d + c;
  trailing_ = own ? 14 + c : 14;
  widthLimit_ = layout.maxWidth - c;
}

// Fills the text view and colours the bubble, and returns the text colour so that configureEdits
// can give the earlier versions the same one. It needs widthLimit_ from configureReply.
StyleColor MessageCellView::configureTextAndBubble(const model::ChatMessage& message, const Layout& layout, bool own) {
  const bool unsent = message.isUnsent;
  std::string text = unsent ? (own ? "You unsent a message" : "Message unsent") : message.text;
  // A reply keeps its normal bubble even when it is just emoji.
  const bool emojiOnly = !unsent && !message.replyTo && text::isEmojiOnly(text);
  bubble_->set_visible(!text.empty());

  // Filled again only for an own message with at least two colours. updateGradient takes an empty
  // list to mean that the tail keeps its flat colour.
  gradientColors_.clear();
  if (unsent || emojiOnly) {
    bubble_->setColor(StyleColor::fixed({0, 0, 0, 0}));
    bubble_->setGradientColors(std::nullopt);
  } else if (own) {
    bubble_->setColor(OutgoingColor(layout.outgoingColors, false));
    if (layout.outgoingColors.size() >= 2) gradientColors_ = layout.outgoingColors;
    bubble_->setGradientColors(gradientColors_.empty() ? std::nullopt : std::optional(gradientColors_));
  } else {
    bubble_->setColor(StyleColor::incomingBubble());
    bubble_->setGradientColors(std::nullopt);
  }
  // The outline stands in for the fill, which is transparent for an unsent message.
  bubble_->setBorderWidth(unsent ? 1 : 0);

  const PangoFontDescription* font = emojiOnly ? EmojiFont() : messageFont();
  fontSize_ = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
  // Plain text lies on the grey bubble or on the window itself and uses the system's label and
  // accent colours. Otherwise it lies on the coloured outgoing bubble, where text, links and
  // selection are white.
  const bool plain = !own || emojiOnly;
  const StyleColor white = StyleColor::fixed({1, 1, 1, 1});
  const StyleColor textColor = unsent  ? StyleColor::named(NamedColor::secondaryLabel)
                               : plain ? StyleColor::named(NamedColor::label)
                                       : white;
  const StyleColor linkColor = plain ? StyleColor::named(NamedColor::accent) : white;
  StyleColor selection = plain ? OutgoingColor(layout.outgoingColors, true) : white;
  // Both appearances get the same alpha, so the text stays readable through the selection.
  selection.light.alpha = selection.dark.alpha = plain ? 0.35 : 0.3;
  textView_->selectionBackground = selection;
  if (emojiOnly) {
    SetMargins(*textView_, 0, 0, 0, 0);
  } else {
    SetMargins(*textView_, 12, 12, 7, 7);
  }
  // A layout limit of 400 with the 30 px shift of a reply leaves 370, and less the two margins 346
  // for the text.
  textView_->setMaxWidth(std::max(0.0, widthLimit_ - 24));
  const std::vector<model::Mention> none;
  // Mentions belong to the message's own text, so the notice that replaces it is set without them.
  textView_->setText(attributedMessageText(std::move(text), font, textColor, unsent,
                                           unsent ? none : message.mentions.value_or(none), linkColor));
  return textColor;
}

// The topmost visible content in the order of the column, or null when there is none. The badge
// sits on its corner, and without an anchor configureBadge hides the badge.
Gtk::Widget* MessageCellView::badgeAnchor() const {
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{attachmentsStack_, bubble_, linkCard_}) {
    if (w->get_visible()) return w;
  }
  return nullptr;
}

void MessageCellView::configureBadge(const model::ChatMessage& message, const Layout& layout,
                                     const std::optional<std::string>& myID, bool) {
  std::vector<std::string> emojis;
  bool mine = false;
  for (const auto& r : message.reactions) {
    // One entry for each reaction, so the same emoji from two people is passed on twice.
    emojis.push_back(r.emoji);
    if (myID && r.senderID == *myID) mine = true;
  }
  const bool shown = badgeAnchor() && !emojis.empty();
  reactionsBadge_->set_visible(shown);
  if (!shown) return;
  reactionsBadge_->configure(emojis, mine, OutgoingColor(layout.outgoingColors, true).in(currentAppearance()));
}

void MessageCellView::configureEdits(const model::ChatMessage& message, const Layout& layout, bool own,
                                     StyleColor textColor) {
  const std::vector<std::string> previous = message.previousTexts.value_or(std::vector<std::string>{});
  const bool shown = message.isEdited && !message.isUnsent;
  editedRow_->set_visible(shown);
  editedButton_->set_halign(own ? Gtk::Align::END : Gtk::Align::START);
  editedButton_->set_margin_start(own ? 0 : 4);
  editedButton_->set_margin_end(own ? 4 : 0);
  // An edited message whose earlier texts are not known still says Edited, but there is nothing to
  // open.
  editedButton_->set_sensitive(!previous.empty());
  editedButton_->set_label(layout.showsEditHistory ? "Hide Edits" : "Edited");
  if (previous.empty()) {
    setToolTip(*editedButton_, {});
  } else {
    setToolTip(*editedButton_, layout.showsEditHistory ? "Hide earlier versions" : "Show earlier versions");
  }
  // Built anew at each configuration, because the texts, the colour and the width may all have
  // changed.
  RemoveAll(*historyStack_);
  if (layout.showsEditHistory && shown) {
    for (const auto& t : previous) {
      // Takes the bubble's flat colour, not its gradient. The colour is set even when the bubble
      // gave way to a link card.
      auto* b = makeHistoryBubble(t, bubble_->color(), textColor, layout.maxWidth);
      b->set_halign(own ? Gtk::Align::END : Gtk::Align::START);
      historyStack_->append(*b);
    }
  }
  // An empty visible box would still cost the column 3 px of spacing.
  historyStack_->set_visible(historyStack_->get_first_child() != nullptr);
}

// ---- typing row ----

void MessageCellView::configureTyping(const Layout& layout, const std::vector<model::Participant>& typers) {
  endMorph();
  // From here on the press and menu handlers find no message and return. A link preview still
  // loading cannot change the card either, as there is no id to match.
  message_.reset();
  setTyping(true);
  own_ = false;
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{pinnedRow_, senderLabel_, attachmentsStack_,
                                                            historyStack_, bubble_, linkCard_}) {
    w->set_halign(Gtk::Align::START);
  }
  // The avatar covers 10 to 38, so a column that starts at 44 stays 6 px clear of it.
  leading_ = layout.reserveAvatarSpace ? 44 : 14;
  trailing_ = 14;
  widthLimit_ = layout.maxWidth;
  // replyTop_ and belowReply_ can keep their old values: place() reads them only while the quote
  // is visible, and it is hidden below.
  top_ = 8;
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{replyView_, replyConnector_, attachmentsStack_, linkCard_,
                                                            reactionsBadge_, editedRow_, historyStack_, failedIcon_,
                                                            pinnedRow_, tail_}) {
    w->set_visible(false);
  }
  std::string names;
  for (const auto& p : typers) names += (names.empty() ? "" : ", ") + p.name;
  senderLabel_->set_visible(!typers.empty());
  senderLabel_->set_text(names);
  setToolTip(*senderLabel_, {});
  avatar_->set_visible(!typers.empty());
  avatar_->setLoadsPictures(loadsPictures);
  // One avatar stands for everybody typing: it shows the first of them, and its tip lists all the
  // names.
  if (!typers.empty()) {
    avatar_->set(typers.front().name, typers.front().avatarURL);
    setToolTip(*avatar_, names);
  }
  bubble_->set_visible(true);
  bubble_->setColor(StyleColor::incomingBubble());
  bubble_->setGradientColors(std::nullopt);
  gradientColors_.clear();
  bubble_->setBorderWidth(0);
  setToolTip(*bubble_, {});
  setToolTip(*attachmentsStack_, {});
  setToolTip(*linkCard_, {});
  set_opacity(1);
  queue_resize();
}

void MessageCellView::setTyping(bool typing) {
  // A repeated call changes nothing, so the pulse runs on without a jump when the list of typers
  // is updated.
  if (typing == isTyping_) return;
  isTyping_ = typing;
  textView_->set_visible(!typing);
  typingDots_->set_visible(typing);
  if (!typing) {
    stopPulse();
    bubble_->set_size_request(-1, -1);
  } else {
    // The dots alone would make a bubble of another height; 34 is a minimum, and -1 above gives
    // the size back to the text.
    bubble_->set_size_request(-1, 34);
    startTypingPulse();
  }
}

void MessageCellView::startTypingPulse() {
  stopPulse();
  // The animation takes over the target, so stopPulse has just the animation to release.
  AdwAnimationTarget* target = adw_property_animation_target_new(G_OBJECT(typingDots_->gobj()), "opacity");
  pulse_ = adw_timed_animation_new(GTK_WIDGET(typingDots_->gobj()), 1, 0.35, 700, target);
  AdwTimedAnimation* timed = ADW_TIMED_ANIMATION(pulse_);
  adw_timed_animation_set_easing(timed, ADW_LINEAR);
  // Runs back from 0.35 to 1 instead of jumping, so one full pulse takes 2 × 700 ms, or 1.4 s.
  adw_timed_animation_set_alternate(timed, TRUE);
  adw_timed_animation_set_repeat_count(timed, 0);  // for ever
  adw_animation_play(pulse_);
}

void MessageCellView::stopPulse() {
  if (!pulse_) return;
  AdwAnimation* pulse = pulse_;
  // Cleared before the reset, so anything the reset sets off already finds no pulse.
  pulse_ = nullptr;
  // Ends the animation before its reference is given up, so it no longer drives the opacity of the
  // dots.
  adw_animation_reset(pulse);
  g_object_unref(pulse);
  if (!partsGone_) typingDots_->set_opacity(1);
}

bool MessageCellView::isPulsing() const {
  return pulse_ && adw_animation_get_state(pulse_) == ADW_ANIMATION_PLAYING;
}

std::optional<TypingBubbleFrame> MessageCellView::typingBubbleFrame() const {
  // Before its first allocation the bubble has no width, and there is no frame a morph could start
  // from.
  if (!isTyping_ || bubble_->get_width() <= 0) return std::nullopt;
  const Rect r = frameOf(*bubble_);
  // The fields are filled by position, with the top edge before x.
  return TypingBubbleFrame{r.y, r.x, r.width, r.height};
}

void MessageCellView::morphTypingBubble(const model::ChatMessage& message, const Layout& layout,
                                        store::ChatStore& store, TypingBubbleFrame from,
                                        std::chrono::milliseconds duration) {
  // Also ends any earlier morph, so the faded parts have their full opacity again before they are
  // listed anew below.
  configure(message, layout, store);
  // A message without a bubble, such as a lone picture, gives the typing bubble nothing to turn
  // into, so the column just appears.
  if (!bubble_->get_visible()) {
    platform::ui::AnimateAppear(*column_);
    return;
  }
  pendingMorph_ = from;
  morphDuration_ = duration;
  // Hidden from now on, so nothing shows before the morph's first frame.
  morphFaded_.clear();
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{textView_, senderLabel_, attachmentsStack_, linkCard_,
                                                            editedRow_, avatar_, reactionsBadge_, tail_}) {
    if (w->get_visible()) morphFaded_.push_back(w);
  }
  // The bubble's new frame is not known before the next allocation. Until then the morph goes from
  // the old frame to itself, which at time 0 shows the typing bubble as it was.
  applyMorph(typingMorphFrame(cells::typingMorph(from, {from.x, from.top, from.width, from.height}), 0));
  // startMorph runs at the end of size_allocate_vfunc, so an allocation must come even if the
  // cell's size has not changed.
  queue_allocate();
}

void MessageCellView::startMorph() {
  const TypingBubbleFrame from = *pendingMorph_;
  pendingMorph_.reset();
  // Called from size_allocate_vfunc once the column is placed, so this is the bubble's final
  // frame.
  const Rect bubble = frameOf(*bubble_);
  // endMorph gives the hidden parts their opacity back; without it the message would stay
  // invisible.
  if (bubble.empty()) {
    endMorph();
    return;
  }
  morph_ = cells::typingMorph(from, bubble);
  applyMorph(typingMorphFrame(*morph_, 0));
  // The curve is linear, so typingMorphFrame receives the plain share of the time that has passed,
  // from 0 to 1.
  morphAnimation_ = std::make_unique<platform::ui::EasedAnimation>(
      *this, morphDuration_, platform::ui::CubicBezier::linear(),
      [this](double t) {
        if (morph_) applyMorph(typingMorphFrame(*morph_, t));
      },
      [this] { endMorph(); });
  morphAnimation_->play();
}

void MessageCellView::applyMorph(const TypingMorphFrame& frame) {
  // The bubble takes the shape; the parts listed in morphFaded_ take the opacity of the content.
  bubble_->setMorphFrame(frame);
  for (Gtk::Widget* w : morphFaded_) w->set_opacity(frame.contentOpacity);
}

void MessageCellView::endMorph() {
  // Each configuration calls this, mostly with no morph under way, and then nothing is touched.
  if (!pendingMorph_ && !morph_ && morphFaded_.empty() && !morphAnimation_) return;
  auto finished = std::move(morphAnimation_);  // may be the caller: freed on return
  pendingMorph_.reset();
  morph_.reset();
  if (!partsGone_) {
    bubble_->setMorphFrame(std::nullopt);
    for (Gtk::Widget* w : morphFaded_) w->set_opacity(1);
  }
  morphFaded_.clear();
}

// ---- geometry ----

Rect MessageCellView::frameOf(const Gtk::Widget& part) const {
  graphene_rect_t r;
  // Gives the part's frame in the cell's coordinates as of the last allocation, so a part must be
  // placed before it is asked for. An empty Rect comes back when GTK cannot relate the two
  // widgets.
  if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(GTK_WIDGET(part.gobj())),
                                 const_cast<GtkWidget*>(GTK_WIDGET(gobj())), &r)) {
    return {};
  }
  return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// Works out the column, the quote and the height for a given width. Measuring and allocation share
// it, so the height asked for is the height that is used.
MessageCellView::Placement MessageCellView::place(int width) const {
  Placement p;
  int cmin = 0, cnat = 0;
  Natural(*column_, Gtk::Orientation::HORIZONTAL, -1, cmin, cnat);
  // Takes off the inset on the message's side and 14 px on the other. An incoming message with
  // avatar room in a cell of 500 has 500 - 44 - 14 = 442.
  const double available = own_ ? width - trailing_ - 14 : width - leading_ - 14;
  // The natural width is cut to the limit and to the room, but not below the column's minimum.
  // With a natural width of 350, a limit of 300 and room for 442, the column is 300 wide.
  const double columnWidth = std::max<double>(cmin, std::min<double>(cnat, std::min(widthLimit_, available)));
  int hmin = 0, hnat = 0;
  Natural(*column_, Gtk::Orientation::VERTICAL, static_cast<int>(columnWidth), hmin, hnat);
  double y = top_;
  if (replyView_->get_visible()) {
    int qmin = 0, qnat = 0;
    Natural(*replyView_, Gtk::Orientation::HORIZONTAL, -1, qmin, qnat);
    // A quote on the left gives up its inset and 14 px; one on the right gives up 14 px on either
    // side.
    const double room = replyOnLeft_ ? width - 14 - quoteInset_ : width - 28;
    const double qw = std::max<double>(qmin, std::min<double>(qnat, room));
    int vmin = 0, vnat = 0;
    Natural(*replyView_, Gtk::Orientation::VERTICAL, static_cast<int>(qw), vmin, vnat);
    // A quote 200 wide on the right of a cell of 500 starts at 500 - 14 - 200 = 286.
    p.quote = {replyOnLeft_ ? quoteInset_ : width - 14 - qw, replyTop_, qw, static_cast<double>(vnat)};
    y = p.quote.y + p.quote.height + belowReply_;
  }
  // An own message is measured from the right edge, so its column ends at the same place whatever
  // its width.
  p.column = {own_ ? width - trailing_ - columnWidth : leading_, y, columnWidth, static_cast<double>(hnat)};
  // Rounded up, with 1 px below the column, so fractions do not cut off the last row.
  p.height = static_cast<int>(std::ceil(p.column.y + p.column.height + 1));
  return p;
}

// The text wraps, so the height depends on the width that the cell is given.
Gtk::SizeRequestMode MessageCellView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void MessageCellView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  int cmin = 0, cnat = 0;
  Natural(*column_, Gtk::Orientation::HORIZONTAL, -1, cmin, cnat);
  const int wide = static_cast<int>(std::ceil(std::min<double>(cnat, widthLimit_) + leading_ + trailing_));
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // The cell accepts any width, so a long message cannot force the list to grow wider.
    minimum = 0;
    natural = wide;
    return;
  }
  // A negative size means that no width is given; the height is then the one at the natural width.
  // Minimum and natural are equal, so the row is not squeezed.
  minimum = natural = place(for_size >= 0 ? for_size : wide).height;
}

void MessageCellView::size_allocate_vfunc(int width, int height, int) {
  const Placement p = place(width);
  // Comes first: the bubble, the attachments and the link card lie inside the column, and the
  // frameOf calls below need their new places.
  Place(*column_, p.column);
  if (replyView_->get_visible()) Place(*replyView_, p.quote);
  const double columnBottom = p.column.y + p.column.height;
  // The bottom of the avatar lines up with the bottom of the column.
  if (avatar_->get_visible()) Place(*avatar_, {10, columnBottom - 28, 28, 28});
  if (failedIcon_->get_visible()) {
    int m = 0, w = 0, h = 0;
    Natural(*failedIcon_, Gtk::Orientation::HORIZONTAL, -1, m, w);
    Natural(*failedIcon_, Gtk::Orientation::VERTICAL, w, m, h);
    // Stands 6 px to the left of the column, level with its middle: for a column at x 200 and an
    // icon 16 wide, x is 178.
    Place(*failedIcon_, {p.column.x - 6 - w, p.column.y + p.column.height / 2 - h / 2.0, double(w), double(h)});
  }
  if (tail_->get_visible()) {
    Place(*tail_, tailFrame(frameOf(*bubble_), own_ ? TailSide::trailing : TailSide::leading));
  }
  if (reactionsBadge_->get_visible()) {
    if (Gtk::Widget* anchor = badgeAnchor()) {
      Rect a = frameOf(*anchor);
      int m = 0, w = 0, h = 0;
      Natural(*reactionsBadge_, Gtk::Orientation::HORIZONTAL, -1, m, w);
      Natural(*reactionsBadge_, Gtk::Orientation::VERTICAL, w, m, h);
      // The badge is centred near the upper corner that faces the middle of the chat, 2 px in from
      // the side and 2 px above the top: the left corner for own messages, the right one for
      // others.
      const double cx = own_ ? a.x + 2 : a.x + a.width - 2;
      const double cy = a.y - 2;
      Place(*reactionsBadge_, {cx - w / 2.0, cy - h / 2.0, double(w), double(h)});
    }
  }
  if (replyConnector_->get_visible()) {
    // The connector covers the whole cell, so the frames of quote and target can be passed to it
    // in the cell's coordinates.
    Place(*replyConnector_, {0, 0, double(width), double(height)});
    // The line leads to the bubble, else to the attachments, else to the column, as when a link
    // card is the only content.
    Rect target = bubble_->get_visible()            ? frameOf(*bubble_)
                  : attachmentsStack_->get_visible() ? frameOf(*attachmentsStack_)
                                                     : p.column;
    replyConnector_->update(replyOnLeft_, p.quote, target);
  }
  // A popover set on a plain widget is not positioned by GTK itself; its parent has to present it
  // at each allocation.
  if (menu_) menu_->present();
  // Comes last, when the bubble has the frame that the morph must end at.
  if (pendingMorph_) startMorph();
}

void MessageCellView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  snapshot_child(*replyConnector_, snapshot);
  snapshot_child(*replyView_, snapshot);
  GtkSnapshot* s = snapshot->gobj();
  if (dimmed_) {
    // Red, green and blue scaled to 72 %, alpha kept.
    graphene_matrix_t matrix;
    graphene_matrix_init_scale(&matrix, 0.72f, 0.72f, 0.72f);
    graphene_vec4_t offset;
    graphene_vec4_init(&offset, 0, 0, 0, 0);
    gtk_snapshot_push_color_matrix(s, &matrix, &offset);
  }
  // The tail is drawn before the column, so the bubble covers the place where they join. Only
  // these two are darkened; the quote, the badge, the avatar and the failed button keep their
  // colours.
  snapshot_child(*tail_, snapshot);
  snapshot_child(*column_, snapshot);
  // Must match the push above. The flag cannot change in between, so the same test serves for
  // both.
  if (dimmed_) gtk_snapshot_pop(s);
  snapshot_child(*reactionsBadge_, snapshot);
  snapshot_child(*avatar_, snapshot);
  snapshot_child(*failedIcon_, snapshot);
}

// Whether a point of the cell lies on the message's content. The gaps, the sender's name and the
// Edited row do not count.
bool MessageCellView::contentContains(double x, double y) const {
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{bubble_, attachmentsStack_, linkCard_}) {
    if (w->get_visible() && Contains(frameOf(*w), x, y)) return true;
  }
  return false;
}

Rect MessageCellView::contentFrame() const {
  Rect frame;
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{bubble_, attachmentsStack_, linkCard_}) {
    if (w->get_visible()) frame = Union(frame, frameOf(*w));
  }
  // With no visible content, or before the first allocation, the whole cell stands in, so callers
  // get a frame they can use.
  if (frame.empty()) return {0, 0, double(get_width()), double(get_height())};
  return frame;
}

// Brings the viewport's frame into the cell's coordinates. If the two share no window the gradient
// stays as it was.
void MessageCellView::updateGradient(Gtk::Widget& viewport) {
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(GTK_WIDGET(viewport.gobj()), GTK_WIDGET(gobj()), &r)) return;
  updateGradient(Rect{r.origin.x, r.origin.y, r.size.width, r.size.height});
}

void MessageCellView::updateGradient(Rect visible) {
  const Rect b = frameOf(*bubble_);
  // The gradient spans the visible part of the chat, not the single bubble, so it must be shifted
  // into the bubble's coordinates and updated as the chat moves. With the viewport's top at -100
  // and the bubble at 20, the area starts at -120.
  bubble_->setGradientArea({visible.x - b.x, visible.y - b.y, visible.width, visible.height});
  if (!tail_->get_visible() || gradientColors_.size() < 2) return;
  const Rect t = frameOf(*tail_);
  // The tail is small enough for one flat colour: the gradient's colour at the height of its
  // middle, so it fits the bubble beside it.
  const double at = gradientLocation(visible, t.y + t.height / 2);
  tail_->setColor(StyleColor::fixed(gradientColorAt(gradientColors_, at)));
}

// ---- input ----

void MessageCellView::clicked(Modifiers modifiers) {
  auto* d = delegate.get();
  // An unsent message does not answer to clicks, but contextMenuAt still asks the delegate for a
  // menu.
  if (!message_ || !d || message_->isUnsent) return;
  d->messageClicked(*message_, modifiers);
}

void MessageCellView::doubleClicked() {
  auto* d = delegate.get();
  if (!message_ || !d || message_->isUnsent) return;
  // The rule gets the time of selection as well, so it can tell a message selected by this very
  // double click from one selected earlier.
  if (doubleClickOpensPicker(isMessageSelected, selectedAt, now(), doubleClickInterval())) {
    d->showTapbackPicker(*message_, *bubble_);
  }
}

void MessageCellView::avatarClicked() {
  auto* d = delegate.get();
  if (!message_ || !d) return;
  auto menu = d->senderMenu(*message_);
  if (!menu) return;
  Rect a = frameOf(*avatar_);
  // Opens 4 px to the right of the avatar, level with its top, and without dimming, since the menu
  // is about the sender and not the message.
  showMenu(menu, a.x + a.width + 4, a.y, false);
}

void MessageCellView::contextMenuAt(double x, double y) {
  auto* d = delegate.get();
  if (!message_ || !d) return;
  // The secondary press is caught on the whole cell, so the avatar has to be picked out by its
  // frame.
  if (avatar_->get_visible() && Contains(frameOf(*avatar_), x, y)) {
    if (auto menu = d->senderMenu(*message_)) showMenu(menu, x, y, false);
    // Returns even when there is no sender menu, so the message's menu does not open over the
    // avatar.
    return;
  }
  auto menu = d->contextMenu(*message_, *this);
  if (!menu) return;
  showMenu(menu, x, y, true);
}

void MessageCellView::showMenu(const Glib::RefPtr<Gio::MenuModel>& model, double x, double y, bool dims) {
  // The old popover is still a child of the cell and must be let go before the assignment below
  // destroys it.
  if (menu_) menu_->unparent();
  menu_ = std::make_unique<Gtk::PopoverMenu>(model);
  menu_->set_parent(*this);
  menu_->set_has_arrow(false);
  // A rectangle of 1 by 1 makes the menu open at the point itself.
  menu_->set_pointing_to(Gdk::Rectangle(static_cast<int>(x), static_cast<int>(y), 1, 1));
  // However the menu ends, the column goes back to the selection state.
  menu_->signal_closed().connect([this] { setDimmed(isMessageSelected); });
  platform::ui::AddIconItems(*menu_);
  platform::ui::HideToolTipsWhileOpen(*menu_);
  if (dims) {
    setDimmed(true);
    // Called before the menu pops up, so the delegate can still add to it.
    if (auto* d = delegate.get()) d->willShowMenu(*menu_, *this);
  }
  // A popover needs a window to open in. In a cell outside any window the menu is made but not
  // shown.
  if (get_native()) menu_->popup();
}

void MessageCellView::setDimmed(bool dimmed) {
  if (dimmed == dimmed_) return;
  dimmed_ = dimmed;
  // Dimming changes the drawing alone, so no new layout is asked for.
  queue_draw();
}

}  // namespace app::cells
