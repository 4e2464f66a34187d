/*
 * Shows message reactions as rows of badges, each an emoji in a thought bubble above an avatar.
 * ReactionsLayout turns an entry count into a total size and one origin per badge, and
 * ReactionsViewController places a ReactionPersonView at each of those origins in a Gtk::Fixed. A
 * badge measures to a constant size, so the computed grid and the real widgets agree. Control
 * starts at the static show(), which ties the controller's lifetime to the popover it returns.
 */
#include "app/sheets/reactions_view.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

#include "app/images/avatar_images.h"
#include "app/text/date_texts.h"
#include "app/widgets/avatar_view.h"
#include "platform/ui/dispose.h"
#include "platform/ui/style.h"
#include "platform/ui/tool_tips.h"

namespace app::sheets {
namespace {

constexpr char kReactionsCSS[] = R"(
.orvane-reaction-emoji { font-size: 34px; }
)";

// kAvatarTop + kAvatarSize equals kBadgeHeight (92 + 40 = 132), so the avatar ends flush with the
// badge. kEmojiCentre matches the centre of the first oval in snapshot_vfunc; change the two
// together.
constexpr int kAvatarSize = 40;
constexpr int kAvatarTop = 92;
constexpr int kEmojiCentre = 38;

bool DarkStyle() { return adw_style_manager_get_dark(adw_style_manager_get_default()); }

}  // namespace

// With 8 entries there are (8 + 5) / 6 = 2 rows. The widest is 6 * 76 - 5 * 4 = 436, so the width
// is 464. The second row is 148 wide and starts at x = 14 + (436 - 148) / 2 = 158, y = 8 + 146 =
// 154.
ReactionsLayout ReactionsLayout::of(size_t count) {
  ReactionsLayout l;
  // Without this return the n - 1 terms would turn negative and give an empty list a size of 32 by
  // 10.
  if (count == 0) return l;
  const size_t rows = (count + kPerRow - 1) / kPerRow;
  auto rowWidth = [](size_t n) { return static_cast<int>(n) * kBadgeWidth - static_cast<int>(n - 1) * kOverlap; };
  const int widest = rowWidth(std::min<size_t>(count, kPerRow));
  l.width = widest + 2 * kSide;
  l.height = static_cast<int>(rows) * kBadgeHeight + static_cast<int>(rows - 1) * kRowSpacing + kTop + kBottom;
  l.origins.reserve(count);
  for (size_t r = 0; r < rows; ++r) {
    const size_t first = r * kPerRow;
    const size_t n = std::min<size_t>(kPerRow, count - first);
    // A shorter row is centred under the widest.
    const int x0 = kSide + (widest - rowWidth(n)) / 2;
    const int y = kTop + static_cast<int>(r) * (kBadgeHeight + kRowSpacing);
    // Neighbours are 72 apart, so a full row runs from x = 14 to x = 374.
    for (size_t i = 0; i < n; ++i) l.origins.push_back({x0 + static_cast<int>(i) * (kBadgeWidth - kOverlap), y});
  }
  return l;
}

std::string reactionToolTip(const ReactionEntry& entry, text::DateTexts& dates) {
  if (!entry.date) return entry.name;
  return entry.name + ", " + dates.readTimeText(*entry.date);
}

// ---- one badge ----

struct ReactionPersonView::Parts {
  Gtk::Label emoji;
  widgets::AvatarView avatar;
  // Declared last, so it is destroyed first, while the emoji and the avatar still exist.
  platform::ui::ChildrenLeaveOnDispose leave;
  Parts(ReactionPersonView& owner, images::AvatarImages& images) : avatar(images), leave(owner) {}
};

// The name given to Glib::ObjectBase registers a GType for the class. The children are attached by
// hand with set_parent, so this class must also allocate, draw and unparent them itself. The style
// handler is tied to this object and goes away with it.
ReactionPersonView::ReactionPersonView(const ReactionEntry& entry, text::DateTexts& dates,
                                       images::AvatarImages& images)
    : Glib::ObjectBase("OrvaneReactionPersonView") {
  platform::ui::AddStyleSheetOnce(kReactionsCSS);
  parts_ = std::make_unique<Parts>(*this, images);
  set_tooltip_text(reactionToolTip(entry, dates));
  parts_->emoji.set_text(entry.emoji);
  parts_->emoji.add_css_class("orvane-reaction-emoji");
  parts_->emoji.set_justify(Gtk::Justification::CENTER);
  parts_->emoji.set_parent(*this);
  parts_->avatar.set(entry.name, entry.avatarURL);
  parts_->avatar.set_parent(*this);
  // The bubble is drawn again when the style turns light or dark.
  g_signal_connect_object(adw_style_manager_get_default(), "notify::dark",
                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { gtk_widget_queue_draw(GTK_WIDGET(self)); }),
                          gobj(), G_CONNECT_DEFAULT);
}

// The body runs before parts_ is destroyed, so the children are detached while they are still
// alive.
ReactionPersonView::~ReactionPersonView() { platform::ui::UnparentChildren(*this); }

Gtk::Widget& ReactionPersonView::emojiLabel() { return parts_->emoji; }
Gtk::Widget& ReactionPersonView::avatar() { return parts_->avatar; }

std::array<float, 4> ReactionPersonView::bubbleFill(bool dark) {
  return dark ? std::array<float, 4>{1, 1, 1, 0.16f} : std::array<float, 4>{1, 1, 1, 1};
}

