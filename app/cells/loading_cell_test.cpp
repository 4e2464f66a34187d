// Widget tests of the loading and restore rows.
#include "app/cells/loading_cell.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "app/cells/restore_cell.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

using testkit::RunUntil;

// Takes the cell through shown, hidden and shown again, so a start that works only the first time
// would fail here. Each step waits for the mapped state to change before it reads the spinner, as
// the window may be mapped on a later turn of the loop.
TEST(LoadingCell, SpinsOnlyWhileOnScreen) {
  ORVANE_WIDGET_TEST();
  Gtk::Window window;
  auto* cell = Gtk::make_managed<LoadingCellView>();
  EXPECT_FALSE(cell->spinner().get_spinning());
  EXPECT_EQ(cell->spinner().get_tooltip_text(), "Loading earlier messages");
  window.set_child(*cell);
  window.present();
  ASSERT_TRUE(RunUntil([&] { return cell->get_mapped(); }));
  EXPECT_TRUE(cell->spinner().get_spinning());
  window.set_visible(false);
  ASSERT_TRUE(RunUntil([&] { return !cell->get_mapped(); }));
  EXPECT_FALSE(cell->spinner().get_spinning());
  window.set_visible(true);
  ASSERT_TRUE(RunUntil([&] { return cell->get_mapped(); }));
  EXPECT_TRUE(cell->spinner().get_spinning());
  window.destroy();
}

TEST(RestoreCell, FixedTextsAndAWidthCap) {
  ORVANE_WIDGET_TEST();
  RestoreCellView cell;
  EXPECT_EQ(cell.label().get_text(),
            "🔒 End-to-end encrypted. Restore your encrypted chats with your PIN to see earlier messages.");
  EXPECT_EQ(cell.button().get_label(), "Restore Encrypted Chats…");
  EXPECT_EQ(cell.button().get_action_name(), "app.showWebSync");
  auto labelWidth = [&](int cellWidth) {
    int minimum = 0, natural = 0, mb = 0, nb = 0;
    // The height for this width is measured first and then allocated, since the label has a width
    // to read only after an allocation.
    cell.measure(Gtk::Orientation::VERTICAL, cellWidth, minimum, natural, mb, nb);
    cell.size_allocate(Gtk::Allocation(0, 0, cellWidth, natural), -1);
    return cell.label().get_width();
  };
  EXPECT_LE(labelWidth(900), 400);
  cell.setLabelMaxWidth(250);
  EXPECT_LE(labelWidth(900), 250);
  // Here the cell, at 200, is narrower than the cap of 250, so the cell's own width is the bound.
  EXPECT_LE(labelWidth(200), 200);
}

}  // namespace
}  // namespace app::cells
