#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtkmm.h>
#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "platform/mainloop/executor.h"
#include "platform/ui/animation.h"
#include "platform/ui/close_button.h"
#include "platform/ui/eased_animation.h"
#include "platform/ui/row_changes.h"
#include "platform/ui/screenshot.h"
#include "platform/ui/toast.h"
#include "platform/ui/tool_tips.h"
#include "testkit/main_loop.h"
#include "testkit/temp_dir.h"
#include "testkit/widget_test.h"

namespace platform::ui {
namespace {

namespace fs = std::filesystem;
using K = RowOp::Kind;
using List = std::vector<std::string>;

List Apply(List w, const std::vector<RowOp>& ops) {
  for (const auto& op : ops) {
    switch (op.kind) {
      case K::Remove: {
        EXPECT_EQ(w.at(op.from), op.id);
        w.erase(w.begin() + op.from);
        break;
      }
      case K::Insert: w.insert(w.begin() + op.to, op.id); break;
      case K::Move: {
        EXPECT_EQ(w.at(op.from), op.id);
        w.erase(w.begin() + op.from);
        w.insert(w.begin() + op.to, op.id);
        break;
      }
    }
  }
  return w;
}

TEST(RowChanges, Table) {
  struct Case {
    List from, to;
    std::vector<RowOp> want;
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, {}},
      {{}, {"a", "b"}, {{K::Insert, 0, 0, "a"}, {K::Insert, 0, 1, "b"}}},
      {{"a", "b", "c"}, {}, {{K::Remove, 2, 0, "c"}, {K::Remove, 1, 0, "b"}, {K::Remove, 0, 0, "a"}}},
      // A pure reordering moves only, left to right.
      {{"a", "b", "c"}, {"c", "a", "b"}, {{K::Move, 2, 0, "c"}}},
      {{"a", "b", "c"}, {"c", "b", "a"}, {{K::Move, 2, 0, "c"}, {K::Move, 2, 1, "b"}}},
      // Kept rows move, they are not removed and inserted again.
      {{"a", "x", "b"}, {"b", "y", "a"}, {{K::Remove, 1, 0, "x"}, {K::Move, 1, 0, "b"}, {K::Insert, 0, 1, "y"}}},
  };
  for (const auto& c : cases) {
    auto ops = PlanRowChanges(c.from, c.to);
    EXPECT_EQ(ops, c.want);
    EXPECT_EQ(Apply(c.from, ops), c.to);
  }
}

// Any two lists: the steps lead from one to the other, and no kept row is
// removed or inserted.
TEST(RowChanges, RandomListsReachTheTarget) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    List pool;
    for (int i = 0; i < 12; ++i) pool.push_back(std::string(1, static_cast<char>('a' + i)));
    std::shuffle(pool.begin(), pool.end(), rng);
    List from(pool.begin(), pool.begin() + rng() % 10);
    std::shuffle(pool.begin(), pool.end(), rng);
    List to(pool.begin(), pool.begin() + rng() % 10);
    auto ops = PlanRowChanges(from, to);
    ASSERT_EQ(Apply(from, ops), to);
    for (const auto& op : ops) {
      bool inFrom = std::count(from.begin(), from.end(), op.id) > 0;
      bool inTo = std::count(to.begin(), to.end(), op.id) > 0;
      if (op.kind == K::Remove) {
        EXPECT_FALSE(inTo);
      }
      if (op.kind == K::Insert) {
        EXPECT_FALSE(inFrom);
      }
    }
  }
}

// With a limit, a plan of at most that many steps is the plan without one;
// a longer one is none.
TEST(RowChanges, PlansBeyondTheLimitAreNone) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    List pool;
    for (int i = 0; i < 12; ++i) pool.push_back(std::string(1, static_cast<char>('a' + i)));
    std::shuffle(pool.begin(), pool.end(), rng);
    List from(pool.begin(), pool.begin() + rng() % 10);
    std::shuffle(pool.begin(), pool.end(), rng);
    List to(pool.begin(), pool.begin() + rng() % 10);
    auto full = PlanRowChanges(from, to);
    for (size_t limit : {size_t{0}, size_t{1}, size_t{3}, full.size() - (full.size() > 0), full.size(), full.size() + 1}) {
      auto within = PlanRowChangesWithin(from, to, limit);
      if (full.size() <= limit) {
        ASSERT_TRUE(within.has_value()) << full.size() << " steps, limit " << limit;
        EXPECT_EQ(*within, full);
      } else {
        EXPECT_FALSE(within.has_value()) << full.size() << " steps, limit " << limit;
      }
    }
  }
}

