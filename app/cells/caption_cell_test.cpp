// Widget tests of the caption row: its two placements and the clicks it owns.
#include "app/cells/caption_cell.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "testkit/main_loop.h"

#include "platform/ui/row_table.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

constexpr int kCellWidth = 600;

// Lays the cell out at the table's width and its own height for it.
graphene_rect_t LayOutCaption(CaptionCellView& cell) {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  cell.measure(Gtk::Orientation::VERTICAL, kCellWidth, minimum, natural, mb, nb);
  cell.size_allocate(Gtk::Allocation(0, 0, kCellWidth, natural), -1);
  graphene_rect_t r{};
  EXPECT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(cell.label().gobj()), GTK_WIDGET(cell.gobj()), &r));
  return r;
}

TEST(CaptionCell, PlacementsReplaceEachOther) {
  ORVANE_WIDGET_TEST();
  CaptionCellView cell;
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += "separator ";
  const StyleColor grey = StyleColor::fixed({0.5, 0.5, 0.5, 1});

  cell.configure("Today 9:05", grey, 200, CaptionCellView::Placement::center);
  graphene_rect_t oneLine = LayOutCaption(cell);
  EXPECT_NEAR(oneLine.origin.x + oneLine.size.width / 2, kCellWidth / 2.0, 1);
  EXPECT_EQ(oneLine.origin.y, 6);

  // A long centred caption wraps within the maximum width.
  cell.configure(longText, grey, 200, CaptionCellView::Placement::center);
  graphene_rect_t wrapped = LayOutCaption(cell);
  EXPECT_LE(wrapped.size.width, 200);
  EXPECT_NEAR(wrapped.origin.x + wrapped.size.width / 2, kCellWidth / 2.0, 1);
  EXPECT_GE(wrapped.size.height, 3 * oneLine.size.height);
  EXPECT_EQ(cell.label().get_justify(), Gtk::Justification::CENTER);

  // Trailing: the right edge 18 px in, whatever the centred layout was; and back.
  for (auto placement : {CaptionCellView::Placement::trailing, CaptionCellView::Placement::center,
                         CaptionCellView::Placement::trailing}) {
    cell.configure("Not Delivered", grey, 200, placement);
    graphene_rect_t r = LayOutCaption(cell);
    if (placement == CaptionCellView::Placement::trailing) {
      EXPECT_EQ(r.origin.x + r.size.width, kCellWidth - 18);
      EXPECT_EQ(cell.label().get_justify(), Gtk::Justification::RIGHT);
    } else {
      EXPECT_NEAR(r.origin.x + r.size.width / 2, kCellWidth / 2.0, 1);
      EXPECT_EQ(cell.label().get_justify(), Gtk::Justification::CENTER);
    }
    EXPECT_EQ(r.size.height, oneLine.size.height);
  }
}

TEST(CaptionCell, ClickCountsOnReleaseInsideTheText) {
  ORVANE_WIDGET_TEST();
  // Hit testing needs the cell on screen.
  Gtk::Window window;
  window.set_default_size(kCellWidth, 100);
  auto* shown = Gtk::make_managed<CaptionCellView>();
  CaptionCellView& cell = *shown;
  cell.configure("Not Delivered", StyleColor::fixed({1, 0, 0, 1}), 300, CaptionCellView::Placement::trailing);
  window.set_child(cell);
  window.present();
  ASSERT_TRUE(testkit::RunUntil([&] { return cell.get_mapped() && cell.label().get_width() > 0; }));
  graphene_rect_t text{};
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(cell.label().gobj()), GTK_WIDGET(cell.gobj()), &text));
  const double inX = text.origin.x + text.size.width / 2, inY = text.origin.y + text.size.height / 2;
  const double besideX = text.origin.x - 40;

  // Without a handler the cell is an ordinary row: targeted anywhere, presses go to the table.
  EXPECT_TRUE(cell.contains(besideX, inY));
  EXPECT_FALSE(cell.pointerPressed(inX, inY));
  EXPECT_FALSE(platform::ui::TakesPress(cell.label()));

  int clicks = 0;
  cell.setOnClick([&] { ++clicks; });
  EXPECT_TRUE(platform::ui::TakesPress(cell.label()));
  struct Case {
    const char* what;
    double pressX, releaseX;
    bool targeted;
    int clicks;
  } cases[] = {
      {"on the text", inX, inX, true, 1},
      {"beside the text passes through", besideX, besideX, false, 0},
      {"pressed on the text, released beside it", inX, besideX, true, 0},
  };
  for (const auto& c : cases) {
    clicks = 0;
    EXPECT_EQ(cell.contains(c.pressX, inY), c.targeted) << c.what;
    if (!c.targeted) continue;  // the press never reaches the cell
    EXPECT_TRUE(cell.pointerPressed(c.pressX, inY)) << c.what;  // taken: the row is not selected
    EXPECT_EQ(clicks, 0) << c.what;
    cell.pointerReleased(c.releaseX, inY);
    EXPECT_EQ(clicks, c.clicks) << c.what;
  }

  // Reused for a plain caption, it stops taking presses.
  cell.setOnClick({});
  EXPECT_FALSE(platform::ui::TakesPress(cell.label()));
  EXPECT_TRUE(cell.contains(besideX, inY));
  window.destroy();
}

}  // namespace
}  // namespace app::cells
