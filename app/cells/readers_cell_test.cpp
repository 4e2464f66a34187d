// Widget tests of the readers row: avatars, overflow, hidden slots and tool tips.
#include "app/cells/readers_cell.h"

#include <gtest/gtest.h>

#include <gdkmm/memorytexture.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/images/testing/no_pictures.h"
#include "app/text/date_texts.h"
#include "testkit/widget_test.h"

namespace app::cells {
namespace {

// Pictures never arrive: the avatars keep their initials.
// 1 June 2025, 14:30 UTC: far from any day the tests run on.
constexpr int64_t kReadAt = 1'748'788'200'000;
// The character before PM is a narrow no-break space; an ordinary space would make the comparisons
// fail.
const std::string kReadText = "Jun 1, 2025, 2:30\u202fPM";

// Ids and names count from 0, and no reader has a picture URL, so a test that needs pictures sets
// the URLs itself.
std::vector<model::Participant> Readers(int n) {
  std::vector<model::Participant> out;
  for (int i = 0; i < n; ++i) {
    model::Participant p;
    p.id = "u" + std::to_string(i);
    p.name = "Reader " + std::to_string(i);
    p.readWatermark = kReadAt;
    out.push_back(p);
  }
  return out;
}

TEST(ReadersCell, ShowsEightAvatarsThenACount) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  // Locale and time zone are fixed, so the expected texts don't depend on the machine. The cell
  // keeps pointers to the pictures and dates, so both are declared before it and outlive it.
  text::DateTexts dates("en_US", "UTC");
  ReadersCellView cell(pictures, dates);
  struct Case {
    int readers;
    size_t avatars;
    const char* overflow;  // null: no label
  } cases[] = {{8, 8, nullptr}, {9, 8, "+1"}, {20, 8, "+12"}, {1, 1, nullptr}};
  // One cell goes through all the cases, growing from 8 to 20 readers and then shrinking to 1, so
  // leftovers of an earlier row would show up in the counts.
  for (const auto& c : cases) {
    cell.configure(Readers(c.readers), {});
    EXPECT_EQ(cell.avatars().size(), c.avatars) << c.readers;
    size_t children = 0;
    for (auto* w = cell.stack().get_first_child(); w; w = w->get_next_sibling()) ++children;
    EXPECT_EQ(children, c.avatars + (c.overflow ? 1 : 0)) << c.readers;  // the old row is gone
    if (c.overflow) {
      ASSERT_NE(cell.overflowLabel(), nullptr) << c.readers;
      EXPECT_EQ(cell.overflowLabel()->get_text(), c.overflow);
    } else {
      EXPECT_EQ(cell.overflowLabel(), nullptr) << c.readers;
    }
    // Every reader is in the row's tool tip, shown or not.
    std::string tip = cell.get_tooltip_text();
    // Each named reader adds one line after "Seen by", so the line breaks equal the readers: 20
    // for 20, though only 8 have avatars.
    EXPECT_EQ(static_cast<int>(std::count(tip.begin(), tip.end(), '\n')), c.readers) << c.readers;
  }
  cell.configure(Readers(3), {});
  EXPECT_EQ(cell.avatars()[1].first.id, "u1");
  EXPECT_EQ(cell.avatars()[1].second->initialsText(), "R");
  EXPECT_EQ(std::string(cell.avatars()[1].second->get_tooltip_text()), "Reader 1, " + kReadText);
}

// A cell that only measures shows pictures already in memory and loads none;
// a shown cell loads the missing ones.
TEST(ReadersCell, AMeasuringCellLoadsNoPictures) {
  ORVANE_WIDGET_TEST();
  // Stands in for the picture source and notes each URL asked for, keeping lookups in memory apart
  // from loads.
  struct Recording : images::AvatarImages {
    std::vector<std::string> cached, loaded;
    Glib::RefPtr<Gdk::Texture> kept;
    Glib::RefPtr<Gdk::Texture> cachedImage(const std::string& url) override {
      cached.push_back(url);
      // Only this one URL is found in memory; the empty result for the others is what calls for a
      // load.
      return url.ends_with("kept.png") ? kept : Glib::RefPtr<Gdk::Texture>();
    }
    platform::mainloop::Task<Glib::RefPtr<Gdk::Texture>> image(const std::string& url) override {
      loaded.push_back(url);
      co_return Glib::RefPtr<Gdk::Texture>();
    }
  };
  struct Case {
    bool loads;
    // Two of the three pictures are missing from memory, so a loading cell asks for two and a
    // measuring cell for none.
    size_t loadsAsked;
  } cases[] = {{true, 2}, {false, 0}};
  for (const auto& c : cases) {
    Recording pictures;
    const std::string rgba(4 * 4 * 4, '\x7f');
    auto pixels = Glib::Bytes::create(rgba.data(), rgba.size());
    // Four pixels of four bytes make a row of 16 bytes, the stride given last; four such rows are
    // the 64 bytes above.
    pictures.kept = Gdk::MemoryTexture::create(4, 4, Gdk::MemoryTexture::Format::R8G8B8A8, pixels, 16);
    text::DateTexts dates("en_US", "UTC");
    ReadersCellView cell(pictures, dates);
    // Has to come before configure(), which passes the flag on to the avatars it creates.
    cell.loadsPictures = c.loads;
    auto readers = Readers(3);
    readers[0].avatarURL = "https://cdn.example.test/u0.jpg";
    readers[1].avatarURL = "https://cdn.example.test/kept.png";
    readers[2].avatarURL = "https://cdn.example.test/u2.jpg";
    cell.configure(readers, {});
    // Memory is asked for all three pictures in both cases; the flag only holds back the loads.
    EXPECT_EQ(pictures.cached.size(), 3u) << c.loads;
    EXPECT_EQ(pictures.loaded.size(), c.loadsAsked) << c.loads;
    ASSERT_EQ(cell.avatars().size(), 3u);
    EXPECT_TRUE(cell.avatars()[1].second->showsPicture()) << c.loads << ": a picture in memory is shown";
  }
}

TEST(ReadersCell, ToolTipsAndHiddenReaders) {
  ORVANE_WIDGET_TEST();
  images::NoPictures pictures;
  text::DateTexts dates("en_US", "UTC");
  ReadersCellView cell(pictures, dates);
  auto readers = Readers(4);
  readers[1].readWatermark.reset();  // no read time
  readers[2].readWatermark = 0;      // a read time of 0 is none
  readers[3].name = "";              // no name: an avatar, but no line
  // Hides the reader whose read time is 0, so one avatar covers both rules.
  cell.configure(readers, {"u2"});
  ASSERT_EQ(cell.avatars().size(), 4u);
  EXPECT_EQ(std::string(cell.avatars()[0].second->get_tooltip_text()), "Reader 0, " + kReadText);
  EXPECT_EQ(std::string(cell.avatars()[1].second->get_tooltip_text()), "Reader 1");
  EXPECT_EQ(std::string(cell.avatars()[2].second->get_tooltip_text()), "Reader 2");
  // The nameless fourth reader has an avatar but no line, and a reader without a read time is
  // listed by name alone.
  EXPECT_EQ(std::string(cell.get_tooltip_text()), "Seen by\nReader 0, " + kReadText + "\nReader 1\nReader 2");
  // The hidden reader is transparent but keeps its 14 px slot.
  EXPECT_EQ(cell.avatars()[2].second->get_opacity(), 0);
  EXPECT_EQ(cell.avatars()[1].second->get_opacity(), 1);
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  cell.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  // Four avatars of 14, three gaps of 2 and the inset of 16 make 78. The hidden reader is counted
  // in, which shows that its slot stays.
  EXPECT_EQ(natural, 4 * 14 + 3 * 2 + 16);
  cell.measure(Gtk::Orientation::VERTICAL, -1, minimum, natural, mb, nb);
  EXPECT_EQ(natural, 18);
  // Bounds exist only after an allocation, so the cell is given a row of 500 by its natural height
  // of 18.
  cell.size_allocate(Gtk::Allocation(0, 0, 500, 18), -1);
  graphene_rect_t r{};
  // The bounds are taken in the cell's coordinates. If this fails, the rectangle means nothing, so
  // the test stops here.
  ASSERT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(cell.avatars()[3].second->gobj()), GTK_WIDGET(cell.gobj()), &r));
  // The last avatar ends at 484, which leaves the inset of 16 at the trailing edge.
  EXPECT_EQ(r.origin.x + r.size.width, 500 - 16);
  EXPECT_EQ(r.size.width, 14);
  EXPECT_EQ(r.origin.y, 2);
}

}  // namespace
}  // namespace app::cells