// An item of a test list model, carrying its id.
gpointer NewItem(const std::string& id) {
  GObject* o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set_data_full(o, "id", g_strdup(id.c_str()), g_free);
  return o;
}
const char* ItemID(gpointer item) { return static_cast<const char*>(g_object_get_data(G_OBJECT(item), "id")); }

// Long lists (the look-up tables grow with them, with colliding slots):
// every kept row is moved, not removed and inserted, and a reload of the
// same ids in another order makes no item.
TEST(RowChanges, LongListsKeepTheirRows) {
  std::mt19937 rng(5);
  List from;
  for (int i = 0; i < 3000; ++i) from.push_back("chat-" + std::to_string(i));
  List to = from;
  std::shuffle(to.begin(), to.end(), rng);
  to.resize(2500);
  to.push_back("new");
  auto ops = PlanRowChanges(from, to);
  ASSERT_EQ(Apply(from, ops), to);
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const RowOp& op) { return op.kind == K::Insert; }), 1);
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const RowOp& op) { return op.kind == K::Remove; }), 500);

  // The same lists on a row model: a full reload keeps the items of the ids still listed.
  List rows = from;
  int made = 0;
  RowModel model(G_TYPE_OBJECT, [&](size_t i) { return std::string_view(rows[i]); }, [&](std::string_view id) {
    ++made;
    return NewItem(std::string(id));
  });
  model.reset(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) model.itemAt(i);
  made = 0;
  rows = to;
  model.reset(rows.size());
  ASSERT_EQ(g_list_model_get_n_items(model.model()), to.size());
  for (guint i = 0; i < to.size(); ++i) {
    gpointer item = g_list_model_get_item(model.model(), i);
    EXPECT_EQ(ItemID(item), to[i]);
    g_object_unref(item);
  }
  EXPECT_EQ(made, 1);
}

// On a list model the kept items stay the same objects.
TEST(RowChanges, ListStoreKeepsItems) {
  GListStore* store = g_list_store_new(G_TYPE_OBJECT);
  auto make = NewItem;
  auto ids = [&] {
    List out;
    for (guint i = 0; i < g_list_model_get_n_items(G_LIST_MODEL(store)); ++i) {
      GObject* o = G_OBJECT(g_list_model_get_item(G_LIST_MODEL(store), i));
      out.push_back(static_cast<const char*>(g_object_get_data(o, "id")));
      g_object_unref(o);
    }
    return out;
  };
  ApplyRowChanges(store, {}, {"a", "b", "c"}, make);
  gpointer b = g_list_model_get_item(G_LIST_MODEL(store), 1);
  ApplyRowChanges(store, {"a", "b", "c"}, {"b", "d", "a"}, make);
  EXPECT_EQ(ids(), (List{"b", "d", "a"}));
  gpointer b2 = g_list_model_get_item(G_LIST_MODEL(store), 0);
  EXPECT_EQ(b, b2);
  g_object_unref(b);
  g_object_unref(b2);
  g_object_unref(store);
}

