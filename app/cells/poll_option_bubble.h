// The pieces of a poll card: PollOptionBubble (one clickable capsule per
// option with its text, the faces of its voters and a ring while the user has
// not voted for it), PollRing, PollFacepile (up to three overlapping faces)
// and QuestionBubble (the question drawn like a message bubble), with the
// poll colours, font and timing curve the card shares. Main thread.
#pragma once

#include <sigc++/connection.h>

#include <glibmm/extraclassinit.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>
#include <pango/pango.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cells/bubble_geometry.h"
#include "app/cells/bubble_view.h"
#include "app/images/avatar_images.h"
#include "app/model/attachment.h"
#include "platform/mainloop/task.h"
#include "platform/ui/easing.h"

namespace platform::ui {
class EasedAnimation;
}

namespace app::cells {

// Voted options' fill, unvoted options' text, the ring, the "Add Choice" title.
Rgba pollAccentColor(Appearance appearance);
// Unvoted options' fill: the accent at 0.18 (light) or 0.32 (dark).
Rgba pollOptionFillColor(Appearance appearance);
// The card's ease that overshoots.
inline constexpr platform::ui::CubicBezier pollSpringTiming{0.34, 1.4, 0.64, 1.0};
// The interface font at 15 px, bold: option texts and their measuring.
const PangoFontDescription* pollOptionFont();

// The width of a facepile of `voters` faces of side `size`: 0 without
// voters, else size + (min(voters, 3) − 1) × size × 0.65.
double pollFacepileWidth(size_t voters, double size);
// "1 vote", else "<count> votes".
std::string pollVoteText(int64_t count);
// The vote text, then ": " and the non-empty names of all voters joined by ", " when there are any.
std::string pollOptionToolTip(const model::Poll::Option& option);

class PollRing : public Gtk::Widget {
 public:
  PollRing();

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
};

class PollFacepile : public Gtk::Widget {
 public:
  // `images`: where the voters' pictures come from.
  PollFacepile(std::vector<model::Participant> voters, double size, images::AvatarImages& images);
  ~PollFacepile() override;

  double width() const { return width_; }
  const std::vector<model::Participant>& voters() const { return voters_; }
  // The circle cut out of the faces (in the facepile's coordinates), or none.
  void setCutout(std::optional<Rect> circle);
  const std::optional<Rect>& cutout() const { return cutout_; }
  // Whether the picture of the face at `i` has arrived.
  bool showsPicture(size_t i) const;

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  std::vector<model::Participant> voters_;  // the first three at most
  double size_;
  double width_;
  std::optional<Rect> cutout_;
  std::map<std::string, Glib::RefPtr<Gdk::Texture>> pictures_;  // by URL
  platform::mainloop::TaskScope tasks_;                         // picture loads; last
};

// Its class gives it the accessible role of a check box.
class PollOptionBubbleClass : public Glib::ExtraClassInit {
 protected:
  PollOptionBubbleClass();
};

class PollOptionBubble : public PollOptionBubbleClass, public Gtk::Widget {
 public:
  // `images`: where its facepile gets pictures.
  PollOptionBubble(const PangoFontDescription* font, int height, images::AvatarImages& images);
  ~PollOptionBubble() override;

  std::function<void()> onClick;

  void configure(const model::Poll::Option& option, double width, bool animated);
  // The press animation: a spring from 0.94.
  void pop();
  void applyBackground(bool animated);

  const std::optional<model::Poll::Option>& option() const { return option_; }
  bool voted() const { return voted_; }
  double targetWidth() const { return targetWidth_; }
  double shownWidth() const { return shownWidth_; }
  // What is drawn now.
  Rgba fillColor() const { return fill_; }
  Rgba textColor() const { return text_; }
  Gtk::Label& label() { return label_; }
  PollRing& ring() { return ring_; }
  PollFacepile* faces() const { return faces_; }
  // The facepile's trailing offset from the bubble's trailing edge: −12 voted, −28 not.
  double facesTrailing() const { return voted_ ? -12 : -28; }

  // Release of a press, in the bubble's coordinates (its gesture calls it; so do tests).
  void pointerReleased(double x, double y);

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void applyColors(bool animated);
  void applyTextColor(Rgba color);
  void updateFacesMask();

  images::AvatarImages* images_;
  const PangoFontDescription* font_;
  int height_;
  std::optional<model::Poll::Option> option_;
  bool voted_ = false;
  double targetWidth_ = 0;
  double shownWidth_ = 0;
  Rgba fill_;
  Rgba text_;
  bool hasFill_ = false;
  Gtk::Label label_;
  PollRing ring_;
  PollFacepile* faces_ = nullptr;  // a child
  std::unique_ptr<platform::ui::EasedAnimation> widthAnimation_;
  std::unique_ptr<platform::ui::EasedAnimation> colorAnimation_;
  std::unique_ptr<platform::ui::EasedAnimation> facesFade_;
  gulong styleHandler_ = 0;
  sigc::connection disposing_;  // the parts leave when GTK disposes of a managed bubble
  void releaseParts();
};

class QuestionBubble : public Gtk::Widget {
 public:
  QuestionBubble(const std::string& text, StyleColor color, bool outgoing, double maxWidth);
  ~QuestionBubble() override;

  Gtk::Label& label() { return label_; }
  BubbleView& bubble() { return bubble_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  sigc::connection disposing_;  // the parts leave when GTK disposes of a managed bubble
  void releaseParts();
  int labelWidth(int width) const;
  void applyStyle();

  BubbleView bubble_;
  Gtk::Label label_;
  bool outgoing_;
  double maxWidth_;
  gulong styleHandler_ = 0;
};

}  // namespace app::cells
