/*
 * Draws the parts of a poll card's column: an option as a pill with its text, a pile of voter
 * faces and a ring while it is not voted for, and the question as a bubble of wrapped text. An
 * option enters through configure, which sets width, colours and faces at once or starts
 * animations that move the shown values and ask for a redraw or resize. The allocation that
 * follows places the parts and cuts the ring's circle out of the faces. A click just calls
 * onClick; the voted state changes when configure is called again. Both bubbles follow the dark
 * style setting until their parts are released.
 */
#include "app/cells/poll_option_bubble.h"

#include <utility>

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/cells/caption_cell.h"
#include "app/cells/message_text.h"
#include "app/images/image_cache.h"
#include "app/widgets/avatar_drawing.h"
#include "platform/ui/animation.h"
#include "platform/ui/eased_animation.h"
#include "platform/ui/row_table.h"

namespace app::cells {
namespace {

using platform::ui::CubicBezier;
using platform::ui::EasedAnimation;

// Shared by the width, colour and face animations, so that those started by one configure run for
// the same time.
constexpr auto kPollFade = std::chrono::milliseconds(350);
constexpr double kFaceSize = 24;
constexpr double kRingSide = 24;
// In a 200 px bubble the ring covers x = 166 to 190, while the faces of an option not voted for
// end at 200 - 28 = 172. The 6 px overlap is why the faces need a cutout.
constexpr double kRingInset = 10;
constexpr double kLabelLeading = 20;
constexpr double kLabelGap = 10;

// Mixes each channel linearly, alpha included: t = 0 gives a and t = 1 gives b. Between the alphas
// 0.18 and 1, t = 0.5 gives 0.59. t is not clamped.
Rgba MixPollColors(Rgba a, Rgba b, double t) {
  return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t,
          a.alpha + (b.alpha - a.alpha) * t};
}

GdkRGBA PollGdk(Rgba c) {
  return {static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
          static_cast<float>(c.alpha)};
}

// The swapped connection passes self as the first argument of fn. The style manager outlives the
// widgets and does not know when self goes, so the returned handler must be given to
// UnwatchPollStyle before that.
gulong WatchPollStyle(void (*fn)(gpointer), gpointer self) {
  return g_signal_connect_swapped(adw_style_manager_get_default(), "notify::dark", G_CALLBACK(fn), self);
}

// 0 stands for no handler. Callers exchange their stored ID for 0, so a second release does
// nothing.
void UnwatchPollStyle(gulong handler) {
  if (handler) g_signal_handler_disconnect(adw_style_manager_get_default(), handler);
}

}  // namespace

Rgba pollAccentColor(Appearance appearance) { return namedColor(NamedColor::orange, appearance); }

Rgba pollOptionFillColor(Appearance appearance) {
  Rgba c = pollAccentColor(appearance);
  c.alpha = appearance == Appearance::dark ? 0.32 : 0.18;
  return c;
}

// Built on the first call and kept for the life of the program; callers share it and must neither
// change nor free it. The message font is copied so that its own description stays as it is. The
// absolute size means 15 device units, not points.
const PangoFontDescription* pollOptionFont() {
  static const PangoFontDescription* font = [] {
    PangoFontDescription* d = pango_font_description_copy(messageFont());
    pango_font_description_set_absolute_size(d, 15 * PANGO_SCALE);
    pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
    return d;
  }();
  return font;
}

double pollFacepileWidth(size_t voters, double size) {
  // Zero has to leave early: the subtraction below is unsigned and would wrap around. With faces
  // of 24 px, one voter gives 24, two give 39.6, and three or more give 55.2.
  if (voters == 0) return 0;
  return size + static_cast<double>(std::min<size_t>(voters, 3) - 1) * size * 0.65;
}

std::string pollVoteText(int64_t count) { return count == 1 ? "1 vote" : std::to_string(count) + " votes"; }

// The count comes from voteCount and the names from the voter list, so the two need not agree. The
// separator depends on the names collected so far, not on the position, so a skipped nameless
// voter leaves no stray comma.
std::string pollOptionToolTip(const model::Poll::Option& option) {
  std::string names;
  for (const auto& voter : option.voters) {
    if (voter.name.empty()) continue;
    names += (names.empty() ? "" : ", ") + voter.name;
  }
  std::string text = pollVoteText(option.voteCount);
  return names.empty() ? text : text + ": " + names;
}

