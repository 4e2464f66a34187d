/*
 * Draws one message's styled text and handles links, selection, copying and context menus on it.
 * setText stores the text and relayout pushes it into a single Pango layout, together with the
 * link colours and selection background of the current appearance; measuring, drawing and hit
 * testing all read that layout. Pointer events go through pointerPressed, pointerMoved and
 * pointerReleased, where a press becomes a link press, a plain click or a selection. The selection
 * is kept as byte offsets into the current text, so it is dropped when the text changes.
 */
#include "app/cells/message_text_view.h"

#include <adwaita.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtk/gtk.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/settings.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>

#include "app/cells/bubble_view.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/tool_tips.h"

namespace app::cells {
namespace {

// Monotonic, so a change of the system clock cannot distort the time between two events.
double MonotonicSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// In seconds, to match `now`: the fallback of 400 ms, used when there are no default settings,
// becomes 0.4.
double DoubleClickSeconds() {
  int ms = 400;
  if (auto settings = Gtk::Settings::get_default()) ms = settings->property_gtk_double_click_time().get_value();
  return ms / 1000.0;
}

const char* CursorName(TextCursor c) {
  switch (c) {
    case TextCursor::pointingHand:
      return "pointer";
    case TextCursor::iBeam:
      return "text";
    case TextCursor::arrow:
      break;
  }
  return "default";
}

// A StyledText without attributes holds a null list, which equals only another null.
bool SameAttributes(PangoAttrList* a, PangoAttrList* b) {
  if (!a || !b) return a == b;
  return pango_attr_list_equal(a, b);
}

}  // namespace

// Wrapping and width are set once here and survive relayout, which replaces only text and
// attributes. `now`, `openLink` and `dragLink` are callable members given defaults here; the
// scheme check for opening is part of the default `openLink`.
MessageTextView::MessageTextView() : Glib::ObjectBase("OrvaneMessageTextView") {
  layout_ = create_pango_layout("");
  pango_layout_set_wrap(layout_->gobj(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(layout_->gobj(), static_cast<int>(maxWidth_ * PANGO_SCALE));
  now = MonotonicSeconds;
  openLink = [this](const std::string& url) {
    if (isOpenableLink(url)) widgets::OpenInDefaultApplication(dynamic_cast<Gtk::Window*>(get_root()), url, "this link");
  };
  dragLink = [this](const LinkRun& link) { startDefaultDrag(link); };

  auto click = Gtk::GestureClick::create();
  // Button 0 listens to all buttons; the gesture's default is the primary one alone, and the
  // context menu needs the secondary.
  click->set_button(0);
  // The handler holds the gesture as a raw pointer, because a counted reference kept inside its
  // own signal would keep the gesture alive forever.
  click->signal_pressed().connect([this, c = click.get()](int n, double x, double y) {
    pointerPressed(static_cast<int>(c->get_current_button()), n, x, y);
  });
  click->signal_released().connect([this](int, double x, double y) { pointerReleased(x, y); });
  add_controller(click);
  auto drag = Gtk::GestureDrag::create();
  // Drag updates carry offsets from the starting point, while pointerMoved wants view coordinates:
  // a start at (10, 5) with offset (3, 0) becomes (13, 5).
  drag->signal_drag_update().connect([this, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    if (d->get_start_point(x, y)) pointerMoved(x + dx, y + dy);
  });
  add_controller(drag);
  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_motion().connect(
      [this](double x, double y) { gtk_widget_set_cursor_from_name(GTK_WIDGET(gobj()), CursorName(cursorAt(x, y))); });
  add_controller(motion);
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType state) {
        // Only the Control bit is tested, so other modifiers do not block the shortcut, and both
        // key values are accepted because Shift or Caps Lock yields the capital. Returning true
        // stops the key from travelling further.
        bool primary = (state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK;
        if (allowed_ && primary && (key == GDK_KEY_c || key == GDK_KEY_C)) {
          copySelection();
          return true;
        }
        return false;
      },
      false);
  add_controller(keys);
  set_focusable(true);
  // Link and selection colours are baked into the layout and need a relayout when the appearance
  // changes; the text colour is looked up at drawing time, so a redraw is enough for it.
  styleHandler_ = g_signal_connect_swapped(adw_style_manager_get_default(), "notify::dark",
                                           G_CALLBACK(+[](MessageTextView* self) {
                                             if (self->laidOutIn_ != currentAppearance()) self->relayout();
                                             self->queue_draw();
                                           }),
                                           this);
}

// The style manager outlives the view and would otherwise call a destroyed object. The popover was
// attached with set_parent, so GTK needs it detached before its parent goes away.
MessageTextView::~MessageTextView() {
  g_signal_handler_disconnect(adw_style_manager_get_default(), styleHandler_);
  if (menu_) menu_->unparent();
}

Rgba MessageTextView::textColor() const { return text_.color.in(currentAppearance()); }

void MessageTextView::setText(StyledText text) {
  // The same text in the same styles, with nothing selected, keeps its
  // laid-out lines: a row shown again is not shaped again, and other
  // colours are only drawn (the links' are set on the layout).
  const bool same = selection_.end <= selection_.start && !selecting_ && text.text == text_.text &&
                    SameAttributes(text.attributes.get(), text_.attributes.get());
  // Compared before `text_` is replaced, since the old link colour is gone afterwards.
  const bool sameLinks = text.links.empty() || text.linkColor == text_.linkColor;
  text_ = std::move(text);
  if (same) {
    if (!sameLinks) relayout();
    queue_draw();
    return;
  }
  // The old offsets could lie beyond the new text or inside one of its characters.
  selection_ = {};
  selecting_ = false;
  relayout();
  queue_resize();
}

// Pango raises the serial when a layout changes, so an equal value before and after setText shows
// that the laid-out lines were kept.
unsigned MessageTextView::layoutSerial() const { return pango_layout_get_serial(layout_->gobj()); }

const std::string& MessageTextView::text() const { return text_.text; }

void MessageTextView::setMaxWidth(double width) {
  if (width == maxWidth_) return;
  maxWidth_ = width;
  // Pango reads a width of -1 as no wrapping at all, hence the floor of 0.
  pango_layout_set_width(layout_->gobj(), static_cast<int>(std::max(0.0, width) * PANGO_SCALE));
  queue_resize();
}

// `allowedAt` must be on the same clock as `now`; pointerPressed hands both to ignoresMultiClick.
// Withdrawing permission also clears the selection.
void MessageTextView::setAllowsTextSelection(bool allowed, double allowedAt) {
  allowed_ = allowed;
  allowedAt_ = allowedAt;
  if (!allowed) select({});
}

void MessageTextView::relayout() {
  pango_layout_set_text(layout_->gobj(), text_.text.c_str(), static_cast<int>(text_.text.size()));
  // Works on a copy, so that `text_.attributes` stays free of colours and selection: setText
  // compares against it, and leftovers from earlier selections would pile up in it.
  PangoAttrList* list = text_.attributes ? pango_attr_list_copy(text_.attributes.get()) : pango_attr_list_new();
  laidOutIn_ = currentAppearance();
  for (const auto& link : text_.links) {
    addColorAttribute(list, text_.linkColor.in(laidOutIn_), link.range.start, link.range.end);
  }
  if (selection_.end > selection_.start) {
    auto channel = [](double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
    const Rgba c = selectionBackground.in(laidOutIn_);
    PangoAttribute* bg = pango_attr_background_new(channel(c.red), channel(c.green), channel(c.blue));
    // Pango treats an alpha of 0 as unset, so a fully transparent background is given 1 instead.
    PangoAttribute* alpha = pango_attr_background_alpha_new(std::max<guint16>(1, channel(c.alpha)));
    for (PangoAttribute* a : {bg, alpha}) {
      a->start_index = static_cast<guint>(selection_.start);
      a->end_index = static_cast<guint>(selection_.end);
      pango_attr_list_insert(list, a);
    }
  }
  pango_layout_set_attributes(layout_->gobj(), list);
  // The layout holds its own reference to the list.
  pango_attr_list_unref(list);
  queue_draw();
}

MessageTextView::Size MessageTextView::intrinsicSize() const {
  // An empty Pango layout still reports the height of one line, so empty text is answered
  // separately.
  if (text_.text.empty()) return {};
  PangoRectangle logical;
  pango_layout_get_extents(layout_->gobj(), nullptr, &logical);
  // Rounded up so the last fraction of a pixel is not cut off: 102500 Pango units are about 100.1
  // pixels and ask for 101.
  double w = std::ceil(static_cast<double>(logical.width) / PANGO_SCALE);
  double h = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
  return {static_cast<int>(std::min(maxWidth_, w)), static_cast<int>(h)};
}

// The wrap width comes from setMaxWidth and not from the allocation, so height does not depend on
// the width GTK offers, and measure_vfunc ignores that argument.
Gtk::SizeRequestMode MessageTextView::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

void MessageTextView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  Size s = intrinsicSize();
  minimum = natural = orientation == Gtk::Orientation::HORIZONTAL ? s.width : s.height;
  minimum_baseline = natural_baseline = -1;
}

// Lines that are not left-aligned start further right within the wrap width, while the view is
// only as wide as the text. With a width of 280 and right-to-left text 100 wide, the logical x is
// 180 and the offset -180. Drawing adds the offset and indexAt subtracts it, so the two must stay
// in step.
double MessageTextView::layoutOffset() const {
  PangoRectangle logical;
  pango_layout_get_extents(layout_->gobj(), nullptr, &logical);
  return -static_cast<double>(logical.x) / PANGO_SCALE;
}

void MessageTextView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (text_.text.empty()) return;
  const Rgba c = textColor();
  GdkRGBA color{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                static_cast<float>(c.alpha)};
  graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(layoutOffset()), 0);
  gtk_snapshot_save(snapshot->gobj());
  gtk_snapshot_translate(snapshot->gobj(), &at);
  // The colour passed here is the default for text without a foreground attribute; links keep the
  // one set in relayout.
  gtk_snapshot_append_layout(snapshot->gobj(), layout_->gobj(), &color);
  gtk_snapshot_restore(snapshot->gobj());
}

