// AvatarView: the round picture of a person or chat, a grey gradient disc
// with the initials of the name until the picture is there.
// ConversationAvatarView: one AvatarView for a person or a group with its own
// picture, or two or three member faces on a disc for a group without one.
// Neither has a size of its own; users set their size request. Both get their
// pictures from the AvatarImages they are given. Main thread.
#pragma once

#include <gdkmm/texture.h>
#include <gtkmm/widget.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "app/images/avatar_images.h"
#include "app/model/chat.h"
#include "app/widgets/avatar_rules.h"
#include "platform/mainloop/task.h"

namespace app::widgets {

class AvatarView : public Gtk::Widget {
 public:
  explicit AvatarView(images::AvatarImages& images);
  ~AvatarView() override;

  // Shows the initials of `name` at once and the picture of `url` once it is
  // available; the same URL again changes only the initials.
  void set(const std::string& name, const std::optional<std::string>& url);
  // A view that only stands in for measuring (a sizing cell's) shows pictures
  // already in memory but starts no load.
  void setLoadsPictures(bool loads) { loadsPictures_ = loads; }
  bool loadsPictures() const { return loadsPictures_; }

  const std::string& initialsText() const { return initials_; }
  bool showsPicture() const { return static_cast<bool>(image_); }
  const std::optional<std::string>& currentURL() const { return currentURL_; }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;

 private:
  void clearPicture();

  images::AvatarImages* images_;
  std::string initials_;
  std::optional<std::string> currentURL_;
  std::optional<std::string> currentName_;
  Glib::RefPtr<Gdk::Texture> image_;
  bool loadsPictures_ = true;
  platform::mainloop::TaskScope tasks_;  // picture loads; last, so they end first
};

class ConversationAvatarView : public Gtk::Widget {
 public:
  explicit ConversationAvatarView(images::AvatarImages& images);
  ~ConversationAvatarView() override;

  void configure(const model::Conversation& conversation, const std::optional<std::string>& excluding);

  int memberCount() const { return memberCount_; }
  AvatarView& single() { return single_; }
  AvatarView& member(size_t i) { return members_.at(i); }

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                     int& natBaseline) const override;

 private:
  void unparentFaces();

  AvatarView single_;
  std::array<AvatarView, 3> members_;
  int memberCount_ = 0;
  bool facesUnparented_ = false;
};

}  // namespace app::widgets
