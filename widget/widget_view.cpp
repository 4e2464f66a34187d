/*
 * Builds, lays out and draws the widget's cells. setEntry throws away the old cells and makes new
 * ones, decoding pictures and fixing each link as it goes, then asks for a new layout.
 * size_allocate_vfunc computes the frames from the area and the measured name line and places the
 * buttons, and each avatar is later drawn to fit the room its button leaves it. The children are
 * parented by hand, so this code also has to measure, place and unparent them itself.
 */
#include "widget/widget_view.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/avatar_drawing.h"
#include "app/widgets/avatar_rules.h"

namespace widget {

namespace {

// The theme's padding and minimum sizes are zeroed because a button is given exactly its computed
// frame; padding would take room from the avatar and the name.
constexpr char kStyle[] = R"(
button.orvane-widget-cell { padding: 0; min-width: 0; min-height: 0; }
label.orvane-widget-name { font-size: 10pt; }
label.orvane-widget-caption { font-size: smaller; }
)";

void AddStyleOnce() {
  // The initialiser runs on the first call alone, so further views do not add the same provider
  // again.
  static bool added = [] {
    auto display = Gdk::Display::get_default();
    if (!display) return false;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(kStyle);
    Gtk::StyleContext::add_provider_for_display(display, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return true;
  }();
  (void)added;
}

// Null both for no bytes and for bytes that are no image, so the drawing has one case to handle.
// The returned pointer owns the texture's reference and drops it with the last copy.
std::shared_ptr<GdkTexture> Decode(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  GBytes* data = g_bytes_new(bytes->data(), bytes->size());
  GdkTexture* texture = gdk_texture_new_from_bytes(data, nullptr);
  g_bytes_unref(data);
  if (!texture) return nullptr;
  return std::shared_ptr<GdkTexture>(texture, g_object_unref);
}

}  // namespace

OrvaneWidgetView::OrvaneWidgetView(Family family, std::function<void(const std::string&)> openURL)
    : grid_(gridSize(family)), openURL_(std::move(openURL)) {
  AddStyleOnce();
  // The view accepts very small areas, where the avatars' floor could push content past its edge;
  // this clips it.
  set_overflow(Gtk::Overflow::HIDDEN);
  empty_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  empty_->set_halign(Gtk::Align::CENTER);
  empty_->set_valign(Gtk::Align::CENTER);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("chat-message-new-symbolic");
  icon->set_pixel_size(22);
  icon->add_css_class("dim-label");
  emptyText_ = Gtk::make_managed<Gtk::Label>(kEmptyText);
  emptyText_->set_wrap(true);
  emptyText_->set_justify(Gtk::Justification::CENTER);
  emptyText_->add_css_class("dim-label");
  emptyText_->add_css_class("orvane-widget-caption");
  empty_->append(*icon);
  empty_->append(*emptyText_);
  // Parented straight to this widget, with no container between: size_allocate_vfunc places it and
  // the destructor unparents it.
  empty_->set_parent(*this);
}

// GTK expects a widget to have no children left when it is finalised, and nobody else detaches
// these.
OrvaneWidgetView::~OrvaneWidgetView() {
  for (auto& c : cells_) c->button->unparent();
  if (empty_) empty_->unparent();
}

void OrvaneWidgetView::setEntry(const RecentChatsEntry& entry) {
  // Detached before clear() destroys the buttons they belong to.
  for (auto& c : cells_) c->button->unparent();
  cells_.clear();
  // The first chats win: of 20 in a 4 × 2 grid, 8 are shown.
  size_t shown = std::min(entry.chats.size(), static_cast<size_t>(grid_.capacity()));
  for (size_t i = 0; i < shown; ++i) {
    auto cell = std::make_unique<Cell>();
    cell->chat = entry.chats[i];
    cell->initials = app::widgets::initials(cell->chat.name);
    cell->picture = Decode(cell->chat.imageData);
    cell->button = std::make_unique<Gtk::Button>();
    cell->button->set_has_frame(false);
    cell->button->add_css_class("orvane-widget-cell");
    cell->button->set_tooltip_text(cell->chat.name);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    cell->avatar = Gtk::make_managed<Gtk::DrawingArea>();
    // The avatar takes all the height that the name line and the spacing of 2 leave.
    cell->avatar->set_vexpand(true);
    // Stays valid when the unique_ptr moves into cells_, as the Cell itself does not move. The
    // drawing area goes with the cell's button.
    Cell* raw = cell.get();
    cell->avatar->set_draw_func([this, raw](const Cairo::RefPtr<Cairo::Context>& cr, int w, int h) {
      drawAvatar(*raw, cr, w, h);
    });
    cell->name = Gtk::make_managed<Gtk::Label>(cell->chat.name);
    // A name is free text: "&" or "<" must appear as typed and not be parsed.
    cell->name->set_use_markup(false);
    cell->name->set_single_line_mode(true);
    cell->name->set_ellipsize(Pango::EllipsizeMode::END);
    cell->name->add_css_class("orvane-widget-name");
    box->append(*cell->avatar);
    box->append(*cell->name);
    cell->button->set_child(*box);
    // The link is built now and kept by the handler, so a click does not look into the cell.
    cell->button->signal_clicked().connect([this, url = chatURL(cell->chat)] {
      if (openURL_) openURL_(url);
    });
    cell->button->set_parent(*this);
    cells_.push_back(std::move(cell));
  }
  empty_->set_visible(cells_.empty());
  // The new buttons have no size until the next allocation.
  queue_resize();
}

void OrvaneWidgetView::drawAvatar(const Cell& cell, const Cairo::RefPtr<Cairo::Context>& cr, int width,
                                  int height) const {
  // The largest square, centred: in 85 × 67 the side is 67, with x = 9 and y = 0.
  double side = std::min(width, height);
  double x = (width - side) / 2, y = (height - side) / 2;
  // A faint disc of the foreground colour under the avatar.
  Gdk::RGBA fg = cell.avatar->get_style_context()->get_color();
  cr->save();
  cr->arc(x + side / 2, y + side / 2, side / 2, 0, 2 * G_PI);
  cr->set_source_rgba(fg.get_red(), fg.get_green(), fg.get_blue(), 0.05);
  cr->fill();
  cr->restore();
  // Drawn at 120 points and scaled, the same drawing as the application's avatars.
  cr->save();
  // Moved before scaling, so x and y count in the area's own units. A side of 67 then gives a
  // scale of about 0.56.
  cr->translate(x, y);
  cr->scale(side / kAvatarDrawSide, side / kAvatarDrawSide);
  app::widgets::drawAvatar(cr->cobj(), cell.picture.get(), cell.chat.name, 0, 0, kAvatarDrawSide, kAvatarDrawSide,
                           kAvatarDrawSide);
  cr->restore();
}

// Width and height do not depend on each other, which is why measure_vfunc can ignore the size it
// is given.
Gtk::SizeRequestMode OrvaneWidgetView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

// A 4 × 2 grid asks for at least 80 × 80. The −1 stands for no baseline.
void OrvaneWidgetView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                     int& minimum_baseline, int& natural_baseline) const {
  // Any size does: the avatars follow the area, down to their 20-point floor.
  Size size = orientation == Gtk::Orientation::HORIZONTAL ? Size{grid_.columns * 20, 0} : Size{0, grid_.rows * 40};
  minimum = orientation == Gtk::Orientation::HORIZONTAL ? size.width : size.height;
  natural = minimum;
  minimum_baseline = natural_baseline = -1;
}

