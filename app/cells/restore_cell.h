// RestoreCellView: the row at the top of an encrypted chat whose earlier
// messages are not here, offering to restore them. Its button activates the
// application action "app.showWebSync" (the page where the person restores
// encrypted chats with their PIN); while no such action exists the button is
// insensitive. Main thread.
#pragma once

#include <sigc++/connection.h>

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

namespace app::cells {

class RestoreCellView : public Gtk::Widget {
 public:
  static constexpr const char* kText =
      "🔒 End-to-end encrypted. Restore your encrypted chats with your PIN to see earlier messages.";
  static constexpr const char* kButtonTitle = "Restore Encrypted Chats…";
  static constexpr const char* kAction = "app.showWebSync";

  RestoreCellView();
  ~RestoreCellView() override;

  // The widest the explanation may be (400 until set; the chat view gives
  // its bubble width).
  void setLabelMaxWidth(double width);
  double labelMaxWidth() const { return labelMaxWidth_; }

  Gtk::Label& label() { return label_; }
  Gtk::Button& button() { return button_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  sigc::connection disposing_;  // the parts leave when GTK disposes of a managed cell
  int labelWidth(int cellWidth) const;

  Gtk::Label label_;
  Gtk::Button button_;
  double labelMaxWidth_ = 400;
};

}  // namespace app::cells
