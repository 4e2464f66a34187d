// MentionPicker: a small list of people floating by a text field without
// taking the keyboard from it. It is a popover with autohide off that never
// takes the focus, parented to its owner and pointing at a rectangle of the
// owner; the owner forwards Up, Down, Return, Tab and Escape to it, and a
// click on a row picks at once. Rows are 30 px (a 22 px avatar and the name
// in 13 pt); the list is 260 wide and shows at most six rows. Hidden while
// the owner's window is not active. Main thread.
#pragma once

#include <gtkmm/listbox.h>
#include <gtkmm/popover.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <optional>
#include <vector>

#include "app/compose/composer_port.h"

namespace app::images {
class AvatarImages;
}

namespace app::compose {


struct PickerRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PickerRect&) const = default;
};

inline constexpr double kPickerWidth = 260;
inline constexpr double kPickerRowHeight = 30;
inline constexpr size_t kPickerMaxRows = 6;
// The list's frame in window coordinates (y grows downwards) for `count`
// rows anchored at `anchor` in a window `windowWidth` wide: 260 × (30 ×
// min(count, 6) + 10); x 12 before the anchor, kept 8 inside the window's
// left and then its right edge (the right limit wins in a narrow window);
// 6 below the anchor's bottom when `below`, else 6 above its top.
PickerRect mentionPickerFrame(size_t count, const PickerRect& anchor, double windowWidth, bool below);
// The row after moving `delta` from `current` (none: row 0) with wrap-around.
int wrappedRow(std::optional<int> current, int delta, int count);

class MentionPicker {
 public:
  // `images`: the people's pictures in the rows.
  explicit MentionPicker(images::AvatarImages& images);
  ~MentionPicker();
  MentionPicker(const MentionPicker&) = delete;
  MentionPicker& operator=(const MentionPicker&) = delete;

  std::function<void(const MentionCandidate&)> onPick;

  // Replaces the rows (keeping the selected candidate when it is still
  // there, else row 0), then places the list by `anchor` (in `owner`'s
  // coordinates) and shows it. Owners call it with a non-empty list.
  void show(const std::vector<MentionCandidate>& candidates, Gtk::Widget& owner, const PickerRect& anchor,
            bool below);
  void hide();
  bool isVisible() const;
  void moveSelection(int delta);
  void pickSelected();
  // A click on a row.
  void clicked(int row);

  const std::vector<MentionCandidate>& candidates() const { return candidates_; }
  std::optional<int> selectedRow() const;
  // The frame of the last show, in the owner's window's coordinates.
  const PickerRect& frame() const { return frame_; }
  Gtk::Popover& popover() { return popover_; }
  Gtk::ListBox& list() { return list_; }

 private:
  void select(int row);
  void attach(Gtk::Widget& owner);
  void detach();

  images::AvatarImages& images_;
  Gtk::Popover popover_;
  Gtk::ScrolledWindow scroll_;
  Gtk::ListBox list_;
  std::vector<MentionCandidate> candidates_;
  PickerRect frame_;
  Gtk::Widget* owner_ = nullptr;
  // The owner's window while attached (a weak pointer) and the watch of its
  // focus. Kept as C objects: a gtkmm wrapper made for a window created in C
  // (a sheet's AdwWindow) is never freed.
  GtkWindow* window_ = nullptr;
  unsigned long activeWatch_ = 0;
};

}  // namespace app::compose