// A row model over rows kept elsewhere: each change is one items-changed
// signal over its span, an id keeps its item across changes (found again by
// a selection), items are made when first asked for, and the items of ids
// no longer listed go once they outnumber the rows by the margin.
TEST(RowModel, OneSignalAChangeAndItemsKeptByID) {
  List rows;
  int made = 0;
  RowModel model(G_TYPE_OBJECT, [&](size_t i) { return std::string_view(rows[i]); }, [&](std::string_view id) {
    ++made;
    return NewItem(std::string(id));
  });
  struct Signal {
    guint position, removed, added;
    bool operator==(const Signal&) const = default;
  };
  std::vector<Signal> signals;
  g_signal_connect(model.model(), "items-changed", G_CALLBACK(+[](GListModel*, guint p, guint r, guint a, gpointer data) {
                     static_cast<std::vector<Signal>*>(data)->push_back({p, r, a});
                   }),
                   &signals);
  GtkSingleSelection* selection = gtk_single_selection_new(G_LIST_MODEL(g_object_ref(model.model())));
  gtk_single_selection_set_autoselect(selection, FALSE);
  auto item = [&](guint i) {
    gpointer o = g_list_model_get_item(model.model(), i);
    g_object_unref(o);  // the model keeps it
    return o;
  };

  rows = {"a", "b", "c", "d", "e"};
  model.reset(rows.size());
  EXPECT_EQ(made, 0);  // nothing asked for yet
  gtk_single_selection_set_selected(selection, 3);
  gpointer d = item(3), e = item(4);
  EXPECT_EQ(made, 2);

  // d gets a message and moves to the top: one signal over the rows it passed.
  rows = {"d", "a", "b", "c", "e"};
  model.changed(0, 4, 4);
  EXPECT_EQ(signals.back(), (Signal{0, 4, 4}));
  EXPECT_EQ(item(0), d);
  EXPECT_EQ(gtk_single_selection_get_selected(selection), 0u);
  EXPECT_EQ(item(4), e);

  // b goes and f comes at the end: one signal over the span between them.
  rows = {"d", "a", "c", "e", "f"};
  model.changed(2, 3, 3);
  EXPECT_EQ(signals.back(), (Signal{2, 3, 3}));
  EXPECT_EQ(item(3), e);
  EXPECT_STREQ(ItemID(item(4)), "f");
  EXPECT_EQ(signals.size(), 3u);
  EXPECT_EQ(g_list_model_get_item(model.model(), 5), nullptr);

  // Ids that went keep their items until they outnumber the rows by the margin.
  gpointer gone = item(1);  // a
  g_object_add_weak_pointer(G_OBJECT(gone), &gone);
  rows.erase(rows.begin() + 1);
  model.changed(1, 1, 0);
  EXPECT_NE(gone, nullptr);
  for (int round = 0; round < 6 && gone; ++round) {
    List other;
    for (int i = 0; i < 1000; ++i) other.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    rows = other;
    model.reset(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) item(static_cast<guint>(i));
  }
  EXPECT_EQ(gone, nullptr);
  EXPECT_LE(model.keptItems(), 2000u + 1024u);
  g_object_unref(selection);
}

// A long span past the rows a view holds goes as two signals: first the part
// past where the held rows were and went (during which the rows before it are
// those of before), then the short part holding them; each state between the
// signals is a list of real rows, the held rows are found again (the
// selection follows its chat) and the model ends as the owner's rows.
TEST(RowModel, LongSpansPastTheHeldRowsAreTwoSignals) {
  List rows;
  for (int i = 0; i < 2000; ++i) rows.push_back("chat-" + std::to_string(i));
  RowModel model(G_TYPE_OBJECT, [&](size_t i) { return std::string_view(rows[i]); },
                 [](std::string_view id) { return NewItem(std::string(id)); });
  size_t held = 30;  // the view holds the first 30 rows
  model.splitLongSpans([&] { return held; }, [&](std::string_view id) -> std::optional<size_t> {
    auto it = std::find(rows.begin(), rows.end(), id);
    return it == rows.end() ? std::nullopt : std::optional<size_t>(it - rows.begin());
  });
  model.reset(rows.size());
  GtkSingleSelection* selection = gtk_single_selection_new(G_LIST_MODEL(g_object_ref(model.model())));
  gtk_single_selection_set_autoselect(selection, FALSE);
  gtk_single_selection_set_selected(selection, 10);
  auto ids = [&] {
    List out;
    for (guint i = 0; i < g_list_model_get_n_items(model.model()); ++i) {
      gpointer o = g_list_model_get_item(model.model(), i);
      out.push_back(ItemID(o));
      g_object_unref(o);
    }
    return out;
  };
  struct Seen {
    guint position, removed, added;
    List rows;
  };
  std::vector<Seen> seen;
  std::function<void(guint, guint, guint)> onChange = [&](guint p, guint r, guint a) { seen.push_back({p, r, a, ids()}); };
  g_signal_connect(model.model(), "items-changed", G_CALLBACK(+[](GListModel*, guint p, guint r, guint a, gpointer data) {
                     (*static_cast<std::function<void(guint, guint, guint)>*>(data))(p, r, a);
                   }),
                   &onChange);

  // chat-1500 gets a message and moves to the top.
  const List before = rows;
  rows.erase(rows.begin() + 1500);
  rows.insert(rows.begin(), "chat-1500");
  model.changed(0, 1501, 1501);
  ASSERT_EQ(seen.size(), 2u);
  // First the part past row 31 (where the first 30 rows went), the first 30 rows still those of before.
  EXPECT_EQ(seen[0].position, 30u);
  EXPECT_EQ(seen[0].removed, 1471u);
  EXPECT_EQ(seen[0].added, 1470u);
  List between(before.begin(), before.begin() + 30);
  between.insert(between.end(), rows.begin() + 31, rows.end());
  EXPECT_EQ(seen[0].rows, between);
  EXPECT_EQ(seen[1].position, 0u);
  EXPECT_EQ(seen[1].removed, 30u);
  EXPECT_EQ(seen[1].added, 31u);
  EXPECT_EQ(seen[1].rows, rows);
  EXPECT_EQ(ids(), rows);
  EXPECT_EQ(gtk_single_selection_get_selected(selection), 11u);

  // A short span, or no held rows before it, is one signal.
  seen.clear();
  std::swap(rows[0], rows[1]);
  model.changed(0, 2, 2);
  held = 0;
  std::rotate(rows.begin(), rows.begin() + 1000, rows.begin() + 1001);
  model.changed(0, 1001, 1001);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].removed, 1001u);
  EXPECT_EQ(ids(), rows);
  g_object_unref(selection);
}

