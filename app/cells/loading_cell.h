// LoadingCellView: the row at the top of a chat while earlier messages load,
// a small spinner that turns only while the row is on screen. Main thread.
#pragma once

#include <sigc++/connection.h>

#include <gtkmm/spinner.h>
#include <gtkmm/widget.h>

namespace app::cells {

class LoadingCellView : public Gtk::Widget {
 public:
  static constexpr const char* kText = "Loading earlier messages";

  LoadingCellView();
  ~LoadingCellView() override;

  Gtk::Spinner& spinner() { return spinner_; }

 protected:
  void on_map() override;
  void on_unmap() override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  sigc::connection disposing_;  // the parts leave when GTK disposes of a managed cell
  Gtk::Spinner spinner_;
};

}  // namespace app::cells