void ReactionPersonView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                       int& minBaseline, int& natBaseline) const {
  // Minimum and natural are equal and ignore the content, so a wide emoji cannot push a badge off
  // the grid.
  minimum = natural =
      orientation == Gtk::Orientation::HORIZONTAL ? ReactionsLayout::kBadgeWidth : ReactionsLayout::kBadgeHeight;
  minBaseline = natBaseline = -1;
}

void ReactionPersonView::size_allocate_vfunc(int width, int, int) {
  int min = 0, nat = 0, b1 = 0, b2 = 0;
  parts_->emoji.measure(Gtk::Orientation::HORIZONTAL, -1, min, nat, b1, b2);
  // Text wider than the badge keeps its natural width and hangs over equally on both sides: at 90
  // wide in a 76 badge, x is (76 - 90) / 2 = -7.
  const int labelWidth = std::max(nat, width);
  parts_->emoji.measure(Gtk::Orientation::VERTICAL, labelWidth, min, nat, b1, b2);
  parts_->emoji.size_allocate(Gtk::Allocation((width - labelWidth) / 2, kEmojiCentre - nat / 2, labelWidth, nat), -1);
  parts_->avatar.size_allocate(Gtk::Allocation((width - kAvatarSize) / 2, kAvatarTop, kAvatarSize, kAvatarSize), -1);
}

void ReactionPersonView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const float w = static_cast<float>(get_width());
  const float h = static_cast<float>(get_height());
  // A soft shadow below the bubble (y grows downwards here, so the
  // shadow's downward offset is positive).
  GskShadow shadow{GdkRGBA{0, 0, 0, 0.12f}, 0, 2, 6};
  gtk_snapshot_push_shadow(s, &shadow, 1);
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
  cairo_t* cr = gtk_snapshot_append_cairo(s, &bounds);
  const auto fill = bubbleFill(DarkStyle());
  cairo_set_source_rgba(cr, fill[0], fill[1], fill[2], fill[3]);
  // The first two ovals overlap between y = 61 and 68. Winding keeps that part filled where
  // even-odd would cut a hole, and one fill for all three ovals keeps a translucent colour from
  // doubling there.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  const double midX = w / 2.0;
  // Three ovals: the bubble round the emoji and two small ones leading down to the avatar.
  for (auto [cy, r] : {std::pair{38.0, 30.0}, std::pair{68.0, 7.0}, std::pair{82.5, 3.5}}) {
    // Without a new sub-path, cairo would join the previous oval to the start of this arc with a
    // line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, midX, cy, r, 0, 2 * G_PI);
    cairo_close_path(cr);
  }
  cairo_fill(cr);
  // The cairo context has to be finished before the pop that closes the shadow node. The children
  // are drawn after that pop, so they lie over the bubble and cast no shadow.
  cairo_destroy(cr);
  gtk_snapshot_pop(s);
  snapshot_child(parts_->emoji, snapshot);
  snapshot_child(parts_->avatar, snapshot);
}

// ---- the list ----

ReactionsViewController::ReactionsViewController(std::vector<Entry> entries, text::DateTexts& dates,
                                                 images::AvatarImages& images)
    : entries_(std::move(entries)),
      dates_(&dates),
      images_(&images),
      layout_(ReactionsLayout::of(entries_.size())) {}

ReactionsViewController::~ReactionsViewController() = default;

Gtk::Widget& ReactionsViewController::view() {
  if (view_) return *view_;
  auto fixed = std::make_unique<Gtk::Fixed>();
  fixed->set_size_request(layout_.width, layout_.height);
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto* badge = Gtk::make_managed<ReactionPersonView>(entries_[i], *dates_, *images_);
    // The layout was computed from entries_.size(), so origins has an element for each i.
    fixed->put(*badge, layout_.origins[i].x, layout_.origins[i].y);
  }
  view_ = std::move(fixed);
  return *view_;
}

// Empty until view() has run. The pointers are borrowed from the view, and child order is the
// order in which view() put the badges.
std::vector<ReactionPersonView*> ReactionsViewController::badges() const {
  std::vector<ReactionPersonView*> out;
  if (!view_) return out;
  for (auto* child = view_->get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* badge = dynamic_cast<ReactionPersonView*>(child)) out.push_back(badge);
  }
  return out;
}

Gtk::Popover* ReactionsViewController::show(std::vector<Entry> entries, Gtk::Widget& anchor, text::DateTexts& dates,
                                            images::AvatarImages& images) {
  if (entries.empty()) return nullptr;
  auto* controller = new ReactionsViewController(std::move(entries), dates, images);
  auto* popover = Gtk::make_managed<Gtk::Popover>();
  // The popover owns the controller; it goes when the popover is finalized,
  // after GTK has taken the content out.
  g_object_set_data_full(G_OBJECT(popover->gobj()), "orvane-reactions-controller", controller,
                         [](gpointer p) { delete static_cast<ReactionsViewController*>(p); });
  popover->set_child(controller->view());
  popover->set_autohide(true);
  // The anchor takes the reference to the managed popover here, so unparenting it on close can
  // release it and, with it, the controller.
  popover->set_parent(anchor);
  platform::ui::HideToolTipsWhileOpen(*popover);
  platform::ui::UnparentWhenClosed(*popover);
  popover->popup();
  return popover;
}

}  // namespace app::sheets