TEST(CloseButton, EscapeInTheWindowCloses) {
  ORVANE_WIDGET_TEST();
  int closed = 0;
  Gtk::Button* button = MakeCloseButton([&] { ++closed; });
  Gtk::Window window;
  window.set_child(*button);
  EXPECT_EQ(button->get_tooltip_text(), "Close");
  g_signal_emit_by_name(button->gobj(), "clicked");
  EXPECT_EQ(closed, 1);

  // The Escape shortcut is managed by the window, so it works wherever the focus is.
  GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(button->gobj()));
  GtkShortcutController* shortcuts = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(controllers) && !shortcuts; ++i) {
    GObject* c = G_OBJECT(g_list_model_get_item(controllers, i));
    if (GTK_IS_SHORTCUT_CONTROLLER(c)) shortcuts = GTK_SHORTCUT_CONTROLLER(c);
    g_object_unref(c);
  }
  g_object_unref(controllers);
  ASSERT_TRUE(shortcuts);
  EXPECT_EQ(gtk_shortcut_controller_get_scope(shortcuts), GTK_SHORTCUT_SCOPE_MANAGED);
  GtkShortcut* shortcut = GTK_SHORTCUT(g_list_model_get_item(G_LIST_MODEL(shortcuts), 0));
  char* trigger = gtk_shortcut_trigger_to_string(gtk_shortcut_get_trigger(shortcut));
  EXPECT_STREQ(trigger, "Escape");
  g_free(trigger);
  EXPECT_TRUE(gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                           GTK_WIDGET(button->gobj()), nullptr));
  g_object_unref(shortcut);
  EXPECT_EQ(closed, 2);
}

TEST(Animation, FadesRunAlongTheirCurveAndReportTheirEnd) {
  ORVANE_WIDGET_TEST();
  // Unmapped: at its end at once, with `done` called.
  Gtk::Label hidden("x");
  int done = 0;
  Fade(hidden, "fade", 1, 0, std::chrono::milliseconds(350), CubicBezier::easeIn(), [&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(CurrentAnimations(hidden).keys.empty());
  EXPECT_EQ(CurrentAnimations(hidden).opacity, 0);

  Gtk::Window window;
  Gtk::Label label("Hello");
  window.set_child(label);
  window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return label.get_mapped(); }));
  Fade(label, "status.fade", 0, 1, std::chrono::milliseconds(350), CubicBezier::easeOut(), [&] { ++done; });
  // Drawn from its first value before the first frame.
  EXPECT_EQ(CurrentAnimations(label).keys, std::vector<std::string>{"status.fade"});
  EXPECT_EQ(CurrentAnimations(label).opacity, 0);
  ASSERT_TRUE(testkit::RunUntil([&] { return done == 2; }));
  EXPECT_TRUE(CurrentAnimations(label).keys.empty());
  EXPECT_EQ(CurrentAnimations(label).opacity, 1);
  EXPECT_EQ(label.get_opacity(), 1);
  window.destroy();
}

