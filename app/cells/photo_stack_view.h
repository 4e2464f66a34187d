// PhotoStackView: two or more pictures or videos of one message as one deck
// of rounded cards under a count label ("3 Photos"). PhotoDeckView draws the
// cards (the front card is the current attachment, the next ones fan out to
// the right behind it, the passed ones to the left at the back) and takes
// the input: a horizontal touchpad swipe moves the front card with the
// fingers and flips on release past 50 px, a horizontal wheel step flips one
// card, vertical scrolls go on to the chat; a click opens the front card, a
// click with Ctrl or Shift selects, a plain press that moves more than 4 px
// drags the front attachment out. Only the cards within six of the current
// one exist, with their pictures. Main thread.
#pragma once

#include <gdkmm/texture.h>
#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cells/attachment_rules.h"
#include "app/cells/attachment_view.h"
#include "app/cells/palette.h"
#include "app/model/attachment.h"
#include "app/model/message.h"
#include "platform/mainloop/lifetime.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Button;
}
namespace platform::ui {
class EasedAnimation;
}

namespace app::cells {

// One scroll event as the deck sees it: a touchpad's precise deltas with its
// phase (began on the first event after a stop, ended on the stop), or a
// wheel step (not precise; dx < 0 left, dx > 0 right, dy likewise).
struct DeckScrollStep {
  enum class Phase { began, changed, ended, cancelled };
  Phase phase = Phase::changed;
  double dx = 0;
  double dy = 0;
  bool precise = true;
};

class PhotoDeckView : public Gtk::Widget {
 public:
  enum class Gesture { none, mine, theirs };

  // `loadsPictures` false: a deck that only measures shows pictures in memory and loads none.
  PhotoDeckView(std::vector<model::Attachment> attachments, model::ChatMessage message, double width,
                store::ChatStore& store, images::ImageCache& cache, bool loadsPictures = true);
  ~PhotoDeckView() override;

  std::function<void(const model::Attachment&)> onOpen;
  std::function<void(Gdk::ModifierType)> onSelect;
  DragStarter startDrag;

  const std::vector<model::Attachment>& attachments() const { return attachments_; }
  TileSize cardSize() const { return card_; }
  int current() const { return current_; }
  double offset() const { return offset_; }
  bool animating() const { return animating_; }
  Gesture gesture() const { return gesture_; }
  bool pressed() const { return pressed_; }
  // Indices of the cards that exist, ascending.
  std::vector<int> liveCards() const;
  // Where a live card is drawn now (none for a card that does not exist).
  std::optional<CardPlacement> shownPlacement(int index) const;
  // The colours cards are drawn with now (they follow the desktop's style).
  Rgba cardBackground() const;
  Rgba cardBorder() const;

  // Makes the first attachment with that ID current, without animation.
  void show(const std::string& attachmentID);
  // The picture shown for an attachment (its card's, else the memory tier's); never loads.
  Glib::RefPtr<Gdk::Texture> image(const std::string& attachmentID) const;
  void flip(bool forward);

  // Input (the controllers call these; tests too). True when the deck took the scroll.
  bool handleScroll(const DeckScrollStep& step);
  void pointerPressed(double x, double y, Gdk::ModifierType state);
  void pointerMoved(double x, double y);
  void pointerReleased();

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  struct Card {
    CardPlacement shown;
    CardPlacement from;
    CardPlacement to;
    Glib::RefPtr<Gdk::Texture> picture;
  };

  void syncCards();
  void loadImage(int index);
  void setImage(const Glib::RefPtr<Gdk::Texture>& image, int index);
  // Every live card to its place; animated from where it is drawn over `duration`.
  void layoutCards(bool animated, std::chrono::milliseconds duration, std::function<void()> done = {});
  void placeNow(int index);
  void animate(std::vector<int> indices, std::chrono::milliseconds duration, std::function<void()> done);
  void finishFlip(bool forward, int target);
  void setPressed(bool pressed);
  void dragOut();
  Glib::RefPtr<Gdk::Paintable> dragImage() const;
  // `local`: a file read first, on the image cache's load threads, and shown without going into the cache.
  platform::mainloop::Task<> loadTask(int index, std::string attachmentID, std::string url, bool keyed,
                                      std::optional<std::filesystem::path> local = std::nullopt);
  images::ImageCache& cache() const;
  bool validCurrent() const { return current_ >= 0 && current_ < static_cast<int>(attachments_.size()); }

  std::vector<model::Attachment> attachments_;
  model::ChatMessage message_;
  store::ChatStore* store_;
  images::ImageCache* cache_;
  bool loadsPictures_ = true;
  TileSize card_;
  std::map<int, Card> cards_;
  std::map<std::string, Glib::RefPtr<Gdk::Texture>> images_;
  int current_ = 0;
  bool pressed_ = false;
  Gesture gesture_ = Gesture::none;
  bool inScroll_ = false;  // between a touchpad scroll's first event and its stop
  double offset_ = 0;
  bool animating_ = false;
  TilePress press_;
  gulong styleHandler_ = 0;
  std::unique_ptr<platform::ui::EasedAnimation> animation_;
  std::function<void()> animationDone_;  // what follows the running animation
  platform::mainloop::Lifetime lifetime_;  // its callbacks do nothing once it went
  platform::mainloop::TaskScope tasks_;  // last
};

class PhotoStackView : public Gtk::Box {
 public:
  PhotoStackView(std::vector<model::Attachment> attachments, model::ChatMessage message, bool isFromMe, double width,
                 store::ChatStore& store, images::ImageCache& cache, bool loadsPictures = true);
  ~PhotoStackView() override;

  std::function<void(const model::Attachment&)> onOpen;
  std::function<void(Gdk::ModifierType)> onSelect;

  PhotoDeckView& deck() { return *deck_; }
  Gtk::Button& label() { return *label_; }
  std::string title() const;

 private:
  std::vector<model::Attachment> attachments_;
  Gtk::Button* label_ = nullptr;
  Gtk::Label* text_ = nullptr;
  PhotoDeckView* deck_ = nullptr;
};

}  // namespace app::cells
