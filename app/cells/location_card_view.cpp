/*
 * Shows a shared place as a clickable card: a map on top, a title of up to two lines and a
 * one-line subtitle below. The constructor builds the labels and settles the picture's key, then
 * takes the picture from the snapshots' memory or asks for it and shows a placeholder, or an
 * earlier fallback, until showMap() is called back. Measuring and allocating both go through
 * labelsHeight(), so their spacings have to change together. Drawing reads the current appearance
 * on each pass, while the map keeps the one it was asked for in.
 */
#include "app/cells/location_card_view.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/window.h>

#include <cmath>

#include "app/cells/attachment_rules.h"
#include "app/cells/bubble_view.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/row_table.h"

namespace app::cells {
namespace {

constexpr int kPlaceInset = 12;
// The attribution's padding on its backing, inside the map's corner.
constexpr int kAttributionPad = 4;

GdkRGBA PlaceRgba(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

// Sets an absolute size, in Pango units and not in points: 13 pixels become 13 * 1024 = 13312. The
// list takes over the attributes put in it, and the label holds its own reference to the list, so
// only the list is released here.
void SetPixelFont(Gtk::Label& label, int pixels, bool semibold) {
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(pixels * PANGO_SCALE));
  if (semibold) pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  gtk_label_set_attributes(label.gobj(), attrs);
  pango_attr_list_unref(attrs);
}

}  // namespace

LocationCardView::LocationCardView(Location location, double maxWidth, MapSnapshots& snapshots)
    : Glib::ObjectBase("OrvaneLocationCardView"), location_(std::move(location)), width_(locationCardWidth(maxWidth)) {
  // The window is looked up at the click, as the card has no root yet while it is built. Outside a
  // window the cast gives null.
  openURI = [this](const std::string& uri) {
    widgets::OpenInDefaultApplication(dynamic_cast<Gtk::Window*>(get_root()), uri, "this location");
  };
  styleHandler_ = watchAppearance(*this);
  platform::ui::MarkTakesPress(*this);

  title_ = Gtk::make_managed<Gtk::Label>(locationTitle(location_));
  title_->set_xalign(0);
  title_->set_wrap(true);
  title_->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  title_->set_lines(2);
  title_->set_ellipsize(Pango::EllipsizeMode::END);
  // The labels take no pointer events, so a press on the text reaches the card's own gesture.
  title_->set_can_target(false);
  SetPixelFont(*title_, 13, true);
  title_->set_parent(*this);
  subtitle_ = Gtk::make_managed<Gtk::Label>(locationSubtitle(location_));
  subtitle_->set_xalign(0);
  subtitle_->set_single_line_mode(true);
  subtitle_->set_ellipsize(Pango::EllipsizeMode::END);
  subtitle_->add_css_class("dim-label");
  subtitle_->set_can_target(false);
  SetPixelFont(*subtitle_, 11, false);
  subtitle_->set_parent(*this);

  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  // The gesture is captured as a plain pointer: a RefPtr held by its own handler would keep the
  // gesture alive for good.
  click->signal_released().connect([this, c = click.get()](int, double, double) {
    c->set_state(Gtk::EventSequenceState::CLAIMED);
    this->click(c->get_current_event_state());
  });
  add_controller(click);

  // The map is decided once per card, in the appearance of the moment.
  MapSnapshots& maps = snapshots;
  // The label exists only when the source states an attribution, and starts hidden: showMap()
  // reveals it for a picture made of tiles.
  if (!maps.attribution().empty()) {
    attribution_ = Gtk::make_managed<Gtk::Label>(maps.attribution());
    attribution_->set_single_line_mode(true);
    attribution_->set_ellipsize(Pango::EllipsizeMode::END);
    attribution_->set_can_target(false);
    attribution_->set_visible(false);
    SetPixelFont(*attribution_, 9, false);
    attribution_->set_parent(*this);
  }
  const Appearance look = currentAppearance();
  // The key holds the capped width, so cards given 420 and 300 both ask for a picture 300 wide and
  // share it.
  key_ = snapshotKey(location_, width_, kLocationMapHeight, look);
  if (auto hit = maps.cached(key_)) {
    showMap(hit, maps.usesTiles());
    return;
  }
  // Tiles that failed earlier in this run: the drawn picture until they come.
  if (auto drawn = maps.fallback(key_)) showMap(drawn, false);
  // The guard covers the card and not the work: if the card goes first, the callback does nothing,
  // but the picture is still made and kept under its key for the next card.
  maps.render(key_, location_, width_, kLocationMapHeight, look,
              lifetime_.guard([this](const Glib::RefPtr<Gdk::Texture>& picture, bool fromTiles) {
                showMap(picture, fromTiles);
              }));
}

// May run twice for one card, first with the fallback and later with the composed map. The map
// area has a fixed size, so a new picture needs a redraw and no new layout.
void LocationCardView::showMap(const Glib::RefPtr<Gdk::Texture>& picture, bool fromTiles) {
  map_ = picture;
  if (attribution_) attribution_->set_visible(fromTiles);
  queue_draw();
}

LocationCardView::~LocationCardView() {
  // Ended before anything is taken down, so that a picture arriving late cannot call showMap() on
  // a card half gone.
  lifetime_.end();
  unwatchAppearance(styleHandler_);
  platform::ui::UnparentChildren(*this);
}

void LocationCardView::click(Gdk::ModifierType state) {
  Gdk::ModifierType held = pressModifiers(state);
  // A click with such a modifier held stops here even when onSelect is unset: it does not fall
  // through to opening the place.
  if (held != kNoModifiers) {
    if (onSelect) onSelect(held);
    return;
  }
  if (openURI) openURI(geoURI(location_));
}

// ---- layout and drawing ----

int LocationCardView::labelsHeight(int width, int* titleHeight) const {
  // A card 300 wide leaves 300 - 24 = 276 for the text. The floor of 0 keeps a very narrow card
  // from passing a negative width to measure(), where -1 would mean no limit.
  const int labelWidth = std::max(0, width - 2 * kPlaceInset);
  int minimum = 0, title = 0, subtitle = 0, mb = 0, nb = 0;
  title_->measure(Gtk::Orientation::VERTICAL, labelWidth, minimum, title, mb, nb);
  subtitle_->measure(Gtk::Orientation::VERTICAL, labelWidth, minimum, subtitle, mb, nb);
  if (titleHeight) *titleHeight = title;
  // The 2 is the gap between the labels; size_allocate_vfunc() takes it off again to get the
  // subtitle's height.
  return title + 2 + subtitle;
}

Gtk::SizeRequestMode LocationCardView::get_request_mode_vfunc() const {
  return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH;
}

void LocationCardView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                     int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  const int width = static_cast<int>(std::lround(width_));
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // Minimum and natural are equal, so the card does not offer to shrink below its width.
    minimum = natural = width;
    return;
  }
  // Map, gap of 8, labels, bottom margin of 9. With a title 18 high and a subtitle 15 high: 150 +
  // 8 + (18 + 2 + 15) + 9 = 202. A negative for_size means that no width was given, and the card's
  // own is used.
  minimum = natural =
      static_cast<int>(kLocationMapHeight) + 8 + labelsHeight(for_size < 0 ? width : for_size, nullptr) + 9;
}

