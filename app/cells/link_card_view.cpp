/*
 * Lays out and paints one link preview and turns pointer input into actions. configure() stores
 * the preview, fills the labels and fixes the picture height; rows() turns that state into label
 * positions, and both measuring and allocation call it so that they agree. Painting uses the same
 * picture height plus the pressed flag. Pointer events go through press_, whose outcome chooses
 * between selecting, opening and dragging, and the three callbacks carry the result out.
 */
#include "app/cells/link_card_view.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>

#include "app/cells/attachment_drag.h"
#include "app/cells/bubble_view.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/row_table.h"

namespace app::cells {
namespace {

constexpr int kSideInset = 12;
constexpr int kTitleGap = 8;
constexpr int kLineGap = 2;
constexpr int kBottomInset = 9;
constexpr float kCornerRadius = 16;

// The label is no pointer target, so presses on text reach the card's own gesture. Absolute font
// sizes are in Pango units: 13 px becomes 13 * 1024 = 13312.
Gtk::Label* NewCardLabel(int pixelSize, PangoWeight weight, int lines, bool dim) {
  auto* label = Gtk::make_managed<Gtk::Label>("");
  label->set_xalign(0);
  label->set_can_target(false);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  if (lines > 1) {
    label->set_wrap(true);
    label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    label->set_lines(lines);
  } else {
    label->set_single_line_mode(true);
  }
  if (dim) label->add_css_class("dim-label");
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(pixelSize * PANGO_SCALE));
  if (weight != PANGO_WEIGHT_NORMAL) pango_attr_list_insert(attrs, pango_attr_weight_new(weight));
  gtk_label_set_attributes(label->gobj(), attrs);
  // The label holds its own reference to the list, so the one made here is given up.
  pango_attr_list_unref(attrs);
  return label;
}

// The result holds for this width only, because wrapped text grows taller as it gets narrower.
int CardLabelHeight(const Gtk::Label& label, int width) {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  label.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, mb, nb);
  return natural;
}

GdkRGBA CardColor(Rgba c) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(c.alpha)};
}

}  // namespace

// Where the labels sit for a card width: tops and heights (0 when hidden).
struct LinkCardView::Rows {
  int labelWidth = 0;
  int titleTop = 0, titleHeight = 0;
  int subtitleTop = 0, subtitleHeight = 0;
  int siteTop = 0, siteHeight = 0;
  int height = 0;
};

LinkCardView::LinkCardView() : Glib::ObjectBase("OrvaneLinkCardView") {
  // The root is looked up at click time, since the card is in no window while it is being built.
  // The cast gives null when the root is not a Gtk::Window.
  openLink = [this](const std::string& url) {
    widgets::OpenInDefaultApplication(dynamic_cast<Gtk::Window*>(get_root()), url, "this link");
  };
  startDrag = [this](GdkContentProvider* content, Glib::RefPtr<Gdk::Paintable> icon) {
    beginPointerDrag(*this, content, icon);
  };
  set_overflow(Gtk::Overflow::HIDDEN);
  styleHandler_ = watchAppearance(*this);
  platform::ui::MarkTakesPress(*this);

  titleLabel_ = NewCardLabel(13, PANGO_WEIGHT_SEMIBOLD, 3, false);
  subtitleLabel_ = NewCardLabel(12, PANGO_WEIGHT_NORMAL, 2, true);
  siteLabel_ = NewCardLabel(11, PANGO_WEIGHT_NORMAL, 1, true);
  // The order of parenting is also the painting order, as snapshot_vfunc() walks the children from
  // first to last.
  titleLabel_->set_parent(*this);
  subtitleLabel_->set_parent(*this);
  siteLabel_->set_parent(*this);

  addPressGesture(*this, {[this](double x, double y, Gdk::ModifierType state) { pointerPressed(x, y, state); },
                          [this](double x, double y) { pointerMoved(x, y); }, [this] { pointerReleased(); },
                          [this] {
                            // Ends the press without calling release(), so neither onSelect nor
                            // openLink runs.
                            press_.cancel();
                            setPressed(false);
                          }});
}