TEST(Animation, KeyedAnimationsReplaceAndFinishAtIdentity) {
  ORVANE_WIDGET_TEST();
  Gtk::Label hidden("x");
  // Unmapped: the animation ends at once.
  SpringScale(hidden, "bounce", 1.3, 10);
  EXPECT_TRUE(CurrentAnimations(hidden).keys.empty());
  EXPECT_EQ(CurrentAnimations(hidden).scale, 1);

  Gtk::Window window;
  Gtk::Label label("Hello");
  window.set_child(label);
  window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return label.get_mapped(); }));
  SpringScale(label, "bounce", 1.3, 10);
  SpringScale(label, "bounce", 1.3, 10);  // replaces the first
  AnimateAppear(label);
  EXPECT_EQ(CurrentAnimations(label).keys, (std::vector<std::string>{"appear.fade", "appear.zoom", "bounce"}));
  ASSERT_TRUE(testkit::RunUntil([&] { return CurrentAnimations(label).keys.empty(); }));
  EXPECT_EQ(CurrentAnimations(label).scale, 1);
  EXPECT_EQ(CurrentAnimations(label).opacity, 1);
  EXPECT_EQ(label.get_opacity(), 1);  // the widget's own opacity is untouched
  window.destroy();

  // A widget that goes away while animating takes its animations with it.
  Gtk::Window other;
  auto* going = Gtk::make_managed<Gtk::Label>("bye");
  other.set_child(*going);
  other.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return going->get_mapped(); }));
  AnimateAppear(*going);
  ASSERT_EQ(CurrentAnimations(*going).keys.size(), 2u);
  other.unset_child();  // destroys the label mid-animation
  bool ticked = false;
  other.add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
    ticked = true;
    return false;
  });
  ASSERT_TRUE(testkit::RunUntil([&] { return ticked; }));  // frames go on without it
}

// Held, animations stay at their first frame however many frames pass (here
// frames well past their length), also when started while held; once the
// hold goes they run to their end. A held animation whose widget goes away
// is let go with it.
TEST(Animation, HeldAnimationsWaitAtTheirFirstFrameUntilTheHoldGoes) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  Gtk::Box box;
  Gtk::Label label("Hello");
  auto* going = Gtk::make_managed<Gtk::Label>("bye");
  box.append(label);
  box.append(*going);
  window.set_child(box);
  window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return label.get_mapped() && going->get_mapped(); }));
  int done = 0;
  std::optional<HoldAnimations> hold(std::in_place);
  {
    HoldAnimations nested;  // holds nest: the outer one still holds after this goes
    Fade(label, "status.fade", 0, 1, std::chrono::milliseconds(50), CubicBezier::easeOut(), [&] { ++done; });
  }
  SpringScale(label, "bounce", 1.3, 10);
  AnimateAppear(*going);
  int eased = 0;
  EasedAnimation moving(label, std::chrono::milliseconds(50), CubicBezier::linear(), {}, [&] { ++eased; });
  moving.play();
  const gint64 start = label.get_frame_clock()->get_frame_time();
  bool past = false;
  label.add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    past = clock->get_frame_time() - start > 1'000'000;  // a second of frames
    return !past;
  });
  ASSERT_TRUE(testkit::RunUntil([&] { return past; }));
  EXPECT_EQ(CurrentAnimations(label).keys, (std::vector<std::string>{"bounce", "status.fade"}));
  EXPECT_EQ(CurrentAnimations(label).opacity, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(eased, 0);
  box.remove(*going);  // destroys it, held

  hold.reset();
  ASSERT_TRUE(testkit::RunUntil(
      [&] { return done == 1 && eased == 1 && CurrentAnimations(label).keys.empty(); }));
  EXPECT_EQ(CurrentAnimations(label).opacity, 1);
  EXPECT_EQ(CurrentAnimations(label).scale, 1);
  window.destroy();
}


// A widget under `root` that is a button labelled `label`.
GtkWidget* ButtonLabelled(GtkWidget* root, const char* label) {
  if (GTK_IS_BUTTON(root) && gtk_button_get_label(GTK_BUTTON(root)) &&
      std::string_view(gtk_button_get_label(GTK_BUTTON(root))) == label) {
    return root;
  }
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = ButtonLabelled(c, label)) return found;
  }
  return nullptr;
}

