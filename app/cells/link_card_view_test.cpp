// Widget tests of the link card: layout from the preview, and input through
// the card's input methods; drags are inspected, not dropped.
#include "app/cells/link_card_view.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <cmath>
#include <string>
#include <vector>

#include "testkit/widget_test.h"

namespace app::cells {
namespace {

using Texture = Glib::RefPtr<Gdk::Texture>;
constexpr auto kCtrl = Gdk::ModifierType::CONTROL_MASK;
constexpr auto kShift = Gdk::ModifierType::SHIFT_MASK;

// Makes a texture of one flat colour, since the tests look only at its size. The texture keeps
// what it needs, so the pixbuf can be released here.
Texture Picture(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0x336699ff);
  auto t = Glib::wrap(gdk_texture_new_for_pixbuf(p));
  g_object_unref(p);
  return t;
}

// The site is filled in by default, so a test about a missing site has to overwrite it, as
// LabelTexts does.
LinkPreview Preview(std::optional<std::string> url, std::string title = "Title") {
  LinkPreview p;
  p.url = std::move(url);
  p.title = std::move(title);
  p.site = "example.com";
  return p;
}

// What the card hands to the outside world.
struct CardRecorder {
  std::vector<std::string> opened;
  std::vector<Gdk::ModifierType> selects;
  int drags = 0;
  bool hadIcon = false;
  std::vector<std::string> formats;
  std::string draggedText;

  // Replaces all three callbacks, so no test opens a real link or starts a real drag. They point
  // to this recorder, which has to be alive whenever input reaches the card.
  void attach(LinkCardView& card) {
    card.openLink = [this](const std::string& url) { opened.push_back(url); };
    card.onSelect = [this](Gdk::ModifierType m) { selects.push_back(m); };
    card.startDrag = [this](GdkContentProvider* content, Glib::RefPtr<Gdk::Paintable> icon) {
      ++drags;
      hadIcon = static_cast<bool>(icon);
      GdkContentFormats* f = gdk_content_provider_ref_formats(content);
      gsize n = 0;
      const char* const* mimes = gdk_content_formats_get_mime_types(f, &n);
      // The names belong to the format list, so they are copied before it is released.
      for (gsize i = 0; i < n; ++i) formats.push_back(mimes[i]);
      gdk_content_formats_unref(f);
      GValue text = G_VALUE_INIT;
      g_value_init(&text, G_TYPE_STRING);
      // When the provider cannot supply a string, draggedText stays empty and the comparison in
      // the test fails.
      if (gdk_content_provider_get_value(content, &text, nullptr)) draggedText = g_value_get_string(&text);
      g_value_unset(&text);
      // Gives up the reference that dragOut() passed along with the call.
      g_object_unref(content);
    };
  }
};

// Gives the card its natural height at its width, as a parent would.
int Allocate(LinkCardView& card) {
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  card.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  // Copied because the second measure overwrites natural. The order matters: the height depends on
  // the width, so the width has to be known first.
  const int width = natural;
  card.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, mb, nb);
  card.size_allocate(Gtk::Allocation(0, 0, width, natural), -1);
  return natural;
}

// Position in the card's own coordinates. It is meaningful only after Allocate(), which places the
// labels.
double TopOf(Gtk::Widget& child, Gtk::Widget& card) {
  graphene_rect_t r;
  EXPECT_TRUE(gtk_widget_compute_bounds(child.gobj(), card.gobj(), &r));
  return r.origin.y;
}