// ---- ring ----

PollRing::PollRing() : Glib::ObjectBase("OrvanePollRing") { set_can_target(false); }

void PollRing::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double w = get_width(), h = get_height();
  // The path below is scaled by half of the size minus 2. A size of 2 or less would make that
  // factor zero or negative, and cairo fails on a singular matrix.
  if (w <= 2 || h <= 2) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  Rgba c = pollAccentColor(currentAppearance());
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  cairo_set_line_width(cr, 2);
  cairo_save(cr);
  cairo_translate(cr, w / 2, h / 2);
  cairo_scale(cr, (w - 2) / 2, (h - 2) / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
  cairo_restore(cr);
  cairo_stroke(cr);
  cairo_destroy(cr);
}

// ---- facepile ----

PollFacepile::PollFacepile(std::vector<model::Participant> voters, double size, images::AvatarImages& images)
    : Glib::ObjectBase("OrvanePollFacepile"), size_(size), width_(pollFacepileWidth(voters.size(), size)) {
  set_can_target(false);
  // The faces are hidden from assistive tools; the bubble's own accessible label already gives the
  // vote count.
  gtk_accessible_update_state(GTK_ACCESSIBLE(Gtk::Widget::gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
  if (voters.size() > 3) voters.resize(3);
  voters_ = std::move(voters);
  images::AvatarImages* source = &images;
  for (const auto& voter : voters_) {
    // Voters with the same picture URL share one entry, so a URL is looked up and loaded once per
    // pile.
    if (!voter.avatarURL || voter.avatarURL->empty() || pictures_.contains(*voter.avatarURL)) continue;
    const std::string url = *voter.avatarURL;
    pictures_[url] = source->cachedImage(url);
    if (pictures_[url]) continue;
    // The values are passed as parameters, not captured: parameters are copied into the
    // coroutine's frame, while the captures would go with the temporary lambda at the end of this
    // statement. self is a plain pointer, so the task must not run on after the facepile is gone.
    tasks_.Spawn([](PollFacepile* self, images::AvatarImages* from, std::string want) -> platform::mainloop::Task<> {
      auto load = from->image(want);
      auto picture = co_await load;
      // A failed load leaves the null entry in place, so the face is still drawn without a
      // picture.
      if (!picture) co_return;
      self->pictures_[want] = picture;
      self->queue_draw();
    }(this, source, url));
  }
}

PollFacepile::~PollFacepile() = default;

void PollFacepile::setCutout(std::optional<Rect> circle) {
  // Each allocation of the bubble sets the cutout again, so an unchanged one must not cause a
  // redraw.
  if (circle == cutout_) return;
  cutout_ = circle;
  queue_draw();
}

bool PollFacepile::showsPicture(size_t i) const {
  if (i >= voters_.size() || !voters_[i].avatarURL) return false;
  auto it = pictures_.find(*voters_[i].avatarURL);
  // An entry exists as soon as a load starts but stays null until the picture is there, so finding
  // the URL is not enough.
  return it != pictures_.end() && it->second;
}

void PollFacepile::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                 int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  minimum = natural = static_cast<int>(std::ceil(orientation == Gtk::Orientation::HORIZONTAL ? width_ : size_));
}

void PollFacepile::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (voters_.empty()) return;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(std::ceil(width_)), static_cast<float>(size_));
  cairo_t* cr = gtk_snapshot_append_cairo(snapshot->gobj(), &bounds);
  // A cutout of no size would give cairo a singular matrix, which fails the whole frame's drawing.
  if (cutout_ && cutout_->width > 0 && cutout_->height > 0) {
    // GTK 4.8 has no snapshot masks: the faces are clipped to everything but
    // the ring's circle with an even-odd path.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    // The rectangle and the circle form one path. Under the even-odd rule a point inside both
    // counts as outside, so the clip keeps everything but the circle.
    cairo_rectangle(cr, 0, 0, bounds.size.width, bounds.size.height);
    cairo_save(cr);
    cairo_translate(cr, cutout_->x + cutout_->width / 2, cutout_->y + cutout_->height / 2);
    cairo_scale(cr, cutout_->width / 2, cutout_->height / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
    cairo_restore(cr);
    cairo_clip(cr);
  }
  // The last face first, so that the first voter's face is on top.
  for (size_t i = voters_.size(); i-- > 0;) {
    const auto& voter = voters_[i];
    GdkTexture* picture = nullptr;
    if (voter.avatarURL) {
      auto it = pictures_.find(*voter.avatarURL);
      if (it != pictures_.end() && it->second) picture = it->second->gobj();
    }
    cairo_save(cr);
    // Each face starts 0.65 of a face after the one before: at 24 px they start at 0, 15.6 and
    // 31.2, and the third ends at 55.2, the width from pollFacepileWidth.
    widgets::drawAvatar(cr, picture, voter.name, static_cast<double>(i) * size_ * 0.65, 0, size_, size_, size_);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
}

// ---- option bubble ----

PollOptionBubbleClass::PollOptionBubbleClass()
    : Glib::ExtraClassInit(+[](void* klass, void*) {
        // GTK takes the accessible role per widget class during class initialisation. The checkbox
        // role is what gives the checked state set by the bubble its meaning.
        gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), GTK_ACCESSIBLE_ROLE_CHECKBOX);
      }) {}

