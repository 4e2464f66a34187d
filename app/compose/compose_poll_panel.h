// ComposePollPanel: the panel inside the composer where the user writes the
// choices of a new poll (the composer's text is the question) or adds
// choices to an existing one (its options listed above, read-only). A
// column of one-line fields that grows as the user types into the last one
// (at most 10), sheds empty fields when editing ends, numbers their
// placeholders, cuts each choice to 140 characters and grows up to 300 px,
// then scrolls. Tab, Shift-Tab, Return and Escape move between the fields
// and out of them. Main thread.
#pragma once

#include <gdkmm/enums.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mainloop/env.h"
#include "platform/ui/dispose.h"
#include "app/model/attachment.h"

namespace app::compose {

// The first `count` user-perceived characters (grapheme clusters) of `text`.
std::string firstCharacters(std::string_view text, size_t count);
// `text` without white space and line breaks at either end.
std::string trimmedChoice(std::string_view text);
// Whether new choices can be sent: at least `minimum` non-empty ones, none
// repeating another new one or an existing option, ignoring case and
// surrounding white space. Existing options are not compared among
// themselves: the service may already hold "Yes" and "yes".
bool validPollChoices(const std::vector<std::string>& existing, const std::vector<std::string>& choices,
                      size_t minimum);

class ComposePollPanel : public Gtk::Widget {
 public:
  static constexpr size_t kMaxFields = 10;
  static constexpr size_t kMaxChoiceLength = 140;
  static constexpr int kMaxScrollHeight = 300;

  // Create a new poll, or add choices to `poll`.
  class Mode {
   public:
    static Mode create() { return Mode(); }
    static Mode addChoices(model::Poll poll) {
      Mode m;
      m.poll_ = std::move(poll);
      return m;
    }
    bool isCreate() const { return !poll_; }
    const model::Poll* poll() const { return poll_ ? &*poll_ : nullptr; }
    bool operator==(const Mode&) const = default;

   private:
    std::optional<model::Poll> poll_;
  };

  // The keyboard commands a field passes to the panel.
  enum class Command { insertTab, insertBacktab, insertNewline, cancelOperation, other };

  // The command of a key pressed in a field (Tab, Shift-Tab, Return, Escape).
  static Command commandFor(unsigned keyval, Gdk::ModifierType state);

  // `env`: the idle turn after a field lost the focus.
  explicit ComposePollPanel(platform::mainloop::Env& env);
  ~ComposePollPanel() override;

  std::function<void()> onChange;
  std::function<void()> onClose;
  std::function<void()> onFinishChoices;

  // Rebuilds the column for the mode; the focus stays where it is.
  void setMode(Mode mode);
  const Mode& mode() const { return mode_; }
  // The choices, trimmed, empty ones left out, top to bottom.
  std::vector<std::string> fieldTexts() const;
  bool hasValidChoices() const;
  void focusLastFilledChoice();

  // ---- what the fields report (their signals call these; so do tests) ----
  void textChanged(Gtk::Entry& field);
  void editingEnded();
  // Answers whether the command was handled.
  bool doCommand(Gtk::Entry& field, Command command);

  const std::vector<Gtk::Entry*>& fields() const { return fields_; }
  const std::vector<std::string>& existing() const { return existing_; }
  std::vector<Gtk::Label*> existingLabels() const;
  int scrollHeight() const { return scrollHeight_; }
  Gtk::Button& closeButton() { return close_; }
  Gtk::ScrolledWindow& scroll() { return scroll_; }

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  platform::ui::ChildrenLeaveOnDispose childrenLeave_{*this};
  Gtk::Entry* addChoiceField();
  void refitHeight();
  void focusField(size_t index);
  bool isEditing(const Gtk::Entry& field) const;
  size_t minimumFields() const { return mode_.isCreate() ? 2 : 1; }
  std::optional<size_t> indexOf(const Gtk::Entry& field) const;

  Mode mode_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box stack_;
  Gtk::Button close_;
  std::vector<Gtk::Entry*> fields_;  // managed children of the stack
  std::vector<std::string> existing_;
  int scrollHeight_ = 40;
  bool scrollToEnd_ = false;
  bool cutting_ = false;  // while a field's text is being cut to length
  platform::mainloop::Env& env_;
  platform::mainloop::Env::Id editingEndedIdle_ = 0;
};

}  // namespace app::compose
