// Pictures and moving previews inside messages. DisplayImageView shows a
// picture scaled to its content fit and never takes drops; an animated GIF
// plays through a paintable stepped on the frame clock (GTK 4 pictures do
// not animate pixbuf animations). LoopingVideoView plays a local video file
// muted, looping, cropped to fill, and only while it is mapped; a stream
// that fails tells its owner, which shows the still picture instead.
#pragma once

#include <gdkmm/paintable.h>
#include <gdkmm/texture.h>
#include <gtkmm/mediafile.h>
#include <gtkmm/picture.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

typedef struct _GdkPixbufAnimation GdkPixbufAnimation;

namespace app::cells {

// The frames of a GIF, as read by readAnimation.
using PixbufAnimation = std::shared_ptr<GdkPixbufAnimation>;
// A GIF file read and decoded; null when the file is no picture. Any thread.
PixbufAnimation readAnimation(const std::filesystem::path& gif);

class DisplayImageView : public Gtk::Picture {
 public:
  DisplayImageView();
  void setImage(const Glib::RefPtr<Gdk::Texture>& texture);
  // A GIF: animated when it has more than one frame, else its still.
  void setAnimation(const PixbufAnimation& animation);
  // Whether a frame-clock animation is playing (for tests).
  bool animates() const;

 private:
  void stopAnimation();
  Glib::RefPtr<Gdk::Paintable> animation_;
  guint tick_ = 0;
};

class LoopingVideoView : public Gtk::Picture {
 public:
  LoopingVideoView();
  ~LoopingVideoView() override;

  // Replaces the stream with the video file at `url` (a file: URL or a
  // path); it starts when the view is mapped.
  void play(const std::string& url);
  // Called once per stream that reports an error (no media backend, no video).
  std::function<void(const std::string& message)> onError;

  const Glib::RefPtr<Gtk::MediaFile>& stream() const { return stream_; }
  bool isPlaying() const;

 private:
  void watch();
  Glib::RefPtr<Gtk::MediaFile> stream_;
  sigc::connection errorWatch_;
};

}  // namespace app::cells
