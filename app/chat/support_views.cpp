/*
 * Implements the chat pane's small widgets, each of them independent of the others. The progress
 * line is split in two: ProgressLineState decides what an update means and returns it as a change,
 * and ChatProgressLine carries that change out with animations and draws the result. The drop
 * target and the reaction picker pass events on to closures their user sets, and the web host slot
 * takes in a view that belongs to someone else and lets go of it when destroyed.
 */
#include "app/chat/support_views.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/cssprovider.h>
#include <gdkmm/drop.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>

#include "platform/ui/style.h"
#include "platform/ui/eased_animation.h"

namespace app::chat {
namespace {

using platform::ui::CubicBezier;
using platform::ui::EasedAnimation;

// Used both for the formats the drop target asks for and for the check in Accepts, so the two stay
// in step.
constexpr const char* kPictureTypes[] = {"image/png", "image/jpeg", "image/heic", "image/tiff"};

constexpr const char* kPickerStyle =
    "button.orvane-tapback { border-radius: 9999px; padding: 0; min-width: 34px; min-height: 34px;"
      " font-size: 22px; }"
      "button.orvane-tapback.current { background-color: alpha(@accent_bg_color, 0.3); }";

cells::Appearance CurrentAppearance() {
  return adw_style_manager_get_dark(adw_style_manager_get_default()) ? cells::Appearance::dark
                                                                      : cells::Appearance::light;
}

}  // namespace

// With targeting off, GTK's picking skips the widget and its whole subtree, so a button placed in
// it gets no press either.
PassthroughView::PassthroughView() { set_can_target(false); }

WebHostSlot::WebHostSlot() {
  set_can_target(false);
  set_can_focus(false);
  set_focusable(false);
  // The hosted view is laid out far larger than the slot, so what spills over has to be clipped.
  set_overflow(Gtk::Overflow::HIDDEN);
  set_visible(false);  // shown while it hosts the view
  // The hosted view belongs to the web sync controller: it leaves when GTK
  // disposes of the slot (a managed slot is finalized before its C++ side goes).
  signal_destroy().connect([this] { host(nullptr); });
}

WebHostSlot::~WebHostSlot() {
  if (Gtk::Widget::gobj()) host(nullptr);
}

void WebHostSlot::host(Gtk::Widget* view) {
  // Each pass takes out the first child, which makes the next one first, until the slot is empty.
  // Handing over the view already hosted returns early and leaves it in place.
  while (auto* child = get_first_child()) {
    if (child == view) return;
    child->unparent();
  }
  set_visible(view != nullptr);
  if (!view) return;
  // A widget must have no parent before it gets a new one. Unparenting drops the old parent's
  // reference, so the view's owner must hold one of its own across the move.
  if (view->get_parent()) view->unparent();
  // The page renders on, unseen and out of reach of the pointer and the keys.
  view->set_opacity(0);
  view->set_can_target(false);
  view->set_can_focus(false);
  view->set_focusable(false);
  view->set_parent(*this);
}

void WebHostSlot::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minimum_baseline,
                                int& natural_baseline) const {
  minimum = natural = 0;
  minimum_baseline = natural_baseline = -1;
}

void WebHostSlot::size_allocate_vfunc(int, int, int) {
  // The size given to the slot is ignored: the page keeps its fixed layout size even though the
  // slot asks for nothing.
  if (auto* child = get_first_child()) child->size_allocate(Gtk::Allocation(0, 0, kWidth, kHeight), -1);
}

ProgressLineChange ProgressLineState::update(std::optional<double> fraction, const std::optional<std::string>& chat) {
  ProgressLineChange change;
  // chat_ starts as none, so a first update without a chat counts as the same chat, not as a
  // switch.
  if (chat != chat_) {
    // Another chat: straight to what it asks for, nothing animates.
    chat_ = chat;
    showing_ = fraction.has_value();
    fraction_ = fraction.value_or(0);
    change.alphaNow = showing_ ? 1 : 0;
    change.jumpFill = drawnFraction();
    return change;
  }
  if (fraction) {
    if (!showing_) {
      showing_ = true;
      // Progress that starts again in the same chat begins at 0; otherwise the 1 left by the
      // previous end would win the max below and the line would stay full.
      fraction_ = 0;
      change.jumpFill = 0;
      change.alphaNow = 1;
    }
    // The raw value is kept, so 1.4 followed by 0.9 stays 1.4 and is drawn as 1. A lower fraction
    // still asks for an animation, to the unchanged value.
    fraction_ = std::max(fraction_, *fraction);
    change.animateFill = drawnFraction();
    return change;
  }
  if (showing_) {
    // A second update without a fraction finds this false and changes nothing, so one end asks for
    // one fade.
    showing_ = false;
    fraction_ = 1;
    change.animateFill = 1;
    change.fadeOut = true;
  }
  return change;
}

double ProgressLineState::drawnFraction() const { return std::clamp(fraction_, 0.0, 1.0); }

ChatProgressLine::ChatProgressLine() : Glib::ObjectBase("OrvaneChatProgressLine") {
  set_can_target(false);
  set_opacity(0);
  // The default colour follows the appearance.
  g_signal_connect_object(adw_style_manager_get_default(), "notify::dark", G_CALLBACK(gtk_widget_queue_draw),
                          Gtk::Widget::gobj(), G_CONNECT_SWAPPED);
}

// Defined here because the header just forward-declares EasedAnimation, and unique_ptr needs the
// full type to destroy it.
ChatProgressLine::~ChatProgressLine() = default;

