// LocationCardView: a shared place as a card: the map picture (150 high,
// the card min(maxWidth, 300) wide) with the title and subtitle below, on
// the incoming bubble colour. A picture made of map tiles carries the tile
// source's attribution in its bottom-right corner. A plain click opens the place ("geo:") with the
// desktop's handler for it; a click with Ctrl or Shift goes to onSelect.
// Built once per location attachment. Main thread.
#pragma once

#include <gdkmm/texture.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/mainloop/lifetime.h"
#include "platform/ui/dispose.h"
#include "app/cells/map_snapshots.h"

namespace Gtk {
class Label;
}

namespace app::cells {

class LocationCardView : public Gtk::Widget {
 public:
  // `snapshots`: where the card's map picture comes from.
  LocationCardView(Location location, double maxWidth, MapSnapshots& snapshots);
  ~LocationCardView() override;

  std::function<void(Gdk::ModifierType)> onSelect;
  // Opens a URI (default: the desktop's handler for it, if there is one).
  std::function<void(const std::string& uri)> openURI;

  const Location& location() const { return location_; }
  double cardWidth() const { return width_; }
  const std::string& key() const { return key_; }
  Glib::RefPtr<Gdk::Texture> mapPicture() const { return map_; }
  Gtk::Label* titleLabel() const { return title_; }
  Gtk::Label* subtitleLabel() const { return subtitle_; }
  // Visible while the picture is made of tiles.
  Gtk::Label* attributionLabel() const { return attribution_; }

  // A click released with the modifiers held (the gesture calls this; tests too).
  void click(Gdk::ModifierType state);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  platform::ui::ChildrenLeaveOnDispose childrenLeave_{*this};
  int labelsHeight(int width, int* titleHeight) const;
  void showMap(const Glib::RefPtr<Gdk::Texture>& picture, bool fromTiles);

  Location location_;
  double width_;
  std::string key_;
  Glib::RefPtr<Gdk::Texture> map_;
  Gtk::Label* title_ = nullptr;
  Gtk::Label* subtitle_ = nullptr;
  Gtk::Label* attribution_ = nullptr;
  gulong styleHandler_ = 0;
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
};

}  // namespace app::cells
