// The rounded background of a message (BubbleView) and the tail that joins
// the last bubble of a run to its sender's side (BubbleTailView). Thin
// views: their shapes and fills come from bubble_geometry.h. Colours given
// as light/dark pairs follow the desktop's style as it switches.
#pragma once

#include <gdkmm/cursor.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/ui/dispose.h"
#include "app/cells/bubble_geometry.h"
#include "app/cells/palette.h"
#include "app/cells/typing_morph.h"

namespace app::cells {

// The desktop's current appearance (libadwaita's dark flag).
Appearance currentAppearance();

// Redraws `widget` whenever the desktop switches between light and dark, so
// colours taken from the palette in its drawing follow; the handler is given
// back to unwatchAppearance when the widget goes.
gulong watchAppearance(Gtk::Widget& widget);
void unwatchAppearance(gulong handler);

// Children (the message text, the typing dots) fill the bubble inside their
// margins and draw above its fill.
class BubbleView : public Gtk::Widget {
 public:
  BubbleView();
  ~BubbleView() override;

  void setColor(StyleColor color);
  const StyleColor& color() const { return color_; }
  // Two or more: a vertical gradient, first colour on top, spread over the gradient area.
  void setGradientColors(std::optional<std::vector<Rgba>> colors);
  // In the bubble's own coordinates; the owner keeps it on the chat's visible area.
  void setGradientArea(Rect area);
  // Shown over the whole bubble when set.
  void setBubbleCursor(Glib::RefPtr<Gdk::Cursor> cursor);
  // Takes every press on the bubble when set.
  void setOnMouseDown(std::function<void()> handler);
  // A border of that width inside the outline, in the separator colour.
  void setBorderWidth(double width);
  double borderWidth() const { return borderWidth_; }
  const std::optional<std::vector<Rgba>>& gradientColors() const { return gradientColors_; }

  double cornerRadius() const { return bubbleCornerRadius(get_height()); }
  // While the typing bubble turns into this one: the outline drawn instead
  // of the bounds (it may reach outside them) and the fading dots in it.
  void setMorphFrame(std::optional<TypingMorphFrame> frame);
  const std::optional<TypingMorphFrame>& morphFrame() const { return morph_; }
  // What the bubble paints now.
  BubbleFill fill() const;

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  platform::ui::ChildrenLeaveOnDispose childrenLeave_{*this};
  void removeChildren();

  StyleColor color_ = StyleColor::incomingBubble();
  std::optional<std::vector<Rgba>> gradientColors_;
  Rect gradientArea_;
  std::function<void()> onMouseDown_;
  double borderWidth_ = 0;
  std::optional<TypingMorphFrame> morph_;
  gulong styleHandler_ = 0;
};

// Adds the path's steps to the cairo context's current path.
void tracePath(cairo_t* cr, const std::vector<PathStep>& path);

class BubbleTailView : public Gtk::Widget {
 public:
  BubbleTailView();
  ~BubbleTailView() override;

  void setSide(TailSide side);
  TailSide side() const { return side_; }
  void setColor(StyleColor color);
  const StyleColor& color() const { return color_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  TailSide side_ = TailSide::trailing;
  StyleColor color_ = StyleColor::incomingBubble();
  gulong styleHandler_ = 0;
};

}  // namespace app::cells