void ChatProgressLine::update(std::optional<double> fraction, const std::optional<std::string>& chat) {
  ProgressLineChange change = state_.update(fraction, chat);
  // The order of these steps matters: a jump must reach shownFill_ before the animation reads its
  // start. When progress appears, a jump to 0 and a target of 0.2 make the fill run from 0, not
  // from where the last one ended.
  if (change.alphaNow) {
    fade_.reset();
    set_opacity(*change.alphaNow);
  }
  if (change.jumpFill) {
    fill_.reset();
    shownFill_ = *change.jumpFill;
    queue_draw();
  }
  if (change.animateFill) {
    double from = shownFill_;
    double to = *change.animateFill;
    fill_ = std::make_unique<EasedAnimation>(
        *this, std::chrono::milliseconds(350), CubicBezier::easeOut(),
        [this, from, to](double p) {
          shownFill_ = from + (to - from) * p;
          queue_draw();
        },
        [this, to] {
          shownFill_ = to;
          queue_draw();
        });
    fill_->play();
  }
  if (change.fadeOut) {
    // The fade starts from the opacity at this moment, so it doesn't flash back to full if the
    // line is already partly faded.
    double from = get_opacity();
    fade_ = std::make_unique<EasedAnimation>(
        *this, std::chrono::milliseconds(400), CubicBezier::easeInEaseOut(),
        [this, from](double p) { set_opacity(from * (1 - p)); }, [this] { set_opacity(0); });
    fade_->play();
  }
}

void ChatProgressLine::setColor(std::optional<cells::Rgba> color) {
  color_ = color;
  queue_draw();
}

cells::Rgba ChatProgressLine::color() const {
  return color_ ? *color_ : cells::outgoingBubbleColor(CurrentAppearance());
}

void ChatProgressLine::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                     int& minimum_baseline, int& natural_baseline) const {
  minimum = natural = orientation == Gtk::Orientation::VERTICAL ? 1 : 0;
  minimum_baseline = natural_baseline = -1;
}

void ChatProgressLine::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  float width = static_cast<float>(std::clamp(shownFill_, 0.0, 1.0) * get_width());
  if (width <= 0) return;
  cells::Rgba c = color();
  GdkRGBA rgba{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
               static_cast<float>(c.alpha)};
  graphene_rect_t rect = GRAPHENE_RECT_INIT(0, 0, width, static_cast<float>(get_height()));
  gtk_snapshot_append_color(snapshot->gobj(), &rgba, &rect);
}

DropTargetView::DropTargetView() : Gtk::Box(Gtk::Orientation::VERTICAL) {
  GdkContentFormatsBuilder* b = gdk_content_formats_builder_new();
  gdk_content_formats_builder_add_gtype(b, GDK_TYPE_FILE_LIST);
  for (const char* type : kPictureTypes) gdk_content_formats_builder_add_mime_type(b, type);
  GdkContentFormats* formats = gdk_content_formats_builder_free_to_formats(b);
  GtkDropTargetAsync* target = gtk_drop_target_async_new(formats, GDK_ACTION_COPY);  // takes formats
  // A zero action refuses the drag. Entering and moving share this answer, so the offer doesn't
  // change while the pointer crosses the view.
  auto answer = +[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer) -> GdkDragAction {
    return Accepts(gdk_drop_get_formats(drop)) ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0);
  };
  g_signal_connect(target, "drag-enter", G_CALLBACK(answer), nullptr);
  g_signal_connect(target, "drag-motion", G_CALLBACK(answer), nullptr);
  g_signal_connect(target, "accept", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, gpointer) -> gboolean {
                     return Accepts(gdk_drop_get_formats(drop));
                   }),
                   nullptr);
  g_signal_connect(target, "drop", G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer p) -> gboolean {
                     // The signal only lends its drop, so the wrapper takes a reference of its
                     // own.
                     return static_cast<DropTargetView*>(p)->performDrop(Glib::wrap(drop, true));
                   }),
                   this);
  gtk_widget_add_controller(Gtk::Widget::gobj(), GTK_EVENT_CONTROLLER(target));
}

bool DropTargetView::Accepts(GdkContentFormats* offered) {
  if (!offered) return false;
  if (gdk_content_formats_contain_gtype(offered, GDK_TYPE_FILE_LIST)) return true;
  // A file list also travels as a URI list.
  if (gdk_content_formats_contain_mime_type(offered, "text/uri-list")) return true;
  for (const char* type : kPictureTypes) {
    if (gdk_content_formats_contain_mime_type(offered, type)) return true;
  }
  return false;
}

bool DropTargetView::performDrop(const Glib::RefPtr<Gdk::Drop>& drop) { return onDrop ? onDrop(drop) : false; }

CircularButton::CircularButton(const std::string& label) : Gtk::Button(label) {
  platform::ui::AddStyleSheetOnce(kPickerStyle);
  add_css_class("flat");
  add_css_class("circular");
  add_css_class("orvane-tapback");
}

TapbackPicker::TapbackPicker(std::vector<std::string> choices, std::optional<std::string> current)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 2), choices_(std::move(choices)), current_(std::move(current)) {
  set_margin_top(4);
  set_margin_bottom(4);
  set_margin_start(6);
  set_margin_end(6);
  for (const auto& choice : choices_) {
    auto* button = Gtk::make_managed<CircularButton>(choice);
    button->set_size_request(34, 34);
    // A current reaction that is not among the choices marks no button.
    if (current_ && *current_ == choice) button->add_css_class("current");
    // onPick is read at click time, so it can be set or replaced after construction; a click while
    // it is unset does nothing.
    button->signal_clicked().connect([this, choice] {
      if (onPick) onPick(choice);
    });
    append(*button);
    buttons_.push_back(button);
  }
}

}  // namespace app::chat