// The class-init base comes before Gtk::Widget because glibmm has to know of it when the widget's
// type is registered. The font and the image source are kept as pointers and must outlive the
// bubble. configure has to follow before an option is shown.
PollOptionBubble::PollOptionBubble(const PangoFontDescription* font, int height, images::AvatarImages& images)
    : Glib::ObjectBase("OrvanePollOptionBubble"), PollOptionBubbleClass(), Gtk::Widget(), images_(&images), font_(font), height_(height) {
  label_.set_ellipsize(Pango::EllipsizeMode::END);
  label_.set_xalign(0);
  label_.set_can_target(false);
  label_.set_parent(*this);
  ring_.set_parent(*this);
  gtk_widget_set_cursor_from_name(Gtk::Widget::gobj(), "pointer");
  set_focusable(false);
  gtk_accessible_update_state(GTK_ACCESSIBLE(Gtk::Widget::gobj()), GTK_ACCESSIBLE_STATE_CHECKED,
                              GTK_ACCESSIBLE_TRISTATE_FALSE, -1);
  platform::ui::MarkTakesPress(*this);
  // The pressed handler holds a plain pointer to the gesture. A RefPtr inside the gesture's own
  // handler would form a cycle and keep it alive for good.
  auto click = Gtk::GestureClick::create();
  click->set_button(GDK_BUTTON_PRIMARY);
  // The press is taken and does nothing; the release inside the bubble clicks.
  click->signal_pressed().connect(
      [click = click.get()](int, double, double) { click->set_state(Gtk::EventSequenceState::CLAIMED); });
  click->signal_released().connect([this](int, double x, double y) { pointerReleased(x, y); });
  add_controller(click);
  styleHandler_ = WatchPollStyle(+[](gpointer self) { static_cast<PollOptionBubble*>(self)->applyBackground(false); },
                                 this);
  // A managed bubble is finalized before its C++ side goes: its parts leave at dispose.
  disposing_ = signal_destroy().connect([this] { releaseParts(); });
}

PollOptionBubble::~PollOptionBubble() {
  // Disconnected first, so that the base class's teardown cannot call the handler when the members
  // are already gone. The release is then done here in case dispose has not happened.
  disposing_.disconnect();
  releaseParts();
}

// Runs at dispose and again in the destructor, so each step must do nothing the second time. The
// animations go before the faces because the fade's steps write to faces_.
void PollOptionBubble::releaseParts() {
  UnwatchPollStyle(std::exchange(styleHandler_, 0));
  widthAnimation_.reset();
  colorAnimation_.reset();
  facesFade_.reset();
  if (label_.get_parent()) label_.unparent();
  if (ring_.get_parent()) ring_.unparent();
  if (auto* faces = std::exchange(faces_, nullptr)) faces->unparent();
}

