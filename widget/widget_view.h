// OrvaneWidgetView: the grid of recent chats (a flat button per chat with its
// round avatar and its name) or, with no chats, the empty state; laid out by
// layout.h for the area it gets. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "widget/layout.h"
#include "widget/provider.h"

namespace widget {

inline constexpr char kEmptyText[] = "Open Zedadorad to see your chats";
inline constexpr int kAvatarDrawSide = 120;  // drawn at this side, then scaled to S

class OrvaneWidgetView : public Gtk::Widget {
 public:
  // `openURL` opens a chat's link (the desktop's handler in the program).
  OrvaneWidgetView(Family family, std::function<void(const std::string&)> openURL);
  ~OrvaneWidgetView() override;

  void setEntry(const RecentChatsEntry& entry);

  // ---- for tests ----
  size_t cellCount() const { return cells_.size(); }
  Gtk::Button& cell(size_t i) { return *cells_[i]->button; }
  Gtk::Label& cellName(size_t i) { return *cells_[i]->name; }
  const std::string& cellInitials(size_t i) const { return cells_[i]->initials; }
  bool cellHasPicture(size_t i) const { return static_cast<bool>(cells_[i]->picture); }
  bool showsEmptyState() const { return cells_.empty(); }
  Gtk::Label& emptyLabel() { return *emptyText_; }
  double avatarSide() const { return side_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  struct Cell {
    WidgetChat chat;
    std::string initials;
    std::unique_ptr<Gtk::Button> button;
    Gtk::DrawingArea* avatar = nullptr;  // managed: they go with the button
    Gtk::Label* name = nullptr;
    std::shared_ptr<GdkTexture> picture;  // decoded from the chat's bytes; none when they are no image
  };
  void drawAvatar(const Cell& cell, const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) const;

  GridSize grid_;
  std::function<void(const std::string&)> openURL_;
  std::vector<std::unique_ptr<Cell>> cells_;
  std::unique_ptr<Gtk::Box> empty_;
  Gtk::Label* emptyText_ = nullptr;
  double side_ = kMinAvatarSide;
};

}  // namespace widget
