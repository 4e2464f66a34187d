// The gtkmm windows over libadwaita's: the window is libadwaita's, its
// content shows in it, and it goes with the gtkmm object, once, leaving the
// widgets the caller keeps alive and without a parent.
#include "platform/ui/adw_window.h"

#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtkmm/label.h>

#include <memory>

#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace platform::ui {
namespace {

struct Finalized {
  int count = 0;
  void watch(Gtk::Window& w) {
    g_object_weak_ref(G_OBJECT(w.gobj()), [](gpointer self, GObject*) { ++static_cast<Finalized*>(self)->count; }, this);
  }
};

TEST(AdwWindows, AreLibadwaitasAndGoWithTheirObjectLeavingTheCallersContent) {
  ASSERT_TRUE(testkit::InitWidgetTests());
  adw_init();
  Gtk::Label kept("kept");
  Finalized finalized;
  {
    HeaderBarWindow window;
    finalized.watch(window);
    EXPECT_TRUE(ADW_IS_WINDOW(window.gobj()));
    window.setBody(&kept);
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(kept.gobj()), GTK_WIDGET(window.gobj())));
    EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(window.headerBar().gobj()), GTK_WIDGET(window.gobj())));
    // The header bar comes first, the body under it.
    EXPECT_EQ(window.headerBar().get_next_sibling(), &kept);
    window.present();
    ASSERT_TRUE(testkit::RunUntil([&] { return kept.get_mapped(); }));
  }
  testkit::Drain();
  EXPECT_EQ(finalized.count, 1);
  EXPECT_EQ(kept.get_parent(), nullptr);
  EXPECT_EQ(kept.get_text(), "kept");

  {
    AdwApplicationWindow window;
    finalized.watch(window);
    EXPECT_TRUE(ADW_IS_APPLICATION_WINDOW(window.gobj()));
    window.setContent(&kept);
    EXPECT_EQ(kept.get_root(), &window);
    window.present();
    window.close();  // destroyed by its close, before the object goes
    testkit::Drain();
  }
  testkit::Drain();
  EXPECT_EQ(finalized.count, 2);
  EXPECT_EQ(kept.get_parent(), nullptr);
}

}  // namespace
}  // namespace platform::ui