void PollOptionBubble::pointerReleased(double x, double y) {
  // The right and bottom edges are outside: at a width of 210, x = 209 counts and x = 210 does
  // not. Before the first allocation the size is 0 and no release counts.
  if (x < 0 || y < 0 || x >= get_width() || y >= get_height()) return;  // released outside: cancelled
  if (onClick) onClick();
}

void PollOptionBubble::applyTextColor(Rgba color) {
  // Remembered so that the next fade can start from the text colour now shown.
  text_ = color;
  styleCellLabel(label_, pango_font_description_get_size(font_) / static_cast<double>(PANGO_SCALE),
                 pango_font_description_get_weight(font_), color);
}

void PollOptionBubble::applyBackground(bool animated) { applyColors(animated); }

void PollOptionBubble::applyColors(bool animated) {
  const Appearance a = currentAppearance();
  const Rgba fillTo = voted_ ? pollAccentColor(a) : pollOptionFillColor(a);
  const Rgba textTo = voted_ ? Rgba{1, 1, 1, 1} : pollAccentColor(a);
  const double ringTo = voted_ ? 0 : 1;
  // A running fade is dropped first, or two animations would write the same colours.
  colorAnimation_.reset();
  // The first colours are set directly even when animation is asked for, as there is nothing to
  // fade from yet.
  if (!animated || !hasFill_) {
    fill_ = fillTo;
    hasFill_ = true;
    applyTextColor(textTo);
    ring_.set_opacity(ringTo);
    queue_draw();
    return;
  }
  // The fade starts from the values on display, not from those of the old state, so a toggle in
  // the middle of a fade does not jump to another colour first.
  const Rgba fillFrom = fill_, textFrom = text_;
  const double ringFrom = ring_.get_opacity();
  auto step = [this, fillFrom, fillTo, textFrom, textTo, ringFrom, ringTo](double p) {
    fill_ = MixPollColors(fillFrom, fillTo, p);
    applyTextColor(MixPollColors(textFrom, textTo, p));
    ring_.set_opacity(ringFrom + (ringTo - ringFrom) * p);
    queue_draw();
  };
  colorAnimation_ = std::make_unique<EasedAnimation>(*this, kPollFade, CubicBezier::easeInEaseOut(), step,
                                                     [step] { step(1); });
  colorAnimation_->play();
}

void PollOptionBubble::configure(const model::Poll::Option& option, double width, bool animated) {
  // The old option is moved out before the new one is stored; it tells a first call from a later
  // one and gives the voters to compare with. The argument must therefore not refer to the
  // bubble's own stored option.
  std::optional<model::Poll::Option> previous = std::move(option_);
  const bool wasVoted = voted_;
  option_ = option;
  voted_ = option.voted.value_or(false);

  // targetWidth_ takes the final value at once, while shownWidth_, which the measuring uses, moves
  // towards it. From 200 to 210, p = 0.5 shows 205.
  targetWidth_ = width;
  widthAnimation_.reset();
  if (animated && previous && shownWidth_ != width) {
    const double from = shownWidth_;
    widthAnimation_ = std::make_unique<EasedAnimation>(
        *this, kPollFade, pollSpringTiming,
        [this, from, width](double p) {
          shownWidth_ = from + (width - from) * p;
          queue_resize();
        },
        [this, width] {
          shownWidth_ = width;
          queue_resize();
        });
    widthAnimation_->play();
  } else {
    shownWidth_ = width;
  }

  // raw() compares the bytes; comparing as Glib::ustring would follow the locale's collation. An
  // equal text is not set again, which saves a new text layout.
  if (label_.get_text().raw() != option.text) label_.set_text(option.text);
  // The colours are touched on the first call or when the vote flips, so an update of the count
  // alone does not cut off a running fade.
  if (!previous || wasVoted != voted_) applyColors(animated && previous.has_value());

  // Whole voters are compared, so a new name or picture URL also builds a new pile. A change of
  // the vote or the count alone keeps the pile and its loaded pictures.
  if (!previous || previous->voters != option.voters) {
    if (faces_) {
      faces_->unparent();
      faces_ = nullptr;
    }
    faces_ = Gtk::make_managed<PollFacepile>(option.voters, kFaceSize, *images_);
    faces_->insert_after(*this, label_);  // under the ring
    // An earlier fade would write its opacity to whichever pile faces_ points to, so it must end
    // before the new one is set up.
    facesFade_.reset();
    if (animated && previous) {
      faces_->set_opacity(0);
      facesFade_ = std::make_unique<EasedAnimation>(
          *this, kPollFade, CubicBezier::linear(), [this](double p) { faces_->set_opacity(p); },
          [this] { faces_->set_opacity(1); });
      facesFade_->play();
    }
  }

  set_tooltip_text(pollOptionToolTip(option));
  const std::string accessible = option.text + ", " + pollVoteText(option.voteCount);
  gtk_accessible_update_property(GTK_ACCESSIBLE(Gtk::Widget::gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 accessible.c_str(), -1);
  gtk_accessible_update_state(GTK_ACCESSIBLE(Gtk::Widget::gobj()), GTK_ACCESSIBLE_STATE_CHECKED,
                              voted_ ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE, -1);
  // Needed even when the width stays the same: the vote changes where the faces end and whether
  // they have a cutout, and both are settled during allocation.
  queue_resize();
}

void PollOptionBubble::pop() { platform::ui::SpringScale(*this, "pop", 0.94, 12); }

void PollOptionBubble::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                     int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  // Minimum and natural are equal, so the parent is not offered a smaller size, and the width
  // follows the animation step by step.
  minimum = natural =
      orientation == Gtk::Orientation::HORIZONTAL ? static_cast<int>(std::lround(shownWidth_)) : height_;
}

