// The poll card: a column of option bubbles, an "Add Choice" button and the
// question (PollBubblesView), the table cell it is placed in
// (PollCardCellView), and the one path a vote takes (submitPollVote).
//
// A click toggles the user's vote on one option at once (optimistically) and
// hands the whole new selection to onVote; the card counts the votes in
// flight and only draws store polls again once every vote is answered, so the
// store's older states never flicker over the optimistic drawing. Store polls
// are compared by their content key: what the card shows of them. Main thread.
#pragma once

#include <sigc++/connection.h>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cells/bubble_view.h"
#include "app/cells/poll_option_bubble.h"
#include "app/images/avatar_images.h"
#include "app/model/attachment.h"
#include "platform/base/error.h"
#include "platform/mainloop/task.h"

namespace Gtk {
class Window;
}

namespace app::store {
class ChatStore;
}

namespace app::cells {

class PollBubblesView;

// A handle on a card that does not keep it: lock() gives the card while it exists.
using PollCardRef = std::weak_ptr<PollBubblesView* const>;

class PollBubblesView : public Gtk::Widget {
 public:
  static constexpr double kWidthCap = 340;
  static constexpr int kOptionHeight = 40;
  static constexpr int kSpacing = 4;
  static constexpr int kLastOptionSpacing = 6;

  // `images`: where the facepiles get pictures.
  PollBubblesView(model::Poll poll, bool outgoing, double maxWidth, StyleColor questionColor,
                  images::AvatarImages& images);
  ~PollBubblesView() override;

  // Called after each optimistic toggle with the IDs of all options the user now votes for.
  std::function<void(std::vector<std::string>)> onVote;
  std::function<void()> onAddChoice;
  std::optional<model::Participant> me;

  // A poll from the store.
  void update(model::Poll poll, bool animated);
  // The optimistic vote on one option (a click on its bubble).
  void toggle(const std::string& optionID);
  // Every vote request ends here once, answered or failed: the card draws the
  // store's newest poll when no other vote is in flight.
  void voteAnswered();

  PollCardRef ref() const { return self_; }

  // ---- the rules, as plain values ----
  // One entry per option ("id|text|voted|count|voterIDs"), then the question.
  static std::vector<std::string> contentKey(const model::Poll& poll);
  static std::string optionKey(const model::Poll::Option& option);
  // Natural width of an option whose text is `textWidth` wide.
  static double naturalOptionWidth(double textWidth, const model::Poll::Option& option);
  static std::vector<double> distributeOptionWidths(const std::vector<model::Poll::Option>& options,
                                                    const std::vector<double>& natural, int64_t maxVotes,
                                                    double maxWidth, double minWidth);
  // The widths of the options, measuring their texts in the option font.
  std::vector<double> optionWidths(const std::vector<model::Poll::Option>& options, double maxWidth);
  // The poll after a toggle of `optionID` by `me`, or none when it has no such option.
  static std::optional<model::Poll> toggled(model::Poll base, const std::string& optionID,
                                            const std::optional<model::Participant>& me);
  static std::vector<std::string> votedOptionIDs(const model::Poll& poll);

  // ---- state (for the cell and tests) ----
  const model::Poll& current() const { return current_; }
  const model::Poll& latest() const { return latest_; }
  const std::optional<model::Poll>& pendingPoll() const { return pendingPoll_; }
  int votesSending() const { return votesSending_; }
  bool outgoing() const { return outgoing_; }
  double maxWidth() const { return maxWidth_; }
  const StyleColor& questionColor() const { return questionColor_; }
  PollOptionBubble* bubble(const std::string& optionID) const;
  size_t bubbleCount() const { return bubbles_.size(); }
  QuestionBubble* questionView() const { return question_ ? question_->second : nullptr; }
  Gtk::Button& addChoiceButton() { return addChoice_; }
  Gtk::Box& stack() { return stack_; }
  // The gap under a view of the column: the spacing plus its extra bottom margin.
  static int spacingAfter(const Gtk::Widget& view);

 protected:
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  void apply(const model::Poll& poll, bool animated);
  void applyPending();
  PollOptionBubble* makeBubble(const std::string& optionID, std::vector<PollOptionBubble*>& newBubbles);
  void setQuestion(const std::string& text);
  bool inWindow() const;

  std::shared_ptr<PollBubblesView* const> self_;
  images::AvatarImages* images_;
  Gtk::Box stack_;
  Gtk::Button addChoice_;
  std::map<std::string, PollOptionBubble*> bubbles_;  // children of the stack
  std::optional<std::pair<std::string, QuestionBubble*>> question_;
  bool outgoing_;
  double maxWidth_;
  StyleColor questionColor_;
  model::Poll current_;
  model::Poll latest_;
  int votesSending_ = 0;
  std::optional<model::Poll> pendingPoll_;
  std::unique_ptr<platform::ui::EasedAnimation> group_;
};

// The table cell of a poll card row. The chat view keeps one card per poll
// message and moves it into whichever cell shows the row.
class PollCardCellView : public Gtk::Widget {
 public:
  PollCardCellView();
  ~PollCardCellView() override;

  // Places `card` in this cell: 4 px from the top and bottom, 14 px from the
  // trailing edge for the user's own poll, else 44 px from the leading edge.
  void attach(PollBubblesView& card, bool outgoing);
  // The card placed in this cell now, if any.
  PollBubblesView* bubbles() const;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural, int& minimum_baseline,
                     int& natural_baseline) const override;
  void size_allocate_vfunc(int width, int height, int baseline) override;

 private:
  sigc::connection disposing_;  // the card leaves when GTK disposes of a managed cell
  bool outgoing_ = false;
};

// Shows "<title>" with the error's text as an alert on `window`; nothing without a window.
void showPollErrorAlert(const std::string& title, const platform::Error& error, Gtk::Window* window);

// Sends the user's whole selection of one poll ("polls.vote", nothing added)
// and tells the card once the answer is in. A failure shows "Your vote
// couldn't be sent" on the chat's window while `chatWindow` gives one (the
// chat view answers null once it is gone). The card may be gone by then.
platform::mainloop::Task<> submitPollVote(store::ChatStore& store, std::string threadID, std::string pollID,
                                          std::vector<std::string> selected, PollCardRef card,
                                          std::function<Gtk::Window*()> chatWindow);

}  // namespace app::cells
