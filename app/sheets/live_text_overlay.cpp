/*
 * Draws the codes and the selected text of an analysis over a picture, and turns pointer and keys
 * into selecting, copying and opening. Pointer places arrive in widget coordinates; mapping()
 * converts them to picture pixels for selection_, and converts boxes the other way for drawing.
 * setAnalysis() replaces the analysis, the picture size and the selection together, and changed()
 * then brings the actions and the drawing in line. A press runs through dragBegan(), dragMoved()
 * and dragEnded(), which share pressedAt_, dragged_ and anchor_; one that hardly moves ends as a
 * click.
 */
#include "app/sheets/live_text_overlay.h"

#include <gio/gio.h>
#include <giomm/menu.h>
#include <giomm/simpleactiongroup.h>
#include <gtk/gtk.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/shortcut.h>
#include <gtkmm/shortcutcontroller.h>
#include <gtkmm/snapshot.h>

#include <cmath>

#include "app/cells/palette.h"

namespace app::sheets {

namespace {

// A drag shorter than this is a click.
constexpr double kClickSlop = 4;

GdkRGBA WithAlpha(cells::Rgba c, double alpha) {
  return GdkRGBA{static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                 static_cast<float>(alpha)};
}

graphene_rect_t Graphene(const cells::Rect& r) {
  return GRAPHENE_RECT_INIT(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                            static_cast<float>(r.height));
}

// Adds `by` on each of the four sides: a box at x = 10, 20 wide, grown by 4 starts at 6 and is 28
// wide.
cells::Rect Grown(const cells::Rect& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

}  // namespace

ImageAnalysisOverlayView::ImageAnalysisOverlayView() : Glib::ObjectBase("OrvaneImageAnalysisOverlayView") {
  // There is no analysis yet, so input goes to the picture view until setAnalysis() brings
  // something to act on.
  set_can_target(false);
  set_focusable(true);
  openURI = [](const std::string& uri) { g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr); };

  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("copy", [this] { copySelection(); });
  actions_->add_action("copy-all", [this] { copyAllText(); });
  actions_->add_action("select-all", [this] { selectAll(); });
  // The prefix is used again by the shortcuts below and by showMenu(); the action names must also
  // match those that selection_.menu() gives, or changed() finds no action to enable.
  insert_action_group("livetext", actions_);

  shortcuts_ = Gtk::ShortcutController::create();
  // The viewer's window has nothing else to copy: the keys work wherever the focus is.
  shortcuts_->set_scope(Gtk::ShortcutScope::GLOBAL);
  shortcuts_->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_c, Gdk::ModifierType::CONTROL_MASK),
                                                 Gtk::NamedAction::create("livetext.copy")));
  shortcuts_->add_shortcut(Gtk::Shortcut::create(Gtk::KeyvalTrigger::create(GDK_KEY_a, Gdk::ModifierType::CONTROL_MASK),
                                                 Gtk::NamedAction::create("livetext.select-all")));
  add_controller(shortcuts_);

  auto drag = Gtk::GestureDrag::create();
  drag->set_button(GDK_BUTTON_PRIMARY);
  drag->signal_drag_begin().connect([this](double x, double y) { dragBegan({x, y}); });
  // The handler holds a plain pointer to the gesture: a RefPtr stored in the gesture's own signal
  // would keep it alive for good. The signal reports an offset, so the start is added: (100, 50)
  // moved by (30, -10) is (130, 40).
  drag->signal_drag_update().connect([this, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    d->get_start_point(x, y);
    dragMoved({x + dx, y + dy});
  });
  drag->signal_drag_end().connect([this, d = drag.get()](double dx, double dy) {
    double x = 0, y = 0;
    d->get_start_point(x, y);
    dragEnded({x + dx, y + dy});
  });
  add_controller(drag);

  auto secondary = Gtk::GestureClick::create();
  secondary->set_button(GDK_BUTTON_SECONDARY);
  secondary->signal_pressed().connect([this, c = secondary.get()](int, double x, double y) {
    // Claiming the press keeps other gestures from acting on it as well.
    c->set_state(Gtk::EventSequenceState::CLAIMED);
    showMenu({x, y});
  });
  add_controller(secondary);

  auto motion = Gtk::EventControllerMotion::create();
  motion->signal_motion().connect([this](double x, double y) { pointerAt({x, y}); });
  add_controller(motion);

  // Needs actions_ to be filled; it sets their first enabled state from the empty selection.
  changed();
}