void PollOptionBubble::size_allocate_vfunc(int width, int height, int) {
  const int ringY = static_cast<int>(std::lround((height - kRingSide) / 2));
  ring_.size_allocate(Gtk::Allocation(static_cast<int>(width - kRingInset - kRingSide), ringY,
                                      static_cast<int>(kRingSide), static_cast<int>(kRingSide)),
                      -1);
  // The faces are placed from the trailing edge: 28 px in while the ring shows, 12 px once voted.
  // At a width of 200 with three faces, 172 - 55.2 = 116.8 is rounded to 117.
  double facesX = width + facesTrailing();
  if (faces_) {
    const int fw = static_cast<int>(std::ceil(faces_->width()));
    facesX -= faces_->width();
    faces_->size_allocate(Gtk::Allocation(static_cast<int>(std::lround(facesX)), static_cast<int>(
                                              std::lround((height - kFaceSize) / 2)),
                                          fw, static_cast<int>(kFaceSize)),
                          -1);
  }
  int lm = 0, ln = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::VERTICAL, -1, lm, ln, mb, nb);
  // The room runs from the label's start to the gap before the faces: 116.8 - 10 - 20 leaves 86
  // px. A wider text is ellipsized, and a bubble too narrow for any text gets a width of 0, not a
  // negative one.
  const int room = static_cast<int>(std::floor(facesX - kLabelGap - kLabelLeading));
  int wm = 0, wn = 0;
  label_.measure(Gtk::Orientation::HORIZONTAL, -1, wm, wn, mb, nb);
  const int lw = std::max(std::min(wn, room), 0);
  label_.size_allocate(Gtk::Allocation(static_cast<int>(kLabelLeading), (height - ln) / 2, lw, ln), -1);
  // Must come last, since it reads the new places of the ring and the faces.
  updateFacesMask();
}

void PollOptionBubble::updateFacesMask() {
  if (!faces_) return;
  // Once voted, the ring fades to nothing and the faces can be drawn whole; an empty pile has
  // nothing to cut.
  if (voted_ || faces_->voters().empty()) {
    faces_->setCutout(std::nullopt);
    return;
  }
  // The ring's circle, 2 px wider on every side, in the facepile's coordinates.
  graphene_rect_t ring{};
  if (!gtk_widget_compute_bounds(GTK_WIDGET(ring_.gobj()), GTK_WIDGET(faces_->gobj()), &ring)) return;
  // In a 200 by 40 bubble the ring is at (166, 8) and a pile of three at (117, 8), so the ring
  // starts at (49, 0) in the pile and the cutout is 28 by 28 at (47, -2).
  faces_->setCutout(Rect{ring.origin.x - 2.0, ring.origin.y - 2.0, ring.size.width + 4.0, ring.size.height + 4.0});
}