LinkCardView::~LinkCardView() {
  unwatchAppearance(styleHandler_);
  // GTK expects a widget to have no children left when it is finalized.
  platform::ui::UnparentChildren(*this);
}

void LinkCardView::configure(const LinkPreview& preview, double width) {
  url_ = preview.url;
  title_ = preview.title;
  // The null name removes a cursor set by an earlier configure(), which matters when a card goes
  // from a link to none.
  gtk_widget_set_cursor_from_name(GTK_WIDGET(gobj()), url_ ? "pointer" : nullptr);
  width_ = std::max(0.0, width);

  titleLabel_->set_text(collapseWhitespace(preview.title));
  std::string subtitle = preview.subtitle ? collapseWhitespace(*preview.subtitle) : std::string();
  subtitleLabel_->set_text(subtitle);
  // Tested after collapsing, so a subtitle of only white space takes up no line. The site below
  // goes by presence instead: an empty string keeps its line.
  subtitleLabel_->set_visible(!subtitle.empty());
  siteLabel_->set_text(preview.site.value_or(""));
  siteLabel_->set_visible(preview.site.has_value());

  image_ = preview.image;
  std::optional<PreviewSize> size = preview.imageSize;
  // The texture's own size counts only when the preview gives none, so a given size fixes the
  // height before the picture arrives and the card does not jump.
  if (!size && image_) size = PreviewSize{static_cast<double>(image_->get_width()), static_cast<double>(image_->get_height())};
  pictureHeight_ = linkPictureHeight(size, width_);
  queue_resize();
  // A new preview can need exactly the same size as the old one, so a redraw is asked for as well.
  queue_draw();
}

// ---- layout and drawing ----

LinkCardView::Rows LinkCardView::rows(int width) const {
  // y runs down the card. With a picture 157 high the title starts at 157 + 8 = 165; if it is 18
  // high, a visible subtitle starts at 165 + 18 + 2 = 185.
  Rows r;
  // A card 300 wide leaves 276 for text; one narrower than 24 gives 0 instead of a negative width.
  r.labelWidth = std::max(0, width - 2 * kSideInset);
  int y = static_cast<int>(pictureHeight_) + kTitleGap;
  r.titleTop = y;
  r.titleHeight = CardLabelHeight(*titleLabel_, r.labelWidth);
  y += r.titleHeight;
  // A hidden label drops its gap along with its height.
  if (subtitleLabel_->get_visible()) {
    y += kLineGap;
    r.subtitleTop = y;
    r.subtitleHeight = CardLabelHeight(*subtitleLabel_, r.labelWidth);
    y += r.subtitleHeight;
  }
  if (siteLabel_->get_visible()) {
    y += kLineGap;
    r.siteTop = y;
    r.siteHeight = CardLabelHeight(*siteLabel_, r.labelWidth);
    y += r.siteHeight;
  }
  r.height = y + kBottomInset;
  return r;
}

Gtk::SizeRequestMode LinkCardView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void LinkCardView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                 int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  const int width = static_cast<int>(std::lround(width_));
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // Minimum and natural are equal, so the card asks for exactly the configured width.
    minimum = natural = width;
    return;
  }
  // A negative for_size means that the caller has no width in mind, so the configured one is used.
  minimum = natural = rows(for_size < 0 ? width : for_size).height;
}

void LinkCardView::size_allocate_vfunc(int width, int, int baseline) {
  // Worked out again for the width actually given, which can differ from width_. The given height
  // is not used; the rows stay packed from the top.
  Rows r = rows(width);
  titleLabel_->size_allocate(Gtk::Allocation(kSideInset, r.titleTop, r.labelWidth, r.titleHeight), baseline);
  if (subtitleLabel_->get_visible()) {
    subtitleLabel_->size_allocate(Gtk::Allocation(kSideInset, r.subtitleTop, r.labelWidth, r.subtitleHeight), -1);
  }
  if (siteLabel_->get_visible()) {
    siteLabel_->size_allocate(Gtk::Allocation(kSideInset, r.siteTop, r.labelWidth, r.siteHeight), -1);
  }
}

