// MessageTextView: the text of one message inside its bubble, drawn from one
// PangoLayout. It measures itself exactly for its maximum width (the basis of
// every row height), opens and drags links, and lets the user select text
// only while the chat view allows it; otherwise a click is a click on the
// message and a right click shows the message's menu. Takes no drops.
// Pointer input arrives through pointerPressed/Moved/Released, which the
// view's gestures call (and widget tests call directly). The text's, the
// links' and the selection's colours are taken for the desktop's appearance
// when drawn, and again whenever it switches between light and dark.
#pragma once

#include <giomm/menumodel.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/cells/message_text.h"
#include "app/cells/text_interaction.h"

namespace Gtk {
class PopoverMenu;
}

namespace app::cells {

class MessageTextView : public Gtk::Widget {
 public:
  MessageTextView();
  ~MessageTextView() override;

  void setText(StyledText text);
  const std::string& text() const;
  // Changes whenever the text is laid out anew (for tests).
  unsigned layoutSerial() const;
  // The width the text is laid out at and the widest the view reports (400).
  void setMaxWidth(double width);
  double maxWidth() const { return maxWidth_; }
  // Behind selected text.
  StyleColor selectionBackground = StyleColor::fixed({0.21, 0.52, 0.89, 1});
  // The text's colour in the appearance shown now.
  Rgba textColor() const;

  // Set together by the chat view; `allowedAt` in monotonic seconds.
  void setAllowsTextSelection(bool allowed, double allowedAt);
  bool allowsTextSelection() const { return allowed_; }
  // A click on the text (not on a link) while selection is not allowed.
  std::function<void()> onClick;
  // The enclosing message cell's menu, shown on a right click while selection is not allowed.
  std::function<Glib::RefPtr<Gio::MenuModel>()> cellMenu;
  // Opens a link (default: the desktop's handler, for http, https and mailto only).
  std::function<void(const std::string& url)> openLink;
  // Starts dragging a link (default: a drag of text/uri-list and plain text).
  std::function<void(const LinkRun& link)> dragLink;
  // Monotonic seconds (tests set their own).
  std::function<double()> now;

  // min(maxWidth, ceil(width of the widest line)) × ceil(height); zero without text.
  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  Size intrinsicSize() const;
  // The link whose glyph lies under the point, if any.
  std::optional<LinkRun> link(double x, double y) const;
  TextCursor cursorAt(double x, double y) const;

  // The selected bytes; empty when nothing is selected.
  ByteRange selection() const { return selection_; }
  std::string selectedText() const;
  void selectAll();
  void copySelection();
  // The menu open now, if any (for tests).
  Gtk::PopoverMenu* openMenu() const { return menu_.get(); }

  void pointerPressed(int button, int clicks, double x, double y);
  void pointerMoved(double x, double y);
  void pointerReleased(double x, double y);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void relayout();
  // Where the layout's x 0 lies in the view. The text is laid out at
  // maxWidth, each paragraph aligned by its base direction (a right-to-left
  // one at the right edge), and the view is as wide as the widest line: the
  // lines are drawn, and hit, moved left by the room left of them.
  double layoutOffset() const;
  std::optional<size_t> indexAt(double x, double y, bool exact) const;
  void select(ByteRange range);
  void showMenu(const Glib::RefPtr<Gio::MenuModel>& model, double x, double y);
  void startDefaultDrag(const LinkRun& link);

  StyledText text_;
  Glib::RefPtr<Pango::Layout> layout_;
  Appearance laidOutIn_ = Appearance::light;  // the appearance whose link colours the layout holds
  gulong styleHandler_ = 0;
  double maxWidth_ = 400;
  bool allowed_ = false;
  double allowedAt_ = 0;
  LinkPress linkPress_;
  bool selecting_ = false;
  size_t anchor_ = 0;
  ByteRange selection_;
  std::unique_ptr<Gtk::PopoverMenu> menu_;
};

}  // namespace app::cells