// A toast goes into an overlay made once around the window's content, which
// stays the same widget; its button runs its action.
TEST(Toast, AnOverlayAroundTheContentOnceAndTheButtonRuns) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  Gtk::Label content("content");
  window.set_child(content);
  window.present();
  int opened = 0;
  ShowToast(window, "Chat exported", "Open", [&] { ++opened; });
  GtkWidget* overlay = gtk_window_get_child(window.gobj());
  ASSERT_TRUE(ADW_IS_TOAST_OVERLAY(overlay));
  EXPECT_EQ(adw_toast_overlay_get_child(ADW_TOAST_OVERLAY(overlay)), GTK_WIDGET(content.gobj()));
  ShowToast(window, "Again");
  EXPECT_EQ(gtk_window_get_child(window.gobj()), overlay);
  GtkWidget* open = nullptr;
  ASSERT_TRUE(testkit::RunUntil([&] { return (open = ButtonLabelled(overlay, "Open")) != nullptr; }));
  g_signal_emit_by_name(open, "clicked");
  EXPECT_EQ(opened, 1);
  adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(overlay), nullptr);
}

// A window whose own background is dark, with a child that draws nothing.
struct DarkWindow {
  DarkWindow() {
    auto css = Gtk::CssProvider::create();
    css->load_from_data("window.screenshot-test { background: rgb(20, 22, 24); }");
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    window.add_css_class("screenshot-test");
    window.set_default_size(200, 120);
    window.set_child(label);
  }
  ~DarkWindow() { window.destroy(); }
  Gtk::Window window;
  Gtk::Label label{""};
};

bool IsDark(const uint8_t* bgra) { return bgra[0] < 60 && bgra[1] < 60 && bgra[2] < 60 && bgra[3] == 255; }

// The picture holds the window's own background wherever its content draws
// nothing (a fixed light grey was painted there, under a dark window too).
TEST(WindowPictures, TheWindowsOwnBackgroundIsUnderItsContent) {
  ORVANE_WIDGET_TEST();
  DarkWindow w;
  w.window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return w.window.get_mapped() && w.window.get_width() > 0; }));
  bool drawn = false;
  AfterFrames(w.window, 2, [&] { drawn = true; });
  ASSERT_TRUE(testkit::RunUntil([&] { return drawn; }));
  auto pixels = ReadWindowPixels(w.window);
  ASSERT_TRUE(pixels.has_value());
  ASSERT_GT(pixels->width, 20);
  ASSERT_GT(pixels->height, 20);
  for (auto [x, y] : {std::pair{2, 2}, {pixels->width / 2, pixels->height / 2}, {pixels->width - 3, pixels->height - 3}}) {
    EXPECT_TRUE(IsDark(pixels->at(x, y))) << x << "," << y;
  }
}