void LocationCardView::size_allocate_vfunc(int width, int, int) {
  int titleHeight = 0;
  const int labels = labelsHeight(width, &titleHeight);
  const int labelWidth = std::max(0, width - 2 * kPlaceInset);
  const int top = static_cast<int>(kLocationMapHeight) + 8;
  title_->size_allocate(Gtk::Allocation(kPlaceInset, top, labelWidth, titleHeight), -1);
  subtitle_->size_allocate(Gtk::Allocation(kPlaceInset, top + titleHeight + 2, labelWidth, labels - titleHeight - 2),
                           -1);
  if (attribution_ && attribution_->get_visible()) {
    int minimum = 0, natural = 0, mb = 0, nb = 0, h = 0;
    attribution_->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
    // At most the card's width less the padding on both sides, 300 - 8 = 292; a longer text is
    // ellipsized. It is then set against the right edge, ending 1 above the map's lower edge.
    const int w = std::min(natural, std::max(0, width - 2 * kAttributionPad));
    attribution_->measure(Gtk::Orientation::VERTICAL, w, minimum, h, mb, nb);
    attribution_->size_allocate(Gtk::Allocation(width - w - kAttributionPad, static_cast<int>(kLocationMapHeight) - h - 1,
                                                w, h),
                                -1);
  }
}

void LocationCardView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  const Appearance look = currentAppearance();
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &bounds, 16);
  // Rounds the corners of all that follows, the map and the children included. Each push needs its
  // pop: this one is matched by the last call of the method.
  gtk_snapshot_push_rounded_clip(s, &round);
  GdkRGBA background = PlaceRgba(incomingBubbleColor(look));
  gtk_snapshot_append_color(s, &background, &bounds);
  graphene_rect_t mapArea = GRAPHENE_RECT_INIT(0, 0, w, static_cast<float>(kLocationMapHeight));
  if (map_) {
    gtk_snapshot_append_texture(s, map_->gobj(), &mapArea);
  } else {
    GdkRGBA placeholder = PlaceRgba(namedColor(NamedColor::quaternaryLabel, look));
    gtk_snapshot_append_color(s, &placeholder, &mapArea);
  }
  if (attribution_ && attribution_->get_visible()) {
    // A pale (in dark: deep) backing keeps the attribution readable on any map.
    const Gtk::Allocation a = attribution_->get_allocation();
    // Reaches from 3 left of the label to the card's right edge: the label ends at width - 4, and
    // x - 3 plus its width + 7 comes to width. Downwards it runs from 1 above the label to the
    // map's lower edge.
    graphene_rect_t backing = GRAPHENE_RECT_INIT(static_cast<float>(a.get_x() - kAttributionPad + 1),
                                                 static_cast<float>(a.get_y() - 1),
                                                 static_cast<float>(a.get_width() + 2 * kAttributionPad - 1),
                                                 static_cast<float>(kLocationMapHeight) - static_cast<float>(a.get_y() - 1));
    GskRoundedRect corner;
    const graphene_size_t round{4, 4}, square{0, 0};
    // Only the top left corner is rounded, as the other three lie on edges of the map.
    gsk_rounded_rect_init(&corner, &backing, &round, &square, &square, &square);
    GdkRGBA tone = look == Appearance::dark ? GdkRGBA{0, 0, 0, 0.55f} : GdkRGBA{1, 1, 1, 0.72f};
    gtk_snapshot_push_rounded_clip(s, &corner);
    gtk_snapshot_append_color(s, &tone, &backing);
    gtk_snapshot_pop(s);
  }
  // Children come last, or the background, the map and the backing would cover the texts.
  for (auto* child = get_first_child(); child; child = child->get_next_sibling()) snapshot_child(*child, snapshot);
  gtk_snapshot_pop(s);
}

}  // namespace app::cells
