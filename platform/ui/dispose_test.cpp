#include "platform/ui/dispose.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/popover.h>

#include <memory>

#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace platform::ui {
namespace {

// A custom widget with one part, which its destructor unparents; with
// `leaveOnDispose` it also lets the part go when GTK disposes of it.
template <bool leaveOnDispose>
class Holder : public Gtk::Widget {
 public:
  Holder() : Glib::ObjectBase("OrvaneDisposeTestHolder") {
    part.set_parent(*this);
    if constexpr (leaveOnDispose) leave_ = std::make_unique<ChildrenLeaveOnDispose>(*this);
  }
  ~Holder() override {
    if (part.get_parent()) part.unparent();
  }
  Gtk::Label part{"part"};

 private:
  std::unique_ptr<ChildrenLeaveOnDispose> leave_;
};

// Whether the part of a managed holder removed from its parent is left
// without a parent while the holder is finalized.
template <bool leaveOnDispose>
bool PartLeftAtFinalize() {
  Gtk::Box box;
  auto* holder = Gtk::make_managed<Holder<leaveOnDispose>>();
  box.append(*holder);
  GtkWidget* part = GTK_WIDGET(holder->part.gobj());
  bool leftBeforeFinalize = false;
  g_object_weak_ref(G_OBJECT(holder->gobj()),
                    [](gpointer data, GObject*) {
                      auto* p = static_cast<std::pair<GtkWidget*, bool*>*>(data);
                      *p->second = gtk_widget_get_parent(p->first) == nullptr;
                      delete p;
                    },
                    new std::pair<GtkWidget*, bool*>(part, &leftBeforeFinalize));
  box.remove(*holder);  // the last reference: disposed and finalized now
  return leftBeforeFinalize;
}

TEST(ChildrenLeaveOnDispose, PartsLeaveBeforeTheManagedOwnerIsFinalized) {
  ORVANE_WIDGET_TEST();
  EXPECT_TRUE(PartLeftAtFinalize<true>());
}

// A custom widget as the cell views are: its parts leave when GTK disposes of
// it, and its destructor unparents them through UnparentChildren.
class CellLike : public Gtk::Widget {
 public:
  CellLike() : Glib::ObjectBase("OrvaneDisposeTestCell") { part.set_parent(*this); }
  ~CellLike() override { UnparentChildren(*this); }
  Gtk::Label part{"part"};

 private:
  ChildrenLeaveOnDispose leave_{*this};
};

// Its destructor runs after GTK finalized a managed one (nothing to do, and
// no GTK critical about a widget that is gone) and unparents the part of one
// destroyed from C++.
TEST(UnparentChildren, AfterGTKFinalizedTheOwnerAndFromCpp) {
  ORVANE_WIDGET_TEST();
  int criticals = 0;
  const guint handler = g_log_set_handler(
      "Gtk", G_LOG_LEVEL_CRITICAL, [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); },
      &criticals);
  {
    Gtk::Box box;
    auto* managed = Gtk::make_managed<CellLike>();
    box.append(*managed);
    box.remove(*managed);  // the last reference: finalized by GTK now
  }
  auto owned = std::make_unique<CellLike>();
  GtkWidget* part = GTK_WIDGET(g_object_ref(owned->part.gobj()));
  owned.reset();
  EXPECT_EQ(gtk_widget_get_parent(part), nullptr);
  g_object_unref(part);
  g_log_remove_handler("Gtk", handler);
  EXPECT_EQ(criticals, 0);
}

// Sets `*flag` when `object` is finalized.
void WatchFinalize(Glib::ObjectBase& object, bool* flag) {
  g_object_weak_ref(object.gobj(), [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, flag);
}

// A closed popover leaves its parent and is freed on a later turn; one whose
// parent went first went with it, and its pending unparent is dropped.
TEST(UnparentWhenClosed, ClosedPopoverIsFreedAndOneGoneWithItsParentIsLeftAlone) {
  ORVANE_WIDGET_TEST();
  int criticals = 0;
  const guint handler = g_log_set_handler(
      "Gtk", G_LOG_LEVEL_CRITICAL, [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); },
      &criticals);
  for (bool parentGoesFirst : {false, true}) {
    SCOPED_TRACE(parentGoesFirst ? "parent goes first" : "parent stays");
    auto parent = std::make_unique<Gtk::Box>();
    auto* popover = Gtk::make_managed<Gtk::Popover>();
    popover->set_parent(*parent);
    UnparentWhenClosed(*popover);
    bool freed = false;
    WatchFinalize(*popover, &freed);
    g_signal_emit_by_name(popover->gobj(), "closed");
    EXPECT_FALSE(freed);  // still in use while its closed signal runs
    if (parentGoesFirst) {
      parent.reset();
      EXPECT_TRUE(freed);
    }
    EXPECT_TRUE(testkit::RunUntil([&] { return freed; }));
    if (parent) {
      EXPECT_EQ(parent->get_first_child(), nullptr);
    }
    testkit::Drain();  // the dropped unparent has nothing left to touch
  }
  g_log_remove_handler("Gtk", handler);
  EXPECT_EQ(criticals, 0);
}

}  // namespace
}  // namespace platform::ui
