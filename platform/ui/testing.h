// Widget tests: a display (the developer's, or a private Xvfb, see
// testkit/xvfb.h) and GTK, libadwaita and gtkmm set up once per process.
//
//   TEST(MyView, Shows) {
//     ASSERT_TRUE(platform::ui::InitWidgetTests());
//     ...
//   }
// The test binary links testkit and libadwaita.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <string>

#include "testkit/xvfb.h"

namespace platform::ui {

inline bool InitWidgetTests(std::string* why = nullptr) {
  static bool ok = [why] {
    if (!testkit::UseTestDisplay(why)) return false;
    if (!gtk_init_check()) {
      if (why) *why = "gtk_init failed";
      return false;
    }
    adw_init();
    Gtk::init_gtkmm_internals();
    return true;
  }();
  return ok;
}

}  // namespace platform::ui