// The wait for a window worth a picture: it comes when the window is shown
// and no longer busy, and each wait has its limit.
TEST(ScreenshotWhenReady, WaitsForTheWindowAndWhileItIsBusyWithinLimits) {
  ORVANE_WIDGET_TEST();
  using std::chrono::milliseconds;
  constexpr int kForever = -1;
  struct Case {
    const char* what;
    int windowAfterAsks;   // the window is shown once it was asked for this often; kForever: never
    int busyAnswers;       // `busy` answers true this often; kForever: always
    milliseconds windowLimit;
    milliseconds busyLimit;
    bool saved;
  };
  const Case cases[] = {
      {"shown at once, never busy", 0, 0, milliseconds(60'000), milliseconds(60'000), true},
      {"shown later", 3, 0, milliseconds(60'000), milliseconds(60'000), true},
      {"busy for a while", 0, 10, milliseconds(60'000), milliseconds(60'000), true},
      {"busy for good: saved at the busy limit", 0, kForever, milliseconds(60'000), milliseconds(200), true},
      {"never shown: nothing at the window limit", kForever, 0, milliseconds(300), milliseconds(60'000), false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir{"orvane-screenshot"};
    const auto file = dir.path() / "shot.png";
    DarkWindow w;
    int asked = 0, busyAsked = 0;
    std::optional<bool> saved;
    ScreenshotWhenReady::Options o;
    o.window = [&]() -> Gtk::Window* {
      if (c.windowAfterAsks == kForever || asked++ < c.windowAfterAsks) return nullptr;
      if (!w.window.get_visible()) w.window.present();
      return &w.window;
    };
    o.busy = [&] { return c.busyAnswers == kForever || busyAsked++ < c.busyAnswers; };
    o.windowLimit = c.windowLimit;
    o.busyLimit = c.busyLimit;
    ScreenshotWhenReady wait(file, std::move(o), [&](bool ok) { saved = ok; });
    ASSERT_TRUE(testkit::RunUntil([&] { return saved.has_value(); })) << c.what;
    EXPECT_EQ(*saved, c.saved) << c.what;
    EXPECT_EQ(fs::exists(file), c.saved) << c.what;
    if (c.windowAfterAsks != kForever) {
      EXPECT_GE(asked, c.windowAfterAsks) << c.what;
    }
    if (c.busyAnswers != kForever && c.saved) {
      EXPECT_GT(busyAsked, c.busyAnswers) << c.what;  // asked until it was not
    }
    if (c.saved) {
      GdkTexture* png = gdk_texture_new_from_filename(file.c_str(), nullptr);
      ASSERT_NE(png, nullptr) << c.what;
      EXPECT_EQ(gdk_texture_get_width(png), w.window.get_width()) << c.what;
      g_object_unref(png);
    }
  }
}

// A window that goes while the wait watches its frames gets no picture, and
// the wait ends.
TEST(ScreenshotWhenReady, AWindowThatGoesGetsNoPicture) {
  ORVANE_WIDGET_TEST();
  testkit::TempDir dir{"orvane-screenshot"};
  auto w = std::make_unique<DarkWindow>();
  w->window.present();
  bool busyAsked = false;
  std::optional<bool> saved;
  ScreenshotWhenReady::Options o;
  o.window = [&]() -> Gtk::Window* { return w ? &w->window : nullptr; };
  o.busy = [&] { return busyAsked = true; };
  ScreenshotWhenReady wait(dir.path() / "shot.png", std::move(o), [&](bool ok) { saved = ok; });
  ASSERT_TRUE(testkit::RunUntil([&] { return busyAsked; }));
  w.reset();
  ASSERT_TRUE(testkit::RunUntil([&] { return saved.has_value(); }));
  EXPECT_FALSE(*saved);
  EXPECT_FALSE(fs::exists(dir.path() / "shot.png"));
}

// While a popover is open, the tool tips of its source, of what lies inside
// it and of what holds it are off; others stay; all come back once the last
// popover that turned them off has closed.
TEST(ToolTips, OffWhilePopoversAreOpen) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  Gtk::Box outer(Gtk::Orientation::VERTICAL);
  outer.set_tooltip_text("the row");
  Gtk::Box source;
  Gtk::Button inside("inside");
  inside.set_tooltip_text("12:30");
  Gtk::Button beside("beside");
  beside.set_tooltip_text("another");
  Gtk::Label plain("no tool tip");
  source.append(inside);
  source.append(plain);
  outer.append(source);
  outer.append(beside);
  window.set_child(outer);
  window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return inside.get_mapped(); }));
  Gtk::Popover menu, picker;
  menu.set_parent(source);
  picker.set_parent(inside);
  HideToolTipsWhileOpen(menu);
  HideToolTipsWhileOpen(picker, source);
  auto tips = [&] {
    return std::vector<bool>{outer.get_has_tooltip(), inside.get_has_tooltip(), beside.get_has_tooltip(),
                             plain.get_has_tooltip()};
  };
  const std::vector<bool> all{true, true, true, false}, off{false, false, true, false};
  struct Step {
    const char* what;
    Gtk::Popover* popover;
    bool open;
    std::vector<bool> tips;
  } steps[] = {
      {"menu open", &menu, true, off},
      {"picker open above it", &picker, true, off},
      {"menu closed, picker still open", &menu, false, off},
      {"picker closed", &picker, false, all},
      {"menu open again", &menu, true, off},
      {"menu closed again", &menu, false, all},
  };
  for (const auto& s : steps) {
    if (s.open) {
      s.popover->popup();
    } else {
      s.popover->popdown();
    }
    EXPECT_EQ(tips(), s.tips) << s.what;
  }
  EXPECT_EQ(inside.get_tooltip_text(), "12:30");
  menu.unparent();
  picker.unparent();
  window.unset_child();
}

}  // namespace
}  // namespace platform::ui