// Each case sends one press, one move and one release to a fresh card. All three records are
// compared every time, so an extra callback fails the test just like a missing one.
TEST(LinkCardView, PressAndReleaseOutcomes) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* name;
    std::optional<std::string> url;
    Gdk::ModifierType state;
    double dx, dy;  // the pointer's move before the release
    std::vector<std::string> opened;
    std::vector<Gdk::ModifierType> selects;
    int drags;
  };
  // The space shows that the card opens and drags the absolute form and not the text it was given.
  const std::string link = "https://example.com/a b";
  const std::string absolute = "https://example.com/a%20b";
  // The limit is a straight-line distance and 4 itself is still a click. A move of 3.2 both ways
  // stays under 4 on each axis but covers about 4.53, so it drags. Without a link a move of 60
  // leaves the press pending, and the release then has nothing to open.
  const Case cases[] = {
      {"a plain click opens", link, kNoModifiers, 0, 0, {absolute}, {}, 0},
      {"Ctrl selects", link, kCtrl, 0, 0, {}, {kCtrl}, 0},
      {"Shift selects", link, kShift, 0, 0, {}, {kShift}, 0},
      {"Ctrl and a long drag only selects", link, kCtrl, 120, 40, {}, {kCtrl}, 0},
      {"exactly 4 px still opens", link, kNoModifiers, 4, 0, {absolute}, {}, 0},
      {"just over 4 px drags and opens nothing", link, kNoModifiers, 3.2, 3.2, {}, {}, 1},
      {"no link: nothing opens or drags", std::nullopt, kNoModifiers, 60, 0, {}, {}, 0},
      {"no link: Ctrl still selects", std::nullopt, kCtrl, 0, 0, {}, {kCtrl}, 0},
      {"a link that is not http(s) does not open", "javascript:alert(1)", kNoModifiers, 0, 0, {}, {}, 0},
      {"a file link does not open", "file:///etc/passwd", kNoModifiers, 0, 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    LinkCardView card;
    CardRecorder r;
    r.attach(card);
    card.configure(Preview(c.url), 300);
    // Gives the card a size; without one dragOut() would pass no icon and the hadIcon check would
    // fail.
    Allocate(card);
    card.pointerPressed(20, 20, c.state);
    EXPECT_TRUE(card.pressed()) << c.name;
    // Sent even when the offset is zero, so a move that goes nowhere must not disturb the click.
    card.pointerMoved(20 + c.dx, 20 + c.dy);
    card.pointerReleased();
    EXPECT_FALSE(card.pressed()) << c.name;
    EXPECT_EQ(r.opened, c.opened) << c.name;
    EXPECT_EQ(r.selects, c.selects) << c.name;
    EXPECT_EQ(r.drags, c.drags) << c.name;
    // The icon, formats and text are filled in only by startDrag, so they mean something only
    // after a drag.
    if (c.drags) {
      EXPECT_TRUE(r.hadIcon) << c.name;
      EXPECT_NE(std::find(r.formats.begin(), r.formats.end(), "text/uri-list"), r.formats.end()) << c.name;
      EXPECT_EQ(r.draggedText, absolute) << c.name;
    }
  }
}

TEST(LinkCardView, OverlayEndsWhenTheDragStarts) {
  ORVANE_WIDGET_TEST();
  LinkCardView card;
  CardRecorder r;
  r.attach(card);
  card.configure(Preview("https://example.com/"), 300);
  Allocate(card);
  card.pointerPressed(10, 10, kNoModifiers);
  // 20 px, well past the limit of 4.
  card.pointerMoved(30, 10);
  EXPECT_FALSE(card.pressed());
  EXPECT_EQ(r.drags, 1);
  // Further moves of the same press start nothing more.
  card.pointerMoved(60, 10);
  // The release that follows a drag must not count as a click on the link.
  card.pointerReleased();
  EXPECT_EQ(r.drags, 1);
  EXPECT_TRUE(r.opened.empty());
}

TEST(LinkCardView, PictureHeightsAndLayout) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* name;
    std::optional<PreviewSize> imageSize;
    Texture image;
    double width;
    double pictureHeight;
  };
  // The expected heights are 300 / 1.91 = 157.1, rounded to 157; 280 * 3 = 840, capped at 1.4 *
  // 280 = 392; and 300 * 3 / 4 = 225. With neither size nor picture the height is 0 and the title
  // moves up to 8.
  const Case cases[] = {
      {"the web proportion before its picture arrives", kWebPreviewSize, {}, 300, 157},
      {"a portrait picture's own size, capped", std::nullopt, Picture(10, 30), 280, 392},
      {"the given size wins over the picture's", PreviewSize{4, 3}, Picture(10, 30), 300, 225},
      {"neither picture nor size", std::nullopt, {}, 300, 0},
  };
  for (const auto& c : cases) {
    LinkCardView card;
    LinkPreview p = Preview("https://example.com/");
    p.imageSize = c.imageSize;
    p.image = c.image;
    card.configure(p, c.width);
    EXPECT_EQ(card.pictureHeight(), c.pictureHeight) << c.name;
    // Returns the measured height, against which the distance from the site to the bottom edge is
    // checked below.
    const int height = Allocate(card);
    EXPECT_EQ(card.get_width(), c.width) << c.name;
    // Title 8 below the picture; the site last, 9 above the bottom.
    EXPECT_DOUBLE_EQ(TopOf(*card.titleLabel(), card), c.pictureHeight + 8) << c.name;
    // Top plus height is the lower edge of the site label, so adding the bottom inset of 9 must
    // give the whole card.
    EXPECT_DOUBLE_EQ(TopOf(*card.siteLabel(), card) + card.siteLabel()->get_height() + 9, height) << c.name;
  }
}

