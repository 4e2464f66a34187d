/*
 * Draws the reactions pill in its own snapshot code and leaves the emoji text, the click and the
 * keyboard to the button underneath. The constructor builds the label that configure() and text()
 * use, so configure() can be called again at any time to replace the text, accessible name and
 * colours. The fill is kept as a StyleColor and resolved for the current appearance at each draw,
 * as is the border.
 */
#include "app/cells/reactions_badge.h"

#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include "app/cells/message_cell_rules.h"
#include "platform/ui/row_table.h"
#include "platform/ui/style.h"

namespace app::cells {
namespace {

// Drawn by the badge itself: no theme background, border or shadow. The
// pill fills the content box, so the label's 5 px on each side are its
// margins, not padding (which would lie outside the pill).
constexpr const char* kBadgeStyle =
    "button.orvane-reactions-badge, button.orvane-reactions-badge:hover, button.orvane-reactions-badge:active {"
    " padding: 0; min-height: 24px; min-width: 24px; border: none; border-radius: 12px;"
    " background: none; box-shadow: none; }"
    "button.orvane-reactions-badge label { font-size: 13px; }"
    "button.orvane-reactions-badge.mine label { color: white; }";

GdkRGBA BadgeGdk(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

}  // namespace

ReactionsBadge::ReactionsBadge() : Glib::ObjectBase("OrvaneReactionsBadge") {
  platform::ui::AddStyleSheetOnce(kBadgeStyle);
  add_css_class("orvane-reactions-badge");
  set_has_frame(false);
  set_focus_on_click(false);
  set_tooltip_text("Show Reactions");
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_single_line_mode(true);
  // The pointer passes through the label, so the button itself is the target over its whole area.
  label->set_can_target(false);
  label->set_margin_start(5);
  label->set_margin_end(5);
  set_child(*label);
  label_ = label;
  // onClick is looked up at each click, so it may be set or replaced after construction, and an
  // empty one is skipped.
  signal_clicked().connect([this] {
    if (onClick) onClick();
  });
  platform::ui::MarkTakesPress(*this);
  styleHandler_ = watchAppearance(*this);
}

ReactionsBadge::~ReactionsBadge() { unwatchAppearance(styleHandler_); }

void ReactionsBadge::configure(const std::vector<std::string>& emojis, bool mine, Rgba color) {
  const std::string text = reactionsBadgeText(emojis);
  label_->set_text(text);
  accessibleLabel_ = "Reactions: " + text;
  // The property list is variadic and ends with -1; without that end mark GTK would read on past
  // the arguments.
  gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, accessibleLabel_.c_str(), -1);
  mine_ = mine;
  fill_ = mine ? StyleColor::fixed(color) : StyleColor::incomingBubble();
  if (mine) {
    // The class turns the label white through the style sheet, while the fill comes from fill_.
    // Both have to change together, and the class must go again when a badge is reused.
    add_css_class("mine");
  } else {
    remove_css_class("mine");
  }
  queue_draw();
}

std::string ReactionsBadge::text() const { return label_->get_text(); }

void ReactionsBadge::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  if (w > 0 && h > 0) {
    GtkSnapshot* s = snapshot->gobj();
    const Appearance a = currentAppearance();
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
    GskRoundedRect pill;
    // The radius never exceeds half the height: 24 high gives 12, 20 high gives 10.
    gsk_rounded_rect_init_from_rect(&pill, &bounds, std::min(12.f, h / 2));
    gtk_snapshot_push_rounded_clip(s, &pill);
    GdkRGBA fill = BadgeGdk(fill_.in(a));
    gtk_snapshot_append_color(s, &fill, &bounds);
    // The pop ends the rounded clip, so the border and the label are drawn outside it.
    gtk_snapshot_pop(s);
    GdkRGBA edge = BadgeGdk(namedColor(NamedColor::windowBackground, a));
    const float widths[4] = {2, 2, 2, 2};
    const GdkRGBA colors[4] = {edge, edge, edge, edge};
    gtk_snapshot_append_border(s, &pill, widths, colors);
  }
  // Comes last so that the label lies on top of the fill.
  Gtk::Button::snapshot_vfunc(snapshot);  // the label
}

}  // namespace app::cells