// With `exact`, gives the character under the point, or none outside its box, which suits links.
// Otherwise gives the nearest caret position, even for a point beyond the text, so a drag may
// leave the view.
std::optional<size_t> MessageTextView::indexAt(double viewX, double y, bool exact) const {
  if (text_.text.empty()) return std::nullopt;
  const double x = viewX - layoutOffset();
  int index = 0, trailing = 0;
  bool inside = pango_layout_xy_to_index(layout_->gobj(), static_cast<int>(x * PANGO_SCALE),
                                         static_cast<int>(y * PANGO_SCALE), &index, &trailing);
  if (exact) {
    if (!inside) return std::nullopt;
    PangoRectangle glyph;
    pango_layout_index_to_pos(layout_->gobj(), index, &glyph);
    int px = static_cast<int>(x * PANGO_SCALE), py = static_cast<int>(y * PANGO_SCALE);
    // Pango reports a negative width for right-to-left characters, so the edges are sorted first.
    int left = std::min(glyph.x, glyph.x + glyph.width), right = std::max(glyph.x, glyph.x + glyph.width);
    if (px < left || px >= right || py < glyph.y || py >= glyph.y + glyph.height) return std::nullopt;
    return static_cast<size_t>(index);
  }
  size_t at = static_cast<size_t>(index);
  const char* p = text_.text.c_str() + at;
  // `trailing` counts characters to step over, not bytes: on the right half of an "é" at byte 5 it
  // is 1, and the result is byte 7.
  for (int i = 0; i < trailing && *p; ++i) p = g_utf8_next_char(p);
  return static_cast<size_t>(p - text_.text.c_str());
}

