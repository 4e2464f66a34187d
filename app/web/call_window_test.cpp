// The call window: its starting state, the page's title, closing, the kept size.
#include "app/web/call_window.h"

#include <adwaita.h>
#include <gtest/gtest.h>

#include "platform/defaults/defaults.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::web {
namespace {

// A widget with a "title" property, standing for the call page's web view.
struct TitledView {
  GtkWidget parent;
  gchar* title;
};
struct TitledViewClass {
  GtkWidgetClass parent;
};
G_DEFINE_TYPE(TitledView, titled_view, GTK_TYPE_WIDGET)

void titled_view_init(TitledView*) {}
void TitledViewSet(GObject* o, guint, const GValue* v, GParamSpec*) {
  auto* self = reinterpret_cast<TitledView*>(o);
  g_free(self->title);
  self->title = g_value_dup_string(v);
}
void TitledViewGet(GObject* o, guint, GValue* v, GParamSpec*) {
  g_value_set_string(v, reinterpret_cast<TitledView*>(o)->title);
}
void TitledViewFinalize(GObject* o) {
  g_free(reinterpret_cast<TitledView*>(o)->title);
  G_OBJECT_CLASS(titled_view_parent_class)->finalize(o);
}
void titled_view_class_init(TitledViewClass* c) {
  auto* oc = G_OBJECT_CLASS(c);
  oc->set_property = TitledViewSet;
  oc->get_property = TitledViewGet;
  oc->finalize = TitledViewFinalize;
  g_object_class_install_property(oc, 1, g_param_spec_string("title", "", "", nullptr, G_PARAM_READWRITE));
}

TEST(CallWindowTest, StartsWithASpinnerAndFollowsTheNonEmptyPageTitle) {
  ORVANE_WIDGET_TEST();
  CallWindowController w("Ada Lovelace", nullptr);
  EXPECT_EQ(w.window().get_title(), "Ada Lovelace");
  EXPECT_EQ(w.statusLabel().get_text(), "Starting call\u2026");
  EXPECT_TRUE(w.spinner().get_spinning());
  EXPECT_EQ(w.webView(), nullptr);

  auto* view = Glib::wrap(GTK_WIDGET(g_object_new(titled_view_get_type(), nullptr)));
  int unloads = 0, closes = 0;
  w.attach(*view, view, [&] { ++unloads; });
  w.onClose = [&] { ++closes; };
  // The page takes the spinner's place under the window's header bar.
  EXPECT_TRUE(view->is_ancestor(w.window()));
  EXPECT_FALSE(w.spinner().is_ancestor(w.window()));
  EXPECT_EQ(w.webView(), view);
  g_object_set(view->gobj(), "title", "Call with Ada", nullptr);
  EXPECT_EQ(w.window().get_title(), "Call with Ada");
  g_object_set(view->gobj(), "title", "", nullptr);
  EXPECT_EQ(w.window().get_title(), "Call with Ada") << "an empty title leaves the window's";

  w.present();
  w.close();
  EXPECT_EQ(unloads, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(w.window().get_visible());
  w.close();
  EXPECT_EQ(closes, 1) << "onClose runs once";
  g_object_set(view->gobj(), "title", "Later", nullptr);
  EXPECT_EQ(w.window().get_title(), "Call with Ada") << "no longer followed";
}

// No call came: a status page under the header bar says why (the heading,
// the page's own text as detail) in the spinner's place, and its Close
// button, focused, closes the window.
TEST(CallWindowTest, AFailureIsAStatusPageWithClose) {
  ORVANE_WIDGET_TEST();
  CallWindowController w("Ada Lovelace", nullptr);
  int closes = 0;
  w.onClose = [&] { ++closes; };
  w.present();
  EXPECT_EQ(w.failurePage(), nullptr);
  w.showFailure(kCallsNeedWeb, "Zedadorad web isn't logged in.");
  EXPECT_FALSE(w.spinner().get_visible());
  auto* page = ADW_STATUS_PAGE(w.failurePage());
  ASSERT_NE(page, nullptr);
  // In the spinner's place under the window's header bar.
  EXPECT_TRUE(gtk_widget_is_ancestor(GTK_WIDGET(page), GTK_WIDGET(w.window().gobj())));
  EXPECT_FALSE(w.spinner().is_ancestor(w.window()));
  EXPECT_STREQ(adw_status_page_get_title(page), "Calls need a connection to Zedadorad web");
  EXPECT_STREQ(adw_status_page_get_description(page), "Zedadorad web isn't logged in.");
  EXPECT_NE(adw_status_page_get_icon_name(page), nullptr);
  auto* close = GTK_BUTTON(adw_status_page_get_child(page));
  ASSERT_NE(close, nullptr);
  EXPECT_STREQ(gtk_button_get_label(close), "Close");
  EXPECT_EQ(gtk_window_get_default_widget(w.window().gobj()), GTK_WIDGET(close));
  g_signal_emit_by_name(close, "clicked");
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(w.window().get_visible());
}

TEST(CallWindowTest, AWindowWithoutAPageOnlyRunsOnCloseAndTheSizeIsKept) {
  ORVANE_WIDGET_TEST();
  platform::defaults::Defaults defaults;
  {
    CallWindowController w("Call", &defaults);
    int w0 = 0, h0 = 0;
    w.window().get_default_size(w0, h0);
    EXPECT_EQ(w0, 960);
    EXPECT_EQ(h0, 600);
    int closes = 0;
    w.onClose = [&] { ++closes; };
    w.present();
    ASSERT_TRUE(testkit::RunUntil([&] { return w.window().get_width() > 0; }));
    w.close();
    EXPECT_EQ(closes, 1);
  }
  // Kept as it opened: closing and opening again does not shrink it by its frame.
  EXPECT_EQ(defaults.Json("CallWindow"), R"({"height":600,"width":960})");
  ASSERT_TRUE(defaults.SetJson("CallWindow", R"({"width":700,"height":100})"));
  CallWindowController next("Call", &defaults);
  int w1 = 0, h1 = 0;
  next.window().get_default_size(w1, h1);
  EXPECT_EQ(w1, 700);
  EXPECT_EQ(h1, 320) << "kept within the minimum";
}

}  // namespace
}  // namespace app::web
