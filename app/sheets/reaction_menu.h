// The strip of emoji at the top of a message's context menu: the six default
// reactions above, the five recent ones and the More Emoji button below. The
// user's current reaction is marked. A press released on a button closes the
// menu and, on the next idle turn of the main loop (once the menu has gone),
// asks for more emoji or notes the pick in the recent list and reports it.
// Main thread only.
#pragma once

#include <gtkmm/fixed.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mainloop/env.h"

namespace platform::defaults {
class Defaults;
}
namespace platform::ui {
class ChildrenLeaveOnDispose;
}

namespace app::sheets {

// Where the buttons go: 38 × 38 each, column c at x = 14 + 42c, the upper
// row 6 from the top and the lower 48 (4 above the foot).
struct ReactionStripLayout {
  static constexpr int kButton = 38, kHeight = 90;
  static int width(int columns) { return 38 * columns + 4 * (columns - 1) + 28; }
  static int x(int column) { return 14 + 42 * column; }
  static int y(bool upperRow) { return upperRow ? kHeight - 46 - kButton : kHeight - 4 - kButton; }
};

// One round-cornered button of the strip: an emoji, or the More Emoji face.
class EmojiButton : public Gtk::Widget {
 public:
  EmojiButton(std::optional<std::string> emoji, bool selected);
  ~EmojiButton() override;

  std::function<void()> onClick;
  const std::optional<std::string>& emoji() const { return emoji_; }
  bool isSelected() const { return selected_; }
  bool isHovered() const { return hovered_; }
  void setHovered(bool hovered);
  // A release at (x, y) in the button's coordinates: a click when it lies
  // inside the button; a press dragged off the button picks nothing.
  void released(double x, double y);

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  std::optional<std::string> emoji_;
  bool selected_;
  bool hovered_ = false;
  std::unique_ptr<Gtk::Widget> content_;
  std::unique_ptr<platform::ui::ChildrenLeaveOnDispose> leave_;
};

class ReactionMenuView : public Gtk::Fixed {
 public:
  // `selected`: the user's current reaction on the message, or none. The
  // strip reads and writes the recent list in `defaults`, which outlives it.
  // `env`: the idle turn a pick is reported in, after the menu went.
  ReactionMenuView(platform::mainloop::Env& env, std::optional<std::string> selected,
                   std::function<void(const std::string&)> onPick, std::function<void()> onMore,
                   platform::defaults::Defaults& defaults);
  ~ReactionMenuView() override;

  std::function<void(const std::string&)> onPick;
  std::function<void()> onMore;

  // The buttons, upper row then lower row, left to right.
  const std::vector<EmojiButton*>& buttons() const { return buttons_; }

 private:
  void pick(std::optional<std::string> emoji);

  platform::mainloop::Env& env_;
  platform::defaults::Defaults& defaults_;
  std::vector<EmojiButton*> buttons_;
};

}  // namespace app::sheets
