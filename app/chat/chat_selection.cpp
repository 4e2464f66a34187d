// The chat's message selection: the one way it changes (setSelection, which
// touches the visible cells only), the visible-cell walks, the marquee's and
// the keyboard's questions, and clearing it on a press elsewhere. The rules
// are in selection_model.h.
#include <glib.h>
#include <gtk/gtk.h>

#include "app/cells/message_cell.h"
#include "app/cells/message_text_view.h"
#include "app/cells/readers_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/window_state.h"
#include "app/store/chat_store.h"

namespace app::chat {
namespace {

// A point of `from` in the coordinates of `to`; none when they share no root.
std::optional<Point> Convert(const Gtk::Widget& from, const Gtk::Widget& to, Point p) {
  // Graphene points hold floats, so the coordinates are narrowed on the way in. The casts below
  // are there because the C call takes non-const widgets, though it only measures.
  graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(p.x), static_cast<float>(p.y));
  graphene_point_t out;
  if (!gtk_widget_compute_point(const_cast<GtkWidget*>(from.gobj()), const_cast<GtkWidget*>(to.gobj()), &in, &out)) {
    return std::nullopt;
  }
  return Point{out.x, out.y};
}

// Whether the focused widget is a message's text with a selected range.
bool HasSelectedText(GtkWidget* focus) {
  if (!focus) return false;
  auto* text = dynamic_cast<cells::MessageTextView*>(Glib::wrap(focus));
  // A bare caret has equal start and end and does not count as selected text.
  return text && text->selection().end > text->selection().start;
}

}  // namespace

// ---- the visible cells ----

std::vector<std::pair<size_t, Gtk::Widget*>> ChatViewController::visibleRowViews() const {
  std::vector<std::pair<size_t, Gtk::Widget*>> out;
  auto range = tableView_->rowsInRect(tableView_->visibleRect());
  // The table's range is also held to rows_, so callers can use the returned row as an index into
  // it.
  for (size_t row = range.first; row < range.end() && row < rows_.size(); ++row) {
    if (Gtk::Widget* view = tableView_->viewAtRow(row, false)) out.emplace_back(row, view);
  }
  return out;
}

std::vector<std::pair<size_t, cells::MessageCellView*>> ChatViewController::visibleMessageCells() const {
  std::vector<std::pair<size_t, cells::MessageCellView*>> out;
  for (auto& [row, view] : visibleRowViews()) {
    if (auto* cell = dynamic_cast<cells::MessageCellView*>(view)) out.emplace_back(row, cell);
  }
  return out;
}

std::vector<std::pair<size_t, cells::ReadersCellView*>> ChatViewController::visibleReadersCells() const {
  std::vector<std::pair<size_t, cells::ReadersCellView*>> out;
  for (auto& [row, view] : visibleRowViews()) {
    if (auto* cell = dynamic_cast<cells::ReadersCellView*>(view)) out.emplace_back(row, cell);
  }
  return out;
}

bool ChatViewController::hitsMessage(Point point) const {
  // The point comes in the scrolled content's coordinates; taking off the scroll origin gives the
  // table widget's own. With an origin of 300, a y of 340 becomes 40.
  Point inTable{point.x, point.y - tableView_->originY()};
  for (auto& [row, cell] : visibleMessageCells()) {
    auto p = Convert(*tableView_, *cell, inTable);
    if (p && cell->contentContains(p->x, p->y)) return true;
  }
  return false;
}

