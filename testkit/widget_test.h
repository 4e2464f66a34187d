// Widget tests: a display (the developer's, or a private Xvfb, see
// testkit/xvfb.h) and GTK, libadwaita and gtkmm set up once per process.
//
//   TEST(MyView, Shows) {
//     ORVANE_WIDGET_TEST();
//     ...
//   }
// The test binary links testkit, gtkmm and libadwaita (this header is not part
// of testkit's library, which needs no GTK).
//
// Under ThreadSanitizer widget tests are skipped: GTK, Pango, cairo and
// WebKit are not built with it, so their own locking looks wrong to it, and
// the widget code starts no threads of its own.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <string>

#include "testkit/xvfb.h"

namespace testkit {

inline bool InitWidgetTests(std::string* why = nullptr) {
  static bool ok = [why] {
    if (!UseTestDisplay(why)) return false;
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

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace testkit

#define ORVANE_WIDGET_TEST()                                                               \
  do {                                                                                     \
    if (::testkit::kUnderThreadSanitizer) GTEST_SKIP() << "GTK is not instrumented"; \
    std::string orvane_display_problem;                                                    \
    ASSERT_TRUE(::testkit::InitWidgetTests(&orvane_display_problem)) << orvane_display_problem; \
  } while (0)