void PollOptionBubble::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  if (w > 0 && h > 0) {
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, w, h);
    GskRoundedRect outline;
    // A radius of half the height gives round ends: 20 px for a bubble 40 px high.
    gsk_rounded_rect_init_from_rect(&outline, &bounds, h * 0.5f);
    gtk_snapshot_push_rounded_clip(snapshot->gobj(), &outline);
    GdkRGBA fill = PollGdk(fill_);
    gtk_snapshot_append_color(snapshot->gobj(), &fill, &bounds);
    gtk_snapshot_pop(snapshot->gobj());
  }
  // Overriding the snapshot replaces the drawing of the children, so it is done here. Sibling
  // order puts the label first, then the faces, then the ring on top.
  for (Gtk::Widget* child = get_first_child(); child; child = child->get_next_sibling()) snapshot_child(*child, snapshot);
}

// ---- question ----

QuestionBubble::QuestionBubble(const std::string& text, StyleColor color, bool outgoing, double maxWidth)
    : Glib::ObjectBase("OrvaneQuestionBubble"), outgoing_(outgoing), maxWidth_(maxWidth) {
  bubble_.setColor(color);
  label_.set_text(text);
  label_.set_wrap(true);
  // A word longer than the line may break inside, so a long link cannot push the bubble past its
  // width.
  label_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
  label_.set_xalign(0);
  applyStyle();
  styleHandler_ = WatchPollStyle(+[](gpointer self) { static_cast<QuestionBubble*>(self)->applyStyle(); }, this);
  // The background gets its parent first, which puts it below the text.
  bubble_.set_parent(*this);
  label_.set_parent(*this);
  // A managed bubble is finalized before its C++ side goes: its parts leave at dispose.
  disposing_ = signal_destroy().connect([this] { releaseParts(); });
}

QuestionBubble::~QuestionBubble() {
  disposing_.disconnect();
  releaseParts();
}

void QuestionBubble::releaseParts() {
  UnwatchPollStyle(std::exchange(styleHandler_, 0));
  if (bubble_.get_parent()) bubble_.unparent();
  if (label_.get_parent()) label_.unparent();
}

void QuestionBubble::applyStyle() {
  // The text of an outgoing question is white in both appearances; that of an incoming one follows
  // the theme, which is why the style is applied again on a change.
  const Rgba color = outgoing_ ? Rgba{1, 1, 1, 1} : namedColor(NamedColor::label, currentAppearance());
  styleCellLabel(label_, pango_font_description_get_size(messageFont()) / static_cast<double>(PANGO_SCALE),
                 PANGO_WEIGHT_NORMAL, color);
}

int QuestionBubble::labelWidth(int width) const {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  // The 24 px are the 12 px beside the text on both sides. With a limit of 340 and a text of 400
  // px the label gets 316; the lower bound of 1 keeps the width valid in a very narrow bubble.
  return std::max(std::min({natural, static_cast<int>(std::floor(maxWidth_ - 24)), width - 24}), 1);
}

// The text wraps, so the height must be asked for at a given width.
Gtk::SizeRequestMode QuestionBubble::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH; }

void QuestionBubble::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                   int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    // 1 << 20 is a width large enough that the text or maxWidth_ decides the result instead. The
    // height request uses it too when no width is given.
    minimum = natural = labelWidth(1 << 20) + 24;
    return;
  }
  int lm = 0, ln = 0, mb = 0, nb = 0;
  label_.measure(Gtk::Orientation::VERTICAL, labelWidth(for_size < 0 ? 1 << 20 : for_size), lm, ln, mb, nb);
  minimum = natural = ln + 14;
}

void QuestionBubble::size_allocate_vfunc(int width, int height, int) {
  bubble_.size_allocate(Gtk::Allocation(0, 0, width, height), -1);
  // The offsets of 12 and 7 px match the 24 and 14 px added when measuring. If one side changes,
  // the other must follow, or the wrapped text no longer fits its height.
  label_.size_allocate(Gtk::Allocation(12, 7, std::max(width - 24, 1), std::max(height - 14, 1)), -1);
}

}  // namespace app::cells