// Finds the messages a rectangle in content coordinates touches, in row order. A row with a cell
// is measured by that cell's content frame, so the empty space beside a message does not count; a
// row without one is measured by its full rectangle.
std::vector<std::string> ChatViewController::messageIDs(const Rect& rect) const {
  std::vector<std::string> out;
  auto range = tableView_->rowsInRect(rect);
  if (range.count < 1) return out;
  for (size_t row = range.first; row < range.end() && row < rows_.size(); ++row) {
    const auto* m = rows_[row].as<Row::Message>();
    if (!m) continue;
    Rect content = tableView_->rectOfRow(row);
    if (auto* cell = dynamic_cast<cells::MessageCellView*>(tableView_->viewAtRow(row, false))) {
      auto frame = cell->contentFrame();
      if (auto p = Convert(*cell, *tableView_, {frame.x, frame.y})) {
        // Adds the scroll origin back, the reverse of hitsMessage(), because `rect` is in content
        // coordinates.
        content = {p->x, p->y + tableView_->originY(), frame.width, frame.height};
      }
    }
    // Strict comparisons: edges that only touch do not meet. Content ending at y 140 is not hit by
    // a rectangle starting at 140.
    bool meets = content.x < rect.x + rect.width && rect.x < content.x + content.width && content.y < rect.maxY() &&
                 rect.y < content.maxY();
    if (meets) out.push_back(m->message.id);
  }
  return out;
}

// ---- the selection ----

void ChatViewController::setSelection(const std::set<std::string>& ids, const std::optional<std::string>& anchor,
                                      bool watchClicks) {
  // Cells are touched only when the set differs; the anchor and the click watch below are renewed
  // on every call.
  if (ids != selectedMessageIDs) {
    selectedMessageIDs = ids;
    const double now = monotonicSeconds();
    auto cells = visibleMessageCells();
    for (auto& [row, cell] : cells) {
      bool selected = cell->message() && ids.contains(cell->message()->id);
      // A cell already in the right state keeps its earlier selectedAt.
      if (selected == cell->isMessageSelected) continue;
      cell->isMessageSelected = selected;
      cell->selectedAt = now;
      cell->setDimmed(selected);
    }
    // A second walk over all visible cells, since text may be selected only in a sole selected
    // message. When a second message joins, the first one's own state does not change and the loop
    // above skips it, yet it must lose its text selection here.
    for (auto& [row, cell] : cells) {
      cell->textView().setAllowsTextSelection(cell->isMessageSelected && ids.size() == 1, now);
    }
  }
  selectionAnchor = anchor;
  // The old subscription goes before a new one is made, so one press is never handled twice. An
  // empty selection leaves no watch at all.
  clickWatch_.Cancel();
  watchingClicks_ = false;
  if (!ids.empty() && watchClicks) {
    watchingClicks_ = true;
    clickWatch_ = input_->presses().Subscribe(
        [this](const platform::ui::InputActivity::Press& press) { clearSelectionOnClick(press); });
  }
}

// Walks the store's messages, so the result is in the store's order rather than the set's order by
// ID, and a selected ID the store does not hold is left out.
std::vector<model::ChatMessage> ChatViewController::selectedMessages() const {
  std::vector<model::ChatMessage> out;
  if (!threadID_) return out;
  for (const auto& m : store_.messages(*threadID_)) {
    if (selectedMessageIDs.contains(m.id)) out.push_back(m);
  }
  return out;
}

// The chat:: prefix is needed: inside the class the member of the same name hides the free
// function.
std::vector<std::string> ChatViewController::messageRowIDs() const { return chat::messageRowIDs(rows_); }

std::vector<std::string> ChatViewController::messageIDs(const std::string& anchor, const std::string& target) const {
  return chat::messageIDs(messageRowIDs(), anchor, target);
}

void ChatViewController::moveSelection(bool up, bool extend) {
  finishRows();
  auto move = chat::moveSelection(messageRowIDs(), selectedMessageIDs, selectionAnchor, up, extend);
  if (!move) return;
  setSelection(move->selected, move->anchor, true);
  if (auto row = rowIndex(move->scrollTo)) {
    Rect r = tableView_->rectOfRow(*row);
    Rect visible = tableView_->visibleRect();
    // Scrolls only as far as needed. With 100 to 500 visible, a row at 480 to 560 moves the origin
    // to 160, which puts its end at the lower edge; a row above the view is put at the top.
    if (r.y < visible.y) {
      tableView_->setOriginY(r.y);
    } else if (r.maxY() > visible.maxY()) {
      tableView_->setOriginY(r.maxY() - visible.height);
    }
  }
}

