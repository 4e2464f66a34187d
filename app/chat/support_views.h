// Small views the chat pane is built from: a layer that never takes a
// press (for row animations over the chat), the thin import progress line,
// the drop target at the chat's root, and the reaction picker with its round
// buttons. The progress line's rules are ProgressLineState, plain values.
// Main thread.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/fixed.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cells/palette.h"

typedef struct _GdkContentFormats GdkContentFormats;

namespace Gdk {
class Drop;
}

namespace platform::ui {
class EasedAnimation;
}

namespace app::chat {

// A fixed layer over the chat that is never a pick target (nor is anything in it).
class PassthroughView : public Gtk::Fixed {
 public:
  PassthroughView();
};

// What the progress line does on an update: set the fill at once, then
// animate it (0.35 s, easing out), set the opacity at once, or fade out (0.4 s).
struct ProgressLineChange {
  std::optional<double> jumpFill;
  std::optional<double> animateFill;
  std::optional<double> alphaNow;
  bool fadeOut = false;
  bool operator==(const ProgressLineChange&) const = default;
};

// The line's state: the fraction shown (stored as given, drawn clamped to
// 0…1, never going backwards within a chat), whether a progress is shown,
// and the chat it belongs to.
class ProgressLineState {
 public:
  ProgressLineChange update(std::optional<double> fraction, const std::optional<std::string>& chat);
  double fraction() const { return fraction_; }
  double drawnFraction() const;
  bool showing() const { return showing_; }
  const std::optional<std::string>& chat() const { return chat_; }

 private:
  double fraction_ = 0;
  bool showing_ = false;
  std::optional<std::string> chat_;
};

// A 1 px line filling from the left while the shown chat's history is
// imported; it fills up and fades out when the import ends. Never a pick target.
class ChatProgressLine : public Gtk::Widget {
 public:
  ChatProgressLine();
  ~ChatProgressLine() override;

  void update(std::optional<double> fraction, const std::optional<std::string>& chat);
  // The fill colour; none: the outgoing bubble colour of the current appearance.
  void setColor(std::optional<cells::Rgba> color);
  cells::Rgba color() const;

  const ProgressLineState& state() const { return state_; }
  // The fill as drawn now (0…1) and the line's opacity.
  double shownFill() const { return shownFill_; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  ProgressLineState state_;
  std::optional<cells::Rgba> color_;
  double shownFill_ = 0;
  std::unique_ptr<platform::ui::EasedAnimation> fill_;
  std::unique_ptr<platform::ui::EasedAnimation> fade_;
};

// The chat's root: takes file lists and PNG, JPEG, HEIC and TIFF pictures
// dropped on it (offered as a copy) and refuses everything else, text too.
// `onDrop` gets the drop and answers whether it takes it; it then reads the
// drop and finishes it (gdk_drop_finish). The live-resize closures are kept
// for the chat view's sake; the toolkit has no such notice, so they are never
// called (the chat view checks its width after each allocation instead).
class DropTargetView : public Gtk::Box {
 public:
  DropTargetView();

  std::function<bool(const Glib::RefPtr<Gdk::Drop>&)> onDrop;
  std::function<void()> onStartLiveResize;
  std::function<void()> onEndLiveResize;

  // The accepted formats: the file list and the four picture types.
  static bool Accepts(GdkContentFormats* offered);
  // What a drop does: onDrop's answer, or a refusal when it is unset.
  bool performDrop(const Glib::RefPtr<Gdk::Drop>& drop);
};

// Where the hidden web view renders while no window shows it: a slot that
// asks for no space, shows only while it hosts a view, and lays the view out
// transparent at 1200 × 3000 from its top-left corner. Neither it nor anything in it is a
// pick target or in the focus chain, so no click or key reaches the page.
class WebHostSlot : public Gtk::Widget {
 public:
  static constexpr int kWidth = 1200, kHeight = 3000;
  WebHostSlot();
  ~WebHostSlot() override;
  // Takes the view (out of its old parent); null empties the slot.
  void host(Gtk::Widget* view);
  Gtk::Widget* hosted() { return get_first_child(); }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
};

// A round flat button whose focus ring is a circle.
class CircularButton : public Gtk::Button {
 public:
  explicit CircularButton(const std::string& label);
};

// A row of round reaction buttons (34 px, 22 px emoji); the user's current
// reaction sits on the accent colour at 0.3. `onPick` gets the clicked
// button's text, the current one too.
class TapbackPicker : public Gtk::Box {
 public:
  TapbackPicker(std::vector<std::string> choices, std::optional<std::string> current);

  std::function<void(const std::string&)> onPick;
  const std::vector<std::string>& choices() const { return choices_; }
  const std::optional<std::string>& current() const { return current_; }
  // The buttons in order.
  std::vector<CircularButton*> buttons() const { return buttons_; }

 private:
  std::vector<std::string> choices_;
  std::optional<std::string> current_;
  std::vector<CircularButton*> buttons_;  // owned as children
};

}  // namespace app::chat
