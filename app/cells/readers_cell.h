// ReadersCellView: the small avatars (14 px) of the people who have read up
// to a point of the chat, against the trailing edge: at most 8, then "+N".
// Each avatar's tool tip names the reader and when they read; the row's own
// tool tip lists everyone ("Seen by"). Avatars of readers the chat view is
// flying to another row are transparent but keep their place. Main thread.
#pragma once

#include <sigc++/connection.h>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/images/avatar_images.h"
#include "app/model/chat.h"
#include "app/widgets/avatar_view.h"

namespace app::text {
class DateTexts;
}

namespace app::cells {

// "<name>" or "<name>, <read time>" when the reader has a read time above 0.
std::string readerText(const model::Participant& reader, text::DateTexts& dates);

class ReadersCellView : public Gtk::Widget {
 public:
  static constexpr size_t kMaxAvatars = 8;

  // `images`: the readers' pictures; `dates`: the texts of their read times.
  ReadersCellView(images::AvatarImages& images, text::DateTexts& dates);
  ~ReadersCellView() override;

  void configure(const std::vector<model::Participant>& readers, const std::set<std::string>& hiding);
  // False for a cell that only measures: its avatars load no pictures.
  bool loadsPictures = true;

  // One entry per avatar shown, in order (the chat view's receipt animation finds its views here).
  const std::vector<std::pair<model::Participant, widgets::AvatarView*>>& avatars() const { return avatars_; }
  // The "+N" label, or null when every reader has an avatar.
  Gtk::Label* overflowLabel() const { return overflow_; }
  Gtk::Box& stack() { return stack_; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  sigc::connection disposing_;  // the parts leave when GTK disposes of a managed cell
  images::AvatarImages* images_;
  text::DateTexts* dates_;
  Gtk::Box stack_;
  std::vector<std::pair<model::Participant, widgets::AvatarView*>> avatars_;
  Gtk::Label* overflow_ = nullptr;
};

}  // namespace app::cells
