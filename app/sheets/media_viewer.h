// MediaViewer: the application's one viewer of a chat's pictures and files,
// in a dark window of its own. The chat hands it the clicked entry, its
// position among the chat's media, their number, a loader for the other
// positions and a source provider for the thumbnails on screen. Left and
// Right step through the entries (loading them as needed), Escape and Space
// close, Ctrl with "=", "+", "-" and "0" zoom. Pictures show in a
// LiveTextImageView, movies in a Gtk::Video, every other file in a card whose
// Open button hands the file to the desktop.
//
// GTK 4 cannot draw a window flying from a thumbnail in another window, so
// the viewer fades in and out (0.28 s) both ways; the source provider still
// decides whether the neighbours are loaded at opening.
//
// Every opening has a generation: a close of an earlier opening, and a load
// begun by one, never touch a newer opening. Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <gtkmm/video.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/chat/media_viewer_port.h"
#include "app/sheets/live_text_image_view.h"
#include "app/sheets/viewer_rules.h"
#include "app/sheets/viewer_window.h"
#include "platform/mainloop/task.h"

namespace app::sheets {

class MediaViewer : public chat::MediaViewerPort {
 public:
  using Item = chat::MediaViewerItem;
  static constexpr std::chrono::milliseconds kFadeDuration{280};

  // The application's viewer, made on first use.
  static MediaViewer& shared();

  MediaViewer();
  ~MediaViewer() override;

  void show(const Item& item, int index, int count, GtkWindow* window, chat::MediaViewerLoader loader,
            chat::MediaViewerSourceProvider sourceProvider) override;
  void setItem(const std::filesystem::path& url, int index) override;

  // Steps through the entries; steps during a load add up from the position being loaded.
  void step(int delta);
  // Shows a loaded entry, loads its neighbours and resizes the window to it.
  void go(int target);
  // Fades the window out, then hides it and drops its views.
  void close();

  // Where the Open button of the file card sends files: the application's
  // previewer, which it sets before any chat opens (the button does nothing before).
  chat::FilePreviewer* filePreviewer = nullptr;
  // The analyzer of the pictures of later openings; null: none is analysed.
  std::shared_ptr<ImageAnalyzer> analyzer;
  // Opens the http(s) links of codes in pictures; empty: the desktop's browser.
  std::function<void(const std::string& url)> openURI;

  // ---- state, for tests ----
  const std::vector<std::optional<Item>>& items() const { return items_; }
  int index() const { return index_; }
  std::optional<int> pendingIndex() const { return pendingIndex_; }
  bool isClosing() const { return isClosing_; }
  uint64_t generation() const { return generation_; }
  ViewerWindow* window() const;
  LiveTextImageView* imageView() const;
  Gtk::Video* movieView() const;
  Gtk::Widget* fileCard() const;
  // The view on show: the picture, the movie or the file card; null while closed.
  Gtk::Widget* visibleView() const;

 private:
  struct Views;
  bool handleKey(ViewerKey key);
  bool handleZoom(Zoom zoom);
  void updateDisplay();
  void finishClose(uint64_t generation);
  void fadeWindow(double to, std::function<void()> done);
  void loadNeighbour(int position);
  platform::mainloop::Task<> loadForStep(int target, int delta, uint64_t generation);
  platform::mainloop::Task<> loadIntoSlot(int position, uint64_t generation);
  platform::mainloop::Task<> finishCloseLater(uint64_t generation);
  bool inside(int position) const { return position >= 0 && position < static_cast<int>(items_.size()); }

  std::vector<std::optional<Item>> items_;
  int index_ = 0;
  std::optional<int> pendingIndex_;
  chat::MediaViewerLoader loader_;
  chat::MediaViewerSourceProvider sourceProvider_;
  std::unique_ptr<Views> views_;
  bool isClosing_ = false;
  uint64_t generation_ = 0;
  platform::mainloop::TaskScope tasks_;
};

}  // namespace app::sheets