void OrvaneWidgetView::size_allocate_vfunc(int width, int height, int) {
  int emptyMin = 0, emptyNat = 0, b1 = 0, b2 = 0;
  // GTK wants a child measured before it is allocated, even though the result is not used; the
  // buttons below get the same treatment.
  empty_->measure(Gtk::Orientation::VERTICAL, width, emptyMin, emptyNat, b1, b2);
  empty_->size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  // The grid inside its margins, its rows as high as the name line really is.
  int nameMin = 0, nameNat = 0;
  // One label speaks for all: they share a style and are single lines, so their heights agree.
  if (!cells_.empty()) cells_[0]->name->measure(Gtk::Orientation::VERTICAL, -1, nameMin, nameNat, b1, b2);
  // An area smaller than its two margins counts as 0 and not as negative.
  const double gridWidth = std::max(0.0, width - 2 * kGridMargin), gridHeight = std::max(0.0, height - 2 * kGridMargin);
  // Kept for avatarSide() only. The drawing takes its size from the drawing area, which ends up at
  // this height because each frame adds the name line and the spacing.
  side_ = widget::avatarSide(gridWidth, gridHeight, grid_, cells_.empty() ? kNameHeight - 2 : nameNat);
  if (cells_.empty()) return;
  auto frames = cellFrames(gridWidth, gridHeight, grid_, static_cast<int>(cells_.size()), nameNat);
  for (size_t i = 0; i < cells_.size() && i < frames.size(); ++i) {
    int m = 0, n = 0;
    cells_[i]->button->measure(Gtk::Orientation::HORIZONTAL, -1, m, n, b1, b2);
    cells_[i]->button->measure(Gtk::Orientation::VERTICAL, -1, m, n, b1, b2);
    const auto& f = frames[i];
    // Edges rounded down and up inside the grid, so no cell ends beyond it.
    const int x0 = static_cast<int>(std::ceil(kGridMargin + f.x)), y0 = static_cast<int>(std::ceil(kGridMargin + f.y));
    const int x1 = static_cast<int>(std::floor(kGridMargin + f.x + f.width));
    const int y1 = static_cast<int>(std::floor(kGridMargin + f.y + f.height));
    // A frame under a pixel wide can turn inside out when rounded: edges at 10.2 and 10.8 become
    // 11 and 10. The size is then 0, as a negative one is not allowed.
    cells_[i]->button->size_allocate(Gtk::Allocation(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)), -1);
  }
}

}  // namespace widget