std::optional<LinkRun> MessageTextView::link(double x, double y) const {
  auto index = indexAt(x, y, true);
  if (!index || *index >= text_.text.size()) return std::nullopt;
  for (const auto& run : text_.links) {
    if (run.range.start <= *index && *index < run.range.end) return run;
  }
  return std::nullopt;
}

TextCursor MessageTextView::cursorAt(double x, double y) const { return textCursor(link(x, y).has_value(), allowed_); }

// The background is a layout attribute, so a new range needs a relayout but no new size. The early
// return spares that work while a drag stays on the same character.
void MessageTextView::select(ByteRange range) {
  if (range == selection_) return;
  selection_ = range;
  relayout();
}

std::string MessageTextView::selectedText() const {
  if (selection_.end <= selection_.start) return {};
  return text_.text.substr(selection_.start, selection_.end - selection_.start);
}

void MessageTextView::selectAll() { select({0, text_.text.size()}); }

void MessageTextView::copySelection() {
  std::string s = selectedText();
  // With nothing selected the clipboard keeps its contents.
  if (!s.empty()) get_clipboard()->set_text(s);
}

// The popover is kept in `menu_` because it must outlive this call; the previous one is detached
// before it is replaced.
void MessageTextView::showMenu(const Glib::RefPtr<Gio::MenuModel>& model, double x, double y) {
  if (!model) return;
  if (menu_) menu_->unparent();
  menu_ = std::make_unique<Gtk::PopoverMenu>(model);
  menu_->set_parent(*this);
  menu_->set_has_arrow(false);
  platform::ui::HideToolTipsWhileOpen(*menu_);
  Gdk::Rectangle at(static_cast<int>(x), static_cast<int>(y), 1, 1);
  menu_->set_pointing_to(at);
  if (get_native()) menu_->popup();  // a popover needs a window to open in
}