void LinkCardView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
  GskRoundedRect round;
  gsk_rounded_rect_init_from_rect(&round, &bounds, kCornerRadius);
  // Cuts everything up to the last pop to the round corners, picture and press shade included.
  gtk_snapshot_push_rounded_clip(s, &round);
  GdkRGBA background = CardColor(incomingBubbleColor(currentAppearance()));
  gtk_snapshot_append_color(s, &background, &bounds);

  const float ph = static_cast<float>(pictureHeight_);
  if (image_ && ph > 0 && w > 0) {
    // Cover: the picture fills the area and is cropped around its centre.
    const float iw = static_cast<float>(image_->get_width()), ih = static_cast<float>(image_->get_height());
    // The larger ratio leaves no bare strip. A 400 x 400 picture in an area of 300 x 157 has
    // ratios 0.75 and 0.3925, so it is drawn 300 x 300, starting at (157 - 300) / 2 = -71.5.
    const float scale = std::max(w / iw, ph / ih);
    graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, w, ph);
    graphene_rect_t drawn = GRAPHENE_RECT_INIT((w - iw * scale) / 2, (ph - ih * scale) / 2, iw * scale, ih * scale);
    // Without this clip the overhanging part of the picture would run under the title.
    gtk_snapshot_push_clip(s, &area);
    gtk_snapshot_append_texture(s, image_->gobj(), &drawn);
    gtk_snapshot_pop(s);
  }
  for (auto* child = get_first_child(); child; child = child->get_next_sibling()) snapshot_child(*child, snapshot);
  // Painted last so that it darkens the picture and the text too.
  if (pressed_) {
    GdkRGBA shade{0, 0, 0, 0.05f};
    gtk_snapshot_append_color(s, &shade, &bounds);
  }
  gtk_snapshot_pop(s);
}

// ---- input ----

void LinkCardView::setPressed(bool pressed) {
  if (pressed_ == pressed) return;
  pressed_ = pressed;
  queue_draw();
}

void LinkCardView::pointerPressed(double x, double y, Gdk::ModifierType state) {
  // The modifiers that count are those held at the press; pointerReleased() reads them back from
  // press_.
  press_.press(x, y, state);
  setPressed(true);
}

void LinkCardView::pointerMoved(double x, double y) {
  // Without a link there is nothing to drag: the press stays pending.
  if (!url_) return;
  if (press_.move(x, y) != TilePress::Outcome::drag) return;
  // The shade goes now rather than at the release, whose own setPressed(false) then changes
  // nothing.
  setPressed(false);
  dragOut();
}

void LinkCardView::pointerReleased() {
  setPressed(false);
  // Read before release() ends the press, so the value does not depend on what release() leaves
  // behind.
  Gdk::ModifierType modifiers = press_.modifiers();
  switch (press_.release()) {
    case TilePress::Outcome::select:
      if (onSelect) onSelect(modifiers);
      break;
    case TilePress::Outcome::open:
      // The absolute form is preferred, which turns a space into %20; the link as given is used
      // when there is no such form.
      if (url_ && isWebURL(*url_) && openLink) openLink(absoluteURL(*url_).value_or(*url_));
      break;
    default:
      break;
  }
}

void LinkCardView::dragOut() {
  if (!url_ || !startDrag) return;
  auto absolute = absoluteURL(*url_);
  // Unlike opening, dragging has no fallback to the link as given.
  if (!absolute) return;
  Glib::RefPtr<Gdk::Paintable> icon;
  // A card without a size has nothing to picture, and the drag then starts with a null icon.
  if (get_width() > 0 && get_height() > 0) {
    // A still of the card as it looks now.
    GdkPaintable* live = gtk_widget_paintable_new(GTK_WIDGET(gobj()));
    // The wrapper takes over the reference to the still, so only the live paintable is released by
    // hand.
    icon = Glib::wrap(gdk_paintable_get_current_image(live));
    g_object_unref(live);
  }
  // The content's reference goes along with the call; a callback put in place of the default has
  // to release it.
  startDrag(linkDragContent(*absolute), icon);
}

}  // namespace app::cells