TEST(LinkCardView, LabelTexts) {
  ORVANE_WIDGET_TEST();
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> site;
    std::string shownTitle;
    bool subtitleShown;
    std::string shownSubtitle;
    bool siteShown;
  };
  // The two optional lines follow different rules. A subtitle is hidden when nothing is left after
  // collapsing white space, while a site is hidden only when it is absent, so an empty one still
  // keeps its place.
  const Case cases[] = {
      {"runs of white space collapse", "  Big\n\n news \t today ", "one\r\ntwo", "example.com", "Big news today",
       true, "one two", true},
      {"a subtitle of only spaces is hidden", "T", " \n\t ", "example.com", "T", false, "", true},
      {"no subtitle", "T", std::nullopt, "example.com", "T", false, "", true},
      {"an empty site stays visible", "T", std::nullopt, "", "T", false, "", true},
      {"no site is hidden", "T", std::nullopt, std::nullopt, "T", false, "", false},
  };
  for (const auto& c : cases) {
    LinkCardView card;
    LinkPreview p = Preview("https://example.com/", c.title);
    p.subtitle = c.subtitle;
    p.site = c.site;
    card.configure(p, 300);
    // The label shows the collapsed text, while title() two lines down still returns the preview's
    // own string.
    EXPECT_EQ(card.titleLabel()->get_text().raw(), c.shownTitle) << c.name;
    EXPECT_EQ(card.title(), c.title) << c.name;  // kept as given
    EXPECT_EQ(card.subtitleLabel()->get_visible(), c.subtitleShown) << c.name;
    EXPECT_EQ(card.subtitleLabel()->get_text().raw(), c.shownSubtitle) << c.name;
    EXPECT_EQ(card.siteLabel()->get_visible(), c.siteShown) << c.name;
    EXPECT_EQ(card.siteLabel()->get_text().raw(), c.site.value_or("")) << c.name;
  }
}

TEST(LinkCardView, HandCursorOnlyWithALinkAndReconfiguring) {
  ORVANE_WIDGET_TEST();
  LinkCardView card;
  card.configure(Preview("https://example.com/"), 300);
  // An assertion that stops the test, because the next line dereferences the cursor.
  ASSERT_TRUE(card.get_cursor());
  EXPECT_STREQ(gdk_cursor_get_name(card.get_cursor()->gobj()), "pointer");
  // The same card shows another preview: no link, no hand, a narrower card.
  LinkPreview other = Preview(std::nullopt, "Other");
  other.imageSize = kWebPreviewSize;
  // Reuses the card on purpose: the cursor, title, picture height and width of the first preview
  // must all be replaced.
  card.configure(other, 250);
  EXPECT_FALSE(card.get_cursor());
  EXPECT_EQ(card.titleLabel()->get_text().raw(), "Other");
  EXPECT_EQ(card.pictureHeight(), 131);  // 250 / 1.91 = 130.9
  Allocate(card);
  EXPECT_EQ(card.get_width(), 250);
  // A long title wraps to at most three lines: the card grows, within limits.
  LinkCardView shortCard, longCard;
  shortCard.configure(Preview("https://example.com/", "word"), 200);
  std::string words;
  // 400 characters, far more than three lines hold in the 200 - 24 = 176 px left for text, so the
  // limit on lines comes into play.
  for (int i = 0; i < 80; ++i) words += "word ";
  longCard.configure(Preview("https://example.com/", words), 200);
  const int shortHeight = Allocate(shortCard), longHeight = Allocate(longCard);
  // The one-word title fills a single line, so its label height serves as the unit for the limits
  // below.
  const int line = shortCard.titleLabel()->get_height();
  // More than one extra line means that the title reached its third. With a line of 18 the long
  // card must be more than 18 and at most 2 * 18 + 2 = 38 taller, the last 2 being slack for
  // rounding.
  EXPECT_GT(longHeight, shortHeight + line);
  EXPECT_LE(longHeight, shortHeight + 2 * line + 2);
}

}  // namespace
}  // namespace app::cells
