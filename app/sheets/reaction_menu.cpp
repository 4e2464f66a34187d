/*
 * Draws the strip as two rows of hand-built buttons and turns a release on one of them into a
 * report. The strip reads the recent list once, while it is being built, and ties each button to
 * its emoji, or to none for the last button. A release inside a button closes the surrounding
 * popover and queues the report on the main loop. The queued call carries its own copies of the
 * callbacks, so it can run after the strip has been destroyed.
 */
#include "app/sheets/reaction_menu.h"

#include <gtk/gtk.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <algorithm>

#include "app/sheets/recent_reactions.h"
#include "platform/ui/dispose.h"
#include "platform/ui/style.h"

namespace app::sheets {
namespace {

// Selection (the accent at 0.3) wins over hover (the label colour at 0.1).
constexpr char kReactionMenuCSS[] = R"(
.orvane-emoji-button { border-radius: 9px; }
.orvane-emoji-button.hovered:not(.selected) { background-color: alpha(@view_fg_color, 0.1); }
.orvane-emoji-button.selected { background-color: alpha(@accent_bg_color, 0.3); }
.orvane-emoji-button label { font-size: 24px; }
)";

}  // namespace

// ---- a button ----

EmojiButton::EmojiButton(std::optional<std::string> emoji, bool selected)
    : Glib::ObjectBase("OrvaneEmojiButton"), emoji_(std::move(emoji)), selected_(selected) {
  platform::ui::AddStyleSheetOnce(kReactionMenuCSS);
  add_css_class("orvane-emoji-button");
  if (selected_) add_css_class("selected");
  // Content may be larger than the button; what sticks out is clipped.
  set_overflow(Gtk::Overflow::HIDDEN);
  if (emoji_) {
    auto label = std::make_unique<Gtk::Label>(*emoji_);
    label->set_justify(Gtk::Justification::CENTER);
    content_ = std::move(label);
  } else {
    auto image = std::make_unique<Gtk::Image>();
    image->set_from_icon_name("face-smile-symbolic");
    image->set_pixel_size(22);
    // The icon carries no text, so screen readers get this name. The -1 ends the argument list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(image->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "More Emoji", -1);
    content_ = std::move(image);
    set_tooltip_text("More Emoji");
  }
  // A plain widget has no container to manage its child, so the child is parented by hand here and
  // has to be unparented by hand in the destructor.
  content_->set_parent(*this);

  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_enter().connect([this](double, double) { setHovered(true); });
  motion->signal_leave().connect([this] { setHovered(false); });
  add_controller(motion);
  // The press stays with the button; its release decides.
  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  click->signal_released().connect([this](int, double x, double y) { released(x, y); });
  add_controller(click);
  leave_ = std::make_unique<platform::ui::ChildrenLeaveOnDispose>(*this);
}

EmojiButton::~EmojiButton() {
  // Both steps run in the destructor's body, before the members are destroyed, so the child has
  // left the button by the time content_ frees it.
  leave_.reset();
  platform::ui::UnparentChildren(*this);
}

void EmojiButton::setHovered(bool hovered) {
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  if (hovered) {
    add_css_class("hovered");
  } else {
    remove_css_class("hovered");
  }
}

void EmojiButton::released(double x, double y) {
  // The far edges are outside: on a button 38 wide, x = 37 is a click and x = 38 is not.
  const bool inside = x >= 0 && y >= 0 && x < get_width() && y < get_height();
  if (inside && onClick) onClick();
}

void EmojiButton::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                                int& natBaseline) const {
  // The content has no say in the size, so a wide emoji can't push the grid apart. The -1 means
  // that there is no baseline.
  minimum = natural = ReactionStripLayout::kButton;
  minBaseline = natBaseline = -1;
}

void EmojiButton::size_allocate_vfunc(int width, int height, int) {
  // The height is measured for the natural width found first. Content of 44 × 30 in a 38 × 38
  // button goes to (-3, 4) and so overhangs by 3 on either side.
  int minW = 0, natW = 0, minH = 0, natH = 0, b1 = 0, b2 = 0;
  content_->measure(Gtk::Orientation::HORIZONTAL, -1, minW, natW, b1, b2);
  content_->measure(Gtk::Orientation::VERTICAL, natW, minH, natH, b1, b2);
  // Centred both ways; content larger than the button keeps its own size.
  content_->size_allocate(Gtk::Allocation((width - natW) / 2, (height - natH) / 2, natW, natH), -1);
}

// ---- the strip ----

ReactionMenuView::ReactionMenuView(platform::mainloop::Env& env, std::optional<std::string> selected,
                                   std::function<void(const std::string&)> pickFn, std::function<void()> moreFn,
                                   platform::defaults::Defaults& defaults)
    : Glib::ObjectBase("OrvaneReactionMenuView"),
      onPick(std::move(pickFn)),
      onMore(std::move(moreFn)),
      env_(env),
      defaults_(defaults) {
  // The entries are optional so that both rows share one type, in which an empty entry stands for
  // More Emoji.
  std::vector<std::optional<std::string>> upper(kDefaultReactions.begin(), kDefaultReactions.end());
  std::vector<std::optional<std::string>> lower;
  for (auto& e : recentReactions(defaults_)) lower.emplace_back(std::move(e));
  lower.emplace_back(std::nullopt);  // More Emoji
  // The longer row sets the width. Six columns give 38 × 6 + 4 × 5 + 28 = 276.
  const int columns = static_cast<int>(std::max(upper.size(), lower.size()));
  set_size_request(ReactionStripLayout::width(columns), ReactionStripLayout::kHeight);
  for (bool upperRow : {true, false}) {
    const auto& row = upperRow ? upper : lower;
    for (size_t c = 0; c < row.size(); ++c) {
      // The button without an emoji is never marked, and without a current reaction none is.
      const bool isSelected = row[c] && selected && *row[c] == *selected;
      auto* button = Gtk::make_managed<EmojiButton>(row[c], isSelected);
      button->set_size_request(ReactionStripLayout::kButton, ReactionStripLayout::kButton);
      // The button keeps its own copy of the emoji, as the row vectors end with this constructor.
      button->onClick = [this, emoji = row[c]] { pick(emoji); };
      put(*button, ReactionStripLayout::x(static_cast<int>(c)), ReactionStripLayout::y(upperRow));
      buttons_.push_back(button);
    }
  }
}

ReactionMenuView::~ReactionMenuView() = default;

void ReactionMenuView::pick(std::optional<std::string> emoji) {
  // A strip that stands outside a popover has nothing to close and still reports.
  if (GtkWidget* menu = gtk_widget_get_ancestor(GTK_WIDGET(gobj()), GTK_TYPE_POPOVER)) {
    gtk_popover_popdown(GTK_POPOVER(menu));
  }
  // Once the menu has gone: the callbacks as they were at the click; the
  // strip itself may be gone by then, so the call is not tied to it.
  env_.idle(G_PRIORITY_DEFAULT_IDLE,
      [emoji = std::move(emoji), pickFn = onPick, moreFn = onMore, defaults = &defaults_] {
        // An empty emoji comes from the More Emoji button, and nothing is recorded for it. The
        // defaults are held by pointer, so they have to live until this call has run.
        if (!emoji) {
          if (moreFn) moreFn();
          return;
        }
        // Recorded before the report, so a callback that reads the recent list already finds the
        // pick in it.
        recordRecentReaction(*defaults, *emoji);
        if (pickFn) pickFn(*emoji);
      });
}

}  // namespace app::sheets
