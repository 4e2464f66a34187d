// CallCardView: a call of a chat as a 220 × 100 card: a circle with the
// call's direction glyph, the title and second line beside it, and a
// "Call Back" button that starts a call of the same kind in the same chat
// through the CallManager port. Built once per call message. Main thread.
#pragma once

#include <gtkmm/widget.h>

#include <string>

#include "platform/ui/dispose.h"
#include "app/cells/call_card_rules.h"
#include "app/model/attachment.h"
#include "app/model/message.h"

namespace Gtk {
class Button;
class Image;
class Label;
}  // namespace Gtk

namespace app::cells {

class BubbleView;

// Starts calls: the calls window of the web bridge, once built.
class CallManager {
 public:
  virtual ~CallManager() = default;
  virtual void startCall(const std::string& threadID, bool isVideo) = 0;
};

inline constexpr int kCallCardWidth = 220;
inline constexpr int kCallCardHeight = 100;

class CallCardView : public Gtk::Widget {
 public:
  // `calls`: where "Call Back" starts the call (null: it starts nothing). `dates`:
  // the texts of the call's time.
  CallCardView(model::Attachment::Call call, model::ChatMessage message, CallManager* calls, text::DateTexts& dates);
  ~CallCardView() override;

  const CallTexts& texts() const { return texts_; }
  const CallGlyph& glyph() const { return glyph_; }
  bool missedIncoming() const { return missedIncoming_; }
  Gtk::Label* titleLabel() const { return title_; }
  Gtk::Label* secondLabel() const { return second_; }
  Gtk::Image* glyphImage() const { return glyphImage_; }
  Gtk::Button* callBackButton() const { return button_; }
  // The button's action.
  void callBack();

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  platform::ui::ChildrenLeaveOnDispose childrenLeave_{*this};
  model::Attachment::Call call_;
  model::ChatMessage message_;
  CallManager* calls_;
  CallTexts texts_;
  CallGlyph glyph_;
  bool missedIncoming_ = false;
  BubbleView* bubble_ = nullptr;
  Gtk::Widget* circle_ = nullptr;
  Gtk::Image* glyphImage_ = nullptr;
  Gtk::Widget* textStack_ = nullptr;
  Gtk::Label* title_ = nullptr;
  Gtk::Label* second_ = nullptr;
  Gtk::Button* button_ = nullptr;
};

}  // namespace app::cells
