// Who reacted to a message: a popover of thought-bubble badges, each the
// emoji over the person's avatar, six to a row. The list is static: it shows
// the entries it was given and does not follow later changes. The geometry is
// a plain value (ReactionsLayout) so that it is tested without a display.
// Main thread only.
#pragma once

#include <gtkmm/popover.h>
#include <gtkmm/widget.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::images {
class AvatarImages;
}
namespace app::text {
class DateTexts;
}

namespace app::sheets {

struct ReactionEntry {
  std::string emoji;
  std::string name;  // "You" for the account's own reaction, "Unknown" for a sender nobody can name
  std::optional<std::string> avatarURL;
  std::optional<int64_t> date;  // Unix milliseconds
  bool operator==(const ReactionEntry&) const = default;
};

// Where the badges go: rows of six overlapping by 4, 14 between rows, each
// row centred, margins 14 left and right, 8 above and 16 below.
struct ReactionsLayout {
  static constexpr int kPerRow = 6;
  static constexpr int kBadgeWidth = 76, kBadgeHeight = 132, kOverlap = 4, kRowSpacing = 14;
  static constexpr int kSide = 14, kTop = 8, kBottom = 16;

  struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  int width = 0, height = 0;
  std::vector<Point> origins;  // one per entry, in the entries' order

  static ReactionsLayout of(size_t count);
};

// The badge's tool tip: the name, or "name, <medium date, short time>" with
// today and yesterday named in words.
std::string reactionToolTip(const ReactionEntry& entry, text::DateTexts& dates);

// One badge, 76 × 132: the emoji at 34 pt centred 38 from the top inside the
// bubble (three ovals under a soft shadow, white, or white at 0.16 in the
// dark style) and the 40 px avatar at the bottom.
class ReactionPersonView : public Gtk::Widget {
 public:
  ReactionPersonView(const ReactionEntry& entry, text::DateTexts& dates, images::AvatarImages& images);
  ~ReactionPersonView() override;

  Gtk::Widget& emojiLabel();
  Gtk::Widget& avatar();
  // The bubble's fill as RGBA for the current style.
  static std::array<float, 4> bubbleFill(bool dark);

 protected:
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class ReactionsViewController {
 public:
  using Entry = ReactionEntry;

  // `dates`: the texts of the reaction times; `images`: the people's pictures.
  ReactionsViewController(std::vector<Entry> entries, text::DateTexts& dates, images::AvatarImages& images);
  ~ReactionsViewController();
  ReactionsViewController(const ReactionsViewController&) = delete;
  ReactionsViewController& operator=(const ReactionsViewController&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The content, built on first use and owned by the controller; its size
  // request is the layout's whole size.
  Gtk::Widget& view();
  const ReactionsLayout& layout() const { return layout_; }
  // The badges in the entries' order (after view()).
  std::vector<ReactionPersonView*> badges() const;

  // Shows the entries in a transient popover pointing at `anchor` (nothing for
  // no entries). The popover owns its controller and unparents itself once
  // closed; the returned pointer is valid until then.
  static Gtk::Popover* show(std::vector<Entry> entries, Gtk::Widget& anchor, text::DateTexts& dates,
                            images::AvatarImages& images);

 private:
  std::vector<Entry> entries_;
  text::DateTexts* dates_;
  images::AvatarImages* images_;
  ReactionsLayout layout_;
  std::unique_ptr<Gtk::Widget> view_;
};

}  // namespace app::sheets