void ChatViewController::focusTable() {
  GtkWindow* w = window();
  if (!w) return;
  GtkWidget* focus = gtk_window_get_focus(w);
  GtkWidget* table = GTK_WIDGET(tableView_->Gtk::Widget::gobj());
  // Focus already inside the table, such as in a message's text, is left where it is.
  if (focus && (focus == table || gtk_widget_is_ancestor(focus, table))) return;
  tableView_->grab_focus();
}

// Gathers the state of the pane and the focus and lets selectionKey() decide. True means the key
// was used here; false leaves it to the caller.
bool ChatViewController::handleSelectionKey(unsigned keyval, unsigned state) {
  GtkWindow* w = window();
  GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
  SelectionKeyState s;
  s.threadShown = threadID_.has_value();
  s.showsSearchResults = searchResults.has_value();
  s.inPaneWindow = w != nullptr;
  s.dialogOpen = w && hasAttachedDialog(w);
  s.editableFocused = isEditableWidget(focus);
  s.textSelected = HasSelectedText(focus);
  s.selectionActive = isSelectionActive();
  s.tableFocused = focus == GTK_WIDGET(tableView_->Gtk::Widget::gobj());
  switch (selectionKey(keyval, state, s)) {
    case SelectionKey::none:
      return false;
    case SelectionKey::copy:
      copyMessages(selectedMessages());
      return true;
    case SelectionKey::selectAll: {
      finishRows();
      auto ids = messageRowIDs();
      // The first message row becomes the anchor; with no message rows both the set and the anchor
      // are empty.
      std::optional<std::string> anchor = ids.empty() ? std::nullopt : std::optional(ids.front());
      setSelection(std::set<std::string>(ids.begin(), ids.end()), anchor, true);
      return true;
    }
    case SelectionKey::clear:
      setSelection({}, std::nullopt, true);
      return true;
    case SelectionKey::unsend:
      confirmUnsend(selectedMessages());
      return true;
    case SelectionKey::up:
    case SelectionKey::down:
    case SelectionKey::extendUp:
    case SelectionKey::extendDown: {
      // Neither the key nor `s` has changed since the switch, so this gives the same case again:
      // extendUp becomes up and extend, down becomes neither.
      auto k = selectionKey(keyval, state, s);
      moveSelection(k == SelectionKey::up || k == SelectionKey::extendUp,
                    k == SelectionKey::extendUp || k == SelectionKey::extendDown);
      return true;
    }
  }
  return false;
}

void ChatViewController::clearSelectionOnClick(const platform::ui::InputActivity::Press& press) {
  // Other buttons, such as the middle one, leave the selection alone.
  if (press.button != GDK_BUTTON_PRIMARY && press.button != GDK_BUTTON_SECONDARY) return;
  GtkWindow* w = window();
  // A press in another window has coordinates of that window, so it is never compared with this
  // pane's cells.
  const bool inPaneWindow = w && press.window == w;
  bool onMessage = false;
  if (inPaneWindow) {
    for (auto& [row, cell] : visibleMessageCells()) {
      auto p = Convert(*Glib::wrap(GTK_WIDGET(w)), *cell, {press.x, press.y});
      if (p && cell->contentContains(p->x, p->y)) {
        onMessage = true;
        break;
      }
    }
  }
  if (pressClearsSelection(selectedMessageIDs.empty(), press.modifiers, inPaneWindow, onMessage)) {
    // Runs inside the click watch's own callback, and setSelection() cancels that watch.
    setSelection({}, std::nullopt, true);
  }
}

}  // namespace app::chat