// The order of the checks decides the meaning of a press: the secondary button opens a menu even
// over a link, a link wins over selection, and only selectable text goes on to click counting.
void MessageTextView::pointerPressed(int button, int clicks, double x, double y) {
  if (button == GDK_BUTTON_SECONDARY) {
    if (allowed_) {
      auto actions = Gio::SimpleActionGroup::create();
      actions->add_action("copy", [this] { copySelection(); });
      actions->add_action("select-all", [this] { selectAll(); });
      // The popover is a child of this view, so its "text." items resolve to this group.
      insert_action_group("text", actions);
      auto menu = Gio::Menu::create();
      menu->append("Copy", "text.copy");
      menu->append("Select All", "text.select-all");
      showMenu(menu, x, y);
    } else if (cellMenu) {
      showMenu(cellMenu(), x, y);
    }
    return;
  }
  if (button != GDK_BUTTON_PRIMARY) return;
  if (auto hit = link(x, y)) {
    // Only noted here: the link opens on release or is dragged once the pointer has moved, as
    // `linkPress_` decides.
    linkPress_.press(*hit, x, y);
    return;
  }
  if (!allowed_) {
    if (onClick) onClick();
    return;
  }
  if (ignoresMultiClick(clicks, now(), allowedAt_, DoubleClickSeconds())) return;
  auto index = indexAt(x, y, false);
  if (!index) return;
  // The copy shortcut reaches the key controller only while the view has focus.
  grab_focus();
  // The first click clears the selection and fixes the end that pointerMoved stretches from.
  if (clicks == 1) {
    anchor_ = *index;
    selecting_ = true;
    select({});
    return;
  }
  PangoLayout* layout = layout_->gobj();
  if (clicks == 2) {
    // Log attributes are counted in characters, with one extra entry for the end of the text, so
    // the byte index is converted and the result converted back. In "é Ann", byte 4 is character
    // 3; the search stops at characters 2 and 5, which are bytes 3 and 6.
    int n = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &n);
    glong at = g_utf8_pointer_to_offset(text_.text.c_str(), text_.text.c_str() + *index);
    glong start = at, end = at;
    while (start > 0 && !attrs[start].is_word_start) --start;
    while (end < n - 1 && !attrs[end].is_word_end) ++end;
    const char* base = text_.text.c_str();
    select({static_cast<size_t>(g_utf8_offset_to_pointer(base, start) - base),
            static_cast<size_t>(g_utf8_offset_to_pointer(base, end) - base)});
  } else {
    // Three or more clicks take the line as wrapped on screen, not the whole paragraph.
    int line = 0, xpos = 0;
    pango_layout_index_to_line_x(layout, static_cast<int>(*index), FALSE, &line, &xpos);
    PangoLayoutLine* l = pango_layout_get_line_readonly(layout, line);
    if (l) select({static_cast<size_t>(l->start_index), static_cast<size_t>(l->start_index + l->length)});
  }
}

// While a link press is active, movement never selects text, and a link with another scheme than
// isOpenableLink accepts starts no drag.
void MessageTextView::pointerMoved(double x, double y) {
  if (linkPress_.active()) {
    auto pressed = linkPress_.link();
    if (linkPress_.move(x, y) == LinkPress::Outcome::drag && dragLink && isOpenableLink(pressed->url)) {
      dragLink(*pressed);
    }
    return;
  }
  if (selecting_) {
    // Sorted because the pointer may move back past the anchor: anchor 8 and index 3 give [3, 8).
    if (auto index = indexAt(x, y, false)) select({std::min(anchor_, *index), std::max(anchor_, *index)});
  }
}

void MessageTextView::pointerReleased(double, double) {
  // Ends the stretching only; the selected range stays for copying.
  selecting_ = false;
  if (!linkPress_.active()) return;
  auto pressed = linkPress_.link();
  if (linkPress_.release() == LinkPress::Outcome::open && openLink) openLink(pressed->url);
}

void MessageTextView::startDefaultDrag(const LinkRun& link) {
  auto* native = get_native();
  if (!native || !native->get_surface()) return;
  GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(get_display()->gobj()));
  if (!device) return;
  // The text/uri-list format ends each entry with CR LF. Plain text is offered beside it for
  // targets that take only strings.
  std::string list = link.url + "\r\n";
  GBytes* uris = g_bytes_new(list.data(), list.size());
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_value_set_string(&text, link.url.c_str());
  GdkContentProvider* providers[] = {gdk_content_provider_new_for_bytes("text/uri-list", uris),
                                     gdk_content_provider_new_for_value(&text)};
  g_value_unset(&text);
  g_bytes_unref(uris);
  // The union takes over both providers, so only `content` is released below. GTK keeps its own
  // reference to a running drag, which lets the returned one go at once.
  GdkContentProvider* content = gdk_content_provider_new_union(providers, 2);
  GdkDrag* drag = gdk_drag_begin(native->get_surface()->gobj(), device, content, GDK_ACTION_COPY, 0, 0);
  g_object_unref(content);
  if (drag) g_object_unref(drag);
}

}  // namespace app::cells