ImageAnalysisOverlayView::~ImageAnalysisOverlayView() {
  // The menu was attached with set_parent(), so it has to be detached by hand before this widget
  // goes.
  if (menu_) menu_->unparent();
}

OverlayMapping ImageAnalysisOverlayView::mapping() const {
  // Asked again at each call, since zooming and scrolling move the picture. Without a placement
  // the picture is taken as fitted into the whole widget.
  if (placement) return {picture_, placement()};
  return OverlayMapping::fitted(picture_, {double(get_width()), double(get_height())});
}

void ImageAnalysisOverlayView::setAnalysis(std::optional<ImageAnalysis> analysis, Size pictureSize) {
  analysis_ = std::move(analysis);
  picture_ = pictureSize;
  // An absent analysis becomes an empty one here, so the other methods can use selection_ without
  // checking analysis_ first.
  selection_ = LiveTextSelection(analysis_.value_or(ImageAnalysis{}));
  anchor_.reset();
  // Ends a drag in progress, whose anchor belongs to the old words: dragMoved() and dragEnded()
  // return at once while this is unset.
  pressedAt_.reset();
  // Nothing found: the picture view's own gestures are not in the way.
  set_can_target(analysis_ && !analysis_->empty());
  // The pointer may be resting where the old picture had a word or a code, and no motion has to
  // follow.
  set_cursor(Glib::RefPtr<Gdk::Cursor>());
  changed();
}

void ImageAnalysisOverlayView::changed() {
  auto enable = [this](const char* name, bool on) {
    if (auto a = std::dynamic_pointer_cast<Gio::SimpleAction>(actions_->lookup_action(name))) a->set_enabled(on);
  };
  // The enabled states come from the same list that showMenu() displays, so keys and menu items
  // agree. Call this after each change of the selection.
  for (const auto& item : selection_.menu()) enable(item.action.c_str(), item.enabled);
  queue_draw();
}

void ImageAnalysisOverlayView::dragBegan(Point at) {
  pressedAt_ = at;
  dragged_ = false;
  Point p = mapping().toPicture(at);
  // A press away from words leaves no anchor. The drag is still followed, to tell it from a click,
  // but selects nothing.
  anchor_ = selection_.wordAt(p, 2);
  if (anchor_) grab_focus();
}

void ImageAnalysisOverlayView::dragMoved(Point at) {
  if (!pressedAt_) return;
  // Tested until the slop is first exceeded: a move of (3, 2) is about 3.6 and still a click, (3,
  // 3) is about 4.2 and a drag. From then on, coming back to the start does not make it a click
  // again.
  if (!dragged_ && std::hypot(at.x - pressedAt_->x, at.y - pressedAt_->y) < kClickSlop) return;
  dragged_ = true;
  if (!anchor_) return;
  // Takes the nearest word and not just one under the pointer, so the selection keeps following
  // across gaps and margins.
  if (auto focus = selection_.nearestWord(mapping().toPicture(at))) {
    selection_.select(*anchor_, *focus);
    changed();
  }
}

void ImageAnalysisOverlayView::dragEnded(Point at) {
  if (!pressedAt_) return;
  // Takes in the place of release, which can extend the selection or carry the press past the
  // slop. That is why `click` is read after it.
  dragMoved(at);
  const bool click = !dragged_;
  pressedAt_.reset();
  anchor_.reset();
  if (!click) return;
  // A click: on a code it acts on the code, elsewhere it ends the selection.
  if (auto code = selection_.codeAt(mapping().toPicture(at), 2)) {
    activateCode(selection_.analysis().codes[*code]);
    return;
  }
  if (selection_.hasSelection()) {
    selection_.clear();
    changed();
  }
}

