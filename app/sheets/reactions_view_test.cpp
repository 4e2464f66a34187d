/*
 * Checks the reaction badges at three levels: layout numbers and tool tips without a display, then
 * drawn badges, then the popover's life from opening to closing. The widget tests pump the main
 * loop until GTK has allocated or mapped what they look at, since sizes and positions mean nothing
 * before that. The drawing test calls the badge's snapshot directly, walks the render nodes it
 * produced and samples pixels from the bubble alone.
 */
#include "app/images/testing/no_pictures.h"
#include "app/sheets/reactions_view.h"

#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtkmm/fixed.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/window.h>

#include "app/text/date_texts.h"
#include "testkit/main_loop.h"
#include "testkit/widget_test.h"

namespace app::sheets {
namespace {

// The people's pictures: none.
images::NoPictures reactionPictures;

using BadgeOrigin = ReactionsLayout::Point;

// Names carry the index, so a test can tell which entry a badge came from. There is no date, so
// the tool tip is just the name.
std::vector<ReactionEntry> EntriesOf(size_t n) {
  std::vector<ReactionEntry> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"👍", "Person " + std::to_string(i), std::nullopt, std::nullopt});
  return out;
}

// The counts sit on the edges of the row rule: none, one, a full row, one past it, two full rows
// and one past those. For 13, three rows give a height of 3 * 132 + 2 * 14 + 24 = 448.
TEST(ReactionsLayout, RowsOfSixCentredUnderTheWidest) {
  struct Case {
    size_t count;
    int width, height;
    std::vector<std::pair<size_t, BadgeOrigin>> origins;  // entry index -> expected origin
  } cases[] = {
      {0, 0, 0, {}},
      {1, 104, 156, {{0, {14, 8}}}},
      {2, 176, 156, {{0, {14, 8}}, {1, {86, 8}}}},
      {6, 464, 156, {{0, {14, 8}}, {5, {374, 8}}}},
      // The seventh starts a second row, centred: (436 - 76) / 2 further in.
      {7, 464, 302, {{5, {374, 8}}, {6, {194, 154}}}},
      {8, 464, 302, {{6, {158, 154}}, {7, {230, 154}}}},
      {12, 464, 302, {{6, {14, 154}}, {11, {374, 154}}}},
      {13, 464, 448, {{12, {194, 300}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto l = ReactionsLayout::of(c.count);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
    // An assertion rather than an expectation, because the loop below indexes origins.
    ASSERT_EQ(l.origins.size(), c.count);
    for (const auto& [i, p] : c.origins) EXPECT_EQ(l.origins[i], p) << "entry " << i;
  }
}

TEST(ReactionsLayout, ToolTipIsTheNameAndTheDateWhenThereIsOne) {
  text::DateTexts dates("en_US", "UTC");
  constexpr int64_t kLongAgo = 1'762'873'200'000;  // 11 November 2025, 15:00 UTC
  EXPECT_EQ(reactionToolTip({"😆", "Anna", std::nullopt, std::nullopt}, dates), "Anna");
  // The locale and time zone are fixed above, so the text does not depend on the machine. The
  // character before PM is a narrow no-break space (U+202F), not an ordinary one.
  EXPECT_EQ(reactionToolTip({"😆", "You", std::nullopt, kLongAgo}, dates), "You, Nov 11, 2025, 3:00\u202fPM");
}

// Exposes the drawing so the test can look at the nodes it makes.
class DrawnBadge : public ReactionPersonView {
 public:
  using ReactionPersonView::ReactionPersonView;
  using ReactionPersonView::snapshot_vfunc;
};

// The first node of `type` under `node`, depth first.
GskRenderNode* FindNode(GskRenderNode* node, GskRenderNodeType type) {
  if (!node) return nullptr;
  if (gsk_render_node_get_node_type(node) == type) return node;
  // Only containers and shadows are searched further; a node of another kind ends its branch. The
  // result is borrowed from the tree and lives only as long as the root is held.
  switch (gsk_render_node_get_node_type(node)) {
    case GSK_CONTAINER_NODE:
      for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i) {
        if (auto* found = FindNode(gsk_container_node_get_child(node, i), type)) return found;
      }
      return nullptr;
    case GSK_SHADOW_NODE:
      return FindNode(gsk_shadow_node_get_child(node), type);
    default:
      return nullptr;
  }
}

// The alpha of the bubble's drawing at (x, y), 0..255.
int BubbleAlphaAt(GskRenderNode* cairoNode, int x, int y) {
  // A new image surface is fully transparent, so the alpha read back comes from this node alone.
  // The size is that of one badge.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 76, 132);
  cairo_t* cr = cairo_create(surface);
  gsk_render_node_draw(cairoNode, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // The row length is asked of cairo because rows may be padded. Each pixel has four bytes with
  // alpha last in memory, and it must be read before the surface is destroyed.
  const int alpha = data[y * cairo_image_surface_get_stride(surface) + x * 4 + 3];  // ARGB32, little-endian
  cairo_surface_destroy(surface);
  return alpha;
}

TEST(ReactionsView, BadgesSitInTheirRowsWithNameToolTips) {
  ORVANE_WIDGET_TEST();
  text::DateTexts dates("en_US", "UTC");
  ReactionsViewController controller(EntriesOf(7), dates, reactionPictures);
  auto& view = controller.view();
  int w = 0, h = 0;
  view.get_size_request(w, h);
  EXPECT_EQ(w, 464);
  EXPECT_EQ(h, 302);
  auto badges = controller.badges();
  ASSERT_EQ(badges.size(), 7u);
  Gtk::Window window;
  window.set_child(view);
  window.present();
  // The width stays 0 until the window has laid out its content, and the positions below need that
  // layout.
  testkit::RunUntil([&] { return badges.back()->get_width() > 0; });
  for (size_t i = 0; i < badges.size(); ++i) {
    double x = 0, y = 0;
    ASSERT_TRUE(badges[i]->translate_coordinates(view, 0, 0, x, y));
    EXPECT_EQ((BadgeOrigin{static_cast<int>(x), static_cast<int>(y)}), controller.layout().origins[i]) << i;
    EXPECT_EQ(badges[i]->get_tooltip_text().raw(), "Person " + std::to_string(i));
  }
  // A badge is 76 × 132 with the 40 px avatar at its foot.
  EXPECT_EQ(badges[0]->get_width(), 76);
  EXPECT_EQ(badges[0]->get_height(), 132);
  auto& avatar = badges[0]->avatar();
  EXPECT_EQ(avatar.get_width(), 40);
  EXPECT_EQ(avatar.get_height(), 40);
  double ax = 0, ay = 0;
  avatar.translate_coordinates(*badges[0], 0, 0, ax, ay);
  // Centred across the badge: (76 - 40) / 2 = 18.
  EXPECT_EQ(ax, 18);
  EXPECT_EQ(ay, 92);
  // The controller owns the view, so it is taken out before the window is destroyed.
  window.unset_child();
}

TEST(ReactionsView, TheBubbleIsWhiteOrTranslucentUnderASoftShadow) {
  ORVANE_WIDGET_TEST();
  text::DateTexts dates("en_US", "UTC");
  auto* manager = adw_style_manager_get_default();
  const AdwColorScheme before = adw_style_manager_get_color_scheme(manager);
  // The dark value is the fill's alpha in bytes: 0.16 * 255 = 40.8, which rounds to 41.
  struct Case {
    AdwColorScheme scheme;
    int alpha;  // at the bubble's centre, 255 = opaque
  } cases[] = {{ADW_COLOR_SCHEME_FORCE_LIGHT, 255}, {ADW_COLOR_SCHEME_FORCE_DARK, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    // Set before the snapshot, because the badge reads the style while drawing. The manager is
    // shared by the whole process, so the scheme saved above is put back at the end.
    adw_style_manager_set_color_scheme(manager, c.scheme);
    Gtk::Window window;
    auto* badge = Gtk::make_managed<DrawnBadge>(ReactionEntry{"😆", "Anna", std::nullopt, std::nullopt}, dates, reactionPictures);
    window.set_child(*badge);
    window.present();
    testkit::RunUntil([&] { return badge->get_width() > 0; });
    auto snapshot = Gtk::Snapshot::create();
    badge->snapshot_vfunc(snapshot);
    // This call consumes a reference to the snapshot. gobj_copy() supplies an extra one, leaving
    // the RefPtr its own, and the returned root is released at the end of the loop.
    GskRenderNode* root = gtk_snapshot_free_to_node(snapshot->gobj_copy());
    ASSERT_NE(root, nullptr);
    GskRenderNode* shadowNode = FindNode(root, GSK_SHADOW_NODE);
    ASSERT_NE(shadowNode, nullptr);
    ASSERT_EQ(gsk_shadow_node_get_n_shadows(shadowNode), 1u);
    const GskShadow* shadow = gsk_shadow_node_get_shadow(shadowNode, 0);
    EXPECT_FLOAT_EQ(shadow->color.alpha, 0.12f);
    EXPECT_FLOAT_EQ(shadow->color.red, 0);
    EXPECT_FLOAT_EQ(shadow->radius, 6);
    EXPECT_FLOAT_EQ(shadow->dx, 0);
    EXPECT_FLOAT_EQ(shadow->dy, 2);
    // Searching from the shadow node finds the bubble itself, not something drawn by the emoji or
    // the avatar.
    GskRenderNode* bubble = FindNode(shadowNode, GSK_CAIRO_NODE);
    ASSERT_NE(bubble, nullptr);
    // The ovals cover y = 8 to 68, 61 to 75 and 79 to 86 on the centre line, so 38 and 82 are
    // inside and 76 falls in the gap. At y = 38 the bubble starts at x = 8, so x = 4 is outside.
    // The shadow is not part of this node, which is why the outside points are exactly 0.
    EXPECT_NEAR(BubbleAlphaAt(bubble, 38, 38), c.alpha, 1);
    EXPECT_NEAR(BubbleAlphaAt(bubble, 38, 82), c.alpha, 1);  // the smallest oval
    EXPECT_EQ(BubbleAlphaAt(bubble, 38, 76), 0);              // between the small ovals
    EXPECT_EQ(BubbleAlphaAt(bubble, 4, 38), 0);               // beside the bubble
    gsk_render_node_unref(root);
  }
  adw_style_manager_set_color_scheme(manager, before);
}

TEST(ReactionsView, ThePopoverShowsTheEntriesAndLeavesItsAnchorOnceClosed) {
  ORVANE_WIDGET_TEST();
  text::DateTexts dates("en_US", "UTC");
  Gtk::Window window;
  auto* anchor = Gtk::make_managed<Gtk::Fixed>();
  anchor->set_size_request(200, 100);
  anchor->set_focusable(true);
  window.set_child(*anchor);
  window.present();
  // The popover needs a mapped anchor to open against.
  ASSERT_TRUE(testkit::RunUntil([&] { return anchor->get_mapped(); }));
  anchor->grab_focus();
  EXPECT_EQ(ReactionsViewController::show({}, *anchor, dates, reactionPictures), nullptr);

  auto* popover = ReactionsViewController::show(EntriesOf(2), *anchor, dates, reactionPictures);
  ASSERT_NE(popover, nullptr);
  EXPECT_EQ(popover->get_parent(), anchor);
  ASSERT_NE(popover->get_child(), nullptr);
  int w = 0, h = 0;
  popover->get_child()->get_size_request(w, h);
  // Two badges take 2 * 76 - 4 + 28 = 176 across, and one row takes 8 + 132 + 16 = 156 down.
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 156);
  popover->popdown();
  // Closing is observed through the anchor, since the popover pointer may no longer be valid once
  // it has been unparented. The anchor had no other children, so an empty child list means the
  // popover has left.
  EXPECT_TRUE(testkit::RunUntil([&] { return anchor->get_first_child() == nullptr; }));
}

}  // namespace
}  // namespace app::sheets