void ImageAnalysisOverlayView::activateCode(const DetectedCode& code) {
  // What is not to be opened goes to the clipboard as it stands.
  if (codeAction(code) == CodeAction::open) {
    if (openURI) openURI(code.payload);
    return;
  }
  get_clipboard()->set_text(code.payload);
}

void ImageAnalysisOverlayView::copySelection() {
  // Without this check, copying with nothing selected would replace the clipboard's text with an
  // empty one.
  if (selection_.hasSelection()) get_clipboard()->set_text(selection_.selectedText());
}

void ImageAnalysisOverlayView::copyAllText() {
  if (selection_.hasText()) get_clipboard()->set_text(selection_.allText());
}

void ImageAnalysisOverlayView::selectAll() {
  selection_.selectAll();
  changed();
}

void ImageAnalysisOverlayView::showMenu(Point at) {
  if (!selection_.hasText()) return;
  auto model = Gio::Menu::create();
  // The model is built anew for each showing from the current selection, while the popover itself
  // is made once and reused.
  for (const auto& item : selection_.menu()) model->append(item.label, "livetext." + item.action);
  if (!menu_) {
    menu_ = Gtk::make_managed<Gtk::PopoverMenu>();
    menu_->set_parent(*this);
    menu_->set_has_arrow(false);
  }
  menu_->set_menu_model(model);
  Gdk::Rectangle where(static_cast<int>(at.x), static_cast<int>(at.y), 1, 1);
  menu_->set_pointing_to(where);
  menu_->popup();
}

void ImageAnalysisOverlayView::pointerAt(Point at) {
  Point p = mapping().toPicture(at);
  // A code is looked for before a word, the same precedence as for a click in dragEnded(), so the
  // cursor shows what a click will do.
  const char* cursor = selection_.codeAt(p, 2) ? "pointer" : selection_.wordAt(p, 2) ? "text" : nullptr;
  if (cursor) {
    gtk_widget_set_cursor_from_name(GTK_WIDGET(gobj()), cursor);
  } else {
    set_cursor(Glib::RefPtr<Gdk::Cursor>());
  }
}

void ImageAnalysisOverlayView::size_allocate_vfunc(int width, int height, int baseline) {
  Gtk::Widget::size_allocate_vfunc(width, height, baseline);
  // A popover attached with set_parent() must be presented from its parent's allocation, or it
  // does not follow a new size.
  if (menu_) menu_->present();
}

void ImageAnalysisOverlayView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (!analysis_ || analysis_->empty()) return;
  GtkSnapshot* s = snapshot->gobj();
  const OverlayMapping map = mapping();
  // The viewer is always dark.
  const cells::Rgba accent = cells::namedColor(cells::NamedColor::accent, cells::Appearance::dark);
  for (const auto& code : analysis_->codes) {
    // Grown after the mapping, so the margin stays 4 screen pixels at any zoom.
    cells::Rect box = Grown(map.toOverlay(code.box), 4);
    graphene_rect_t r = Graphene(box);
    GskRoundedRect round;
    gsk_rounded_rect_init_from_rect(&round, &r, 6);
    GdkRGBA fill = WithAlpha(accent, 0.22);
    // Each push needs its pop: the clip rounds the corners of the plain colour rectangle drawn
    // between them.
    gtk_snapshot_push_rounded_clip(s, &round);
    gtk_snapshot_append_color(s, &fill, &r);
    gtk_snapshot_pop(s);
    const float widths[4] = {2, 2, 2, 2};
    const GdkRGBA border = WithAlpha(accent, 0.95);
    const GdkRGBA borders[4] = {border, border, border, border};
    gtk_snapshot_append_border(s, &round, widths, borders);
  }
  GdkRGBA highlight = WithAlpha(accent, 0.38);
  // Drawn after the codes, so the highlight lies on top where the two overlap.
  for (const auto& part : selection_.selectionBoxes()) {
    graphene_rect_t r = Graphene(Grown(map.toOverlay(part), 2));
    GskRoundedRect round;
    gsk_rounded_rect_init_from_rect(&round, &r, 3);
    gtk_snapshot_push_rounded_clip(s, &round);
    gtk_snapshot_append_color(s, &highlight, &r);
    gtk_snapshot_pop(s);
  }
}

}  // namespace app::sheets
