/*
 * Draws a poll as a column of option bubbles, an add button and the question, and sends the user's
 * votes. Store changes enter through update, clicks through toggle, and both end in apply, which
 * matches the bubbles to the poll by option ID. A click is drawn before it is sent; while votes
 * are unanswered, incoming polls are kept in latest_ and not drawn, so each vote handed to onVote
 * needs one voteAnswered, which submitPollVote gives on success and on failure. The cell hosts a
 * card it doesn't own, so it must let go of it before either is destroyed.
 */
#include "app/cells/poll_bubbles_view.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/cells/caption_cell.h"
#include "app/store/chat_store.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "platform/mainloop/executor.h"
#include "platform/ui/eased_animation.h"

namespace app::cells {
namespace {

using model::Poll;

constexpr auto kPollGroup = std::chrono::milliseconds(350);
// The cell adds these 4 px above and below to the card's height when measuring and takes them off
// again when allocating, so the two places must stay in step.
constexpr int kCardTop = 4;
constexpr int kCardBottom = 4;
constexpr int kOwnCardTrailing = 14;
constexpr int kOtherCardLeading = 44;

}  // namespace

// ---- rules ----

std::string PollBubblesView::optionKey(const Poll::Option& option) {
  // Joins ID, text, own vote, count and voter IDs, for example "a|Pizza|true|2|u1,u2". Of a voter,
  // just the ID counts, in list order, so a change in a voter's other fields doesn't cause a
  // redraw.
  std::string voters;
  for (const auto& v : option.voters) voters += (voters.empty() ? "" : ",") + v.id;
  return option.id + "|" + option.text + "|" + (option.voted.value_or(false) ? "true" : "false") + "|" +
         std::to_string(option.voteCount) + "|" + voters;
}

// Two polls with equal keys are treated as drawn alike. Option order matters, so a reordering
// counts as a change; a missing question and an empty one do not differ.
std::vector<std::string> PollBubblesView::contentKey(const Poll& poll) {
  std::vector<std::string> key;
  key.reserve(poll.options.size() + 1);
  for (const auto& option : poll.options) key.push_back(optionKey(option));
  key.push_back(poll.question.value_or(""));
  return key;
}

// The width a row needs for its text and trimmings. A text 50.2 wide in an option without voters
// gives 51 + 20 + 14 + 34 = 119, or 97 once voted, as the last part shrinks from 34 to 12.
double PollBubblesView::naturalOptionWidth(double textWidth, const Poll::Option& option) {
  const double faces = option.voters.empty() ? 0 : pollFacepileWidth(option.voters.size(), 24) + 10;
  const double ring = option.voted.value_or(false) ? 12 : 34;
  return std::ceil(textWidth) + 20 + 14 + faces + ring;
}

// Widths grow linearly with the share of the leading count. With minWidth 120, maxWidth 280 and 1
// vote where the leader has 4, the target is 120 + 160 * 0.25 = 160. A wider natural width wins
// over the target, and maxWidth caps both.
std::vector<double> PollBubblesView::distributeOptionWidths(const std::vector<Poll::Option>& options,
                                                            const std::vector<double>& natural, int64_t maxVotes,
                                                            double maxWidth, double minWidth) {
  std::vector<double> widths;
  widths.reserve(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    // Without votes the share is 0, which avoids a division by zero and leaves the rows at
    // minWidth or their natural width.
    const double f = maxVotes > 0 ? static_cast<double>(options[i].voteCount) / static_cast<double>(maxVotes) : 0;
    const double target = minWidth + (maxWidth - minWidth) * f;
    widths.push_back(std::min(maxWidth, std::max(i < natural.size() ? natural[i] : 0, target)));
  }
  return widths;
}

std::vector<double> PollBubblesView::optionWidths(const std::vector<Poll::Option>& options, double maxWidth) {
  auto layout = create_pango_layout("");
  pango_layout_set_font_description(layout->gobj(), pollOptionFont());
  std::vector<double> natural;
  double widest = 0;
  int64_t maxVotes = 0;
  for (const auto& option : options) {
    // The length is in bytes, as Pango expects, not in characters.
    pango_layout_set_text(layout->gobj(), option.text.c_str(), static_cast<int>(option.text.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout->gobj(), nullptr, &logical);
    natural.push_back(naturalOptionWidth(logical.width / static_cast<double>(PANGO_SCALE), option));
    widest = std::max(widest, natural.back());
    maxVotes = std::max(maxVotes, option.voteCount);
  }
  // The widest natural width becomes the minimum for all rows, so with no votes they come out
  // equally wide. It is capped at maxWidth so that the range to spread over is never negative.
  return distributeOptionWidths(options, natural, maxVotes, maxWidth, std::min(maxWidth, widest));
}

// Works on its own copy and returns it, so the caller's poll stays as it was until apply. Other
// options keep their votes, which means several can be voted at once. An unknown ID gives nullopt.
std::optional<Poll> PollBubblesView::toggled(Poll base, const std::string& optionID,
                                             const std::optional<model::Participant>& me) {
  auto it = std::find_if(base.options.begin(), base.options.end(),
                         [&](const Poll::Option& o) { return o.id == optionID; });
  if (it == base.options.end()) return std::nullopt;
  if (it->voted.value_or(false)) {
    it->voted = false;
    // The count stops at 0 even if the poll marked the option voted with a count of 0.
    it->voteCount = std::max<int64_t>(it->voteCount - 1, 0);
    if (me) std::erase_if(it->voters, [&](const model::Participant& v) { return v.id == me->id; });
  } else {
    it->voted = true;
    it->voteCount += 1;
    if (me) it->voters.insert(it->voters.begin(), *me);
  }
  return base;
}

std::vector<std::string> PollBubblesView::votedOptionIDs(const Poll& poll) {
  std::vector<std::string> ids;
  for (const auto& option : poll.options) {
    if (option.voted.value_or(false)) ids.push_back(option.id);
  }
  return ids;
}

// ---- the card ----

PollBubblesView::PollBubblesView(Poll poll, bool outgoing, double maxWidth, StyleColor questionColor,
                                 images::AvatarImages& images)
    : Glib::ObjectBase("OrvanePollBubblesView"),
      self_(std::make_shared<PollBubblesView* const>(this)),
      images_(&images),
      stack_(Gtk::Orientation::VERTICAL, kSpacing),
      outgoing_(outgoing),
      maxWidth_(maxWidth),
      questionColor_(questionColor),
      current_(poll),
      latest_(std::move(poll)) {
  auto* title = Gtk::make_managed<Gtk::Label>("Add Choice");
  styleCellLabel(*title, 12, PANGO_WEIGHT_SEMIBOLD,
                 StyleColor{pollAccentColor(Appearance::light), pollAccentColor(Appearance::dark)});
  addChoice_.set_child(*title);
  addChoice_.add_css_class("flat");
  addChoice_.set_halign(outgoing ? Gtk::Align::END : Gtk::Align::START);
  // The margin adds to the stack's own spacing, so the gap below the button comes to
  // kLastOptionSpacing in total.
  addChoice_.set_margin_bottom(kLastOptionSpacing - kSpacing);
  addChoice_.signal_clicked().connect([this] {
    if (onAddChoice) onAddChoice();
  });
  stack_.append(addChoice_);
  stack_.set_halign(outgoing ? Gtk::Align::END : Gtk::Align::START);
  stack_.set_parent(*this);
  // The first draw is not animated: the widget has no window yet and the bubbles should appear at
  // full opacity.
  apply(current_, false);
}

PollBubblesView::~PollBubblesView() {
  self_.reset();  // clicks and deferred draws find the card gone from here on
  // The animation's step captures this and looks up bubbles, so it has to go before the widgets
  // do.
  group_.reset();
  // The chat view owns the card; the cell showing it only borrows it.
  if (get_parent()) unparent();
  // The button is a member, not a managed widget, so it is taken out of the stack before the stack
  // itself goes.
  stack_.remove(addChoice_);
  stack_.unparent();
}

PollOptionBubble* PollBubblesView::bubble(const std::string& optionID) const {
  auto it = bubbles_.find(optionID);
  return it == bubbles_.end() ? nullptr : it->second;
}

int PollBubblesView::spacingAfter(const Gtk::Widget& view) { return kSpacing + view.get_margin_bottom(); }

bool PollBubblesView::inWindow() const { return get_root() != nullptr; }

void PollBubblesView::update(Poll poll, bool animated) {
  latest_ = std::move(poll);
  if (votesSending_ > 0) return;  // the optimistic drawing stays until every vote is answered
  // Compares with what will be on screen next: the pending poll if a draw is scheduled, else the
  // drawn one. With equal content and nothing pending, current_ still takes the new poll, so
  // fields outside the key stay fresh for the next toggle.
  if (contentKey(latest_) == contentKey(pendingPoll_ ? *pendingPoll_ : current_)) {
    if (!pendingPoll_) current_ = latest_;
    return;
  }
  if (animated) {
    // Drawn on the next turn: a burst of store changes draws once, the last.
    const bool scheduled = pendingPoll_.has_value();
    pendingPoll_ = latest_;
    if (!scheduled) {
      platform::mainloop::MainExecutor::Default().Post([card = ref()] {
        if (auto self = card.lock()) (*self)->applyPending();
      });
    }
    return;
  }
  // A draw already posted finds pendingPoll_ empty and does nothing, so it can't paint an older
  // poll over this one.
  pendingPoll_.reset();
  apply(latest_, false);
}

void PollBubblesView::applyPending() {
  if (!pendingPoll_) return;
  Poll poll = std::move(*pendingPoll_);
  pendingPoll_.reset();
  apply(poll, inWindow());
}

void PollBubblesView::toggle(const std::string& optionID) {
  // Starts from the pending poll if there is one, so a click between an update and its draw builds
  // on the newer state. The pending draw is then dropped, since its content is already in next.
  std::optional<Poll> next = toggled(pendingPoll_ ? *pendingPoll_ : current_, optionID, me);
  if (!next) return;  // an option the drawn poll no longer has: nothing is sent
  pendingPoll_.reset();
  apply(*next, inWindow());
  if (auto* b = bubble(optionID)) b->pop();
  // Without a receiver nothing is sent, and nothing would ever be answered.
  if (!onVote) return;
  // Counted before sending, so an answer that arrives during the call still finds its vote. The
  // callback is copied first so that it survives onVote being replaced while it runs.
  ++votesSending_;
  auto send = onVote;
  // Sends the full set of voted options rather than the one clicked; taking back the last vote
  // sends an empty list.
  send(votedOptionIDs(*next));
}

void PollBubblesView::voteAnswered() {
  // After two quick votes the first answer lowers the count from 2 to 1 and draws nothing; the
  // second brings it to 0 and draws latest_. If a vote failed, this is what replaces the
  // optimistic drawing with the last poll received.
  if (votesSending_ <= 1) {
    votesSending_ = 0;
    update(latest_, true);
  } else {
    --votesSending_;
  }
}

// Registers the bubble by ID and lists it as new, but leaves it without a parent; apply puts it in
// place and uses the list for the fade.
PollOptionBubble* PollBubblesView::makeBubble(const std::string& optionID,
                                              std::vector<PollOptionBubble*>& newBubbles) {
  auto* b = Gtk::make_managed<PollOptionBubble>(pollOptionFont(), kOptionHeight, *images_);
  b->set_halign(outgoing_ ? Gtk::Align::END : Gtk::Align::START);
  b->onClick = [card = ref(), optionID] {
    if (auto self = card.lock()) (*self)->toggle(optionID);
  };
  bubbles_[optionID] = b;
  newBubbles.push_back(b);
  return b;
}

void PollBubblesView::apply(const Poll& poll, bool animated) {
  if (group_) {
    // A draw still fading in bubbles ends where it was going.
    group_.reset();
    for (auto& [id, b] : bubbles_) b->set_opacity(1);
  }
  current_ = poll;
  std::set<std::string> ids;
  for (const auto& option : poll.options) ids.insert(option.id);
  for (auto it = bubbles_.begin(); it != bubbles_.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    stack_.remove(*it->second);  // vanishes at once; the stack held the only reference
    it = bubbles_.erase(it);
  }

  const std::vector<double> widths = optionWidths(poll.options, std::min(maxWidth_, kWidthCap));
  std::vector<PollOptionBubble*> newBubbles;
  Gtk::Widget* previous = nullptr;
  for (size_t i = 0; i < poll.options.size(); ++i) {
    const auto& option = poll.options[i];
    PollOptionBubble* b = bubble(option.id);
    const bool isNew = b == nullptr;
    if (isNew) b = makeBubble(option.id, newBubbles);
    // Walks the stack in step with the options and moves a bubble only when another widget stands
    // at its position. Going from A, B to B, A moves B to the start, and A is then already right.
    // The button and the question are never moved, so they end up after the options.
    Gtk::Widget* atPosition = previous ? previous->get_next_sibling() : stack_.get_first_child();
    if (atPosition != b) {
      if (!b->get_parent()) {
        if (previous) {
          stack_.insert_child_after(*b, *previous);
        } else {
          stack_.prepend(*b);
        }
      } else if (previous) {
        stack_.reorder_child_after(*b, *previous);
      } else {
        stack_.reorder_child_at_start(*b);
      }
    }
    // New bubbles take their look at once because they fade in instead; existing ones animate to
    // the new width and votes.
    b->configure(option, widths[i], animated && !isNew);
    // Set on each draw, since the last option may have changed: the old last one must lose its
    // extra gap.
    b->set_margin_bottom(i + 1 == poll.options.size() ? kLastOptionSpacing - kSpacing : 0);
    previous = b;
  }
  setQuestion(poll.question.value_or(""));

  if (!animated) {
    for (auto& [id, b] : bubbles_) b->set_opacity(1);
    return;
  }
  std::vector<std::string> fading;
  for (auto* b : newBubbles) {
    b->set_opacity(0);
    for (const auto& [id, each] : bubbles_) {
      if (each == b) fading.push_back(id);
    }
  }
  // Holds IDs rather than pointers, so an ID without a bubble is skipped. Progress is clamped to
  // the range opacity takes, and the completion callback sets exactly 1.
  auto step = [this, fading](double p) {
    for (const auto& id : fading) {
      if (auto* b = bubble(id)) b->set_opacity(std::clamp(p, 0.0, 1.0));
    }
  };
  group_ = std::make_unique<platform::ui::EasedAnimation>(*this, kPollGroup, pollSpringTiming, step,
                                                          [step] { step(1); });
  group_->play();
}

// An unchanged question keeps its widget. A changed one is removed and built anew at the end of
// the stack, below the button; empty text leaves none.
void PollBubblesView::setQuestion(const std::string& text) {
  if (question_) {
    if (question_->first == text) return;
    stack_.remove(*question_->second);
  }
  question_.reset();
  if (text.empty()) return;
  auto* view = Gtk::make_managed<QuestionBubble>(text, questionColor_, outgoing_, maxWidth_);
  view->set_halign(outgoing_ ? Gtk::Align::END : Gtk::Align::START);
  stack_.append(*view);
  question_.emplace(text, view);
}

void PollBubblesView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  stack_.measure(orientation, for_size, minimum, natural, minimum_baseline, natural_baseline);
}

void PollBubblesView::size_allocate_vfunc(int width, int height, int baseline) {
  stack_.size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

// ---- the cell ----

PollCardCellView::PollCardCellView() : Glib::ObjectBase("OrvanePollCardCellView") {
  // A managed cell is finalized before its C++ side goes: the card (the chat
  // view's) leaves at dispose.
  disposing_ = signal_destroy().connect([this] {
    if (auto* card = bubbles()) card->unparent();
  });
}

PollCardCellView::~PollCardCellView() {
  // Disconnected first, so that a later destroy signal can't call into a cell that is half gone.
  disposing_.disconnect();
  // The card belongs to the chat view. (A managed cell let it go at dispose.)
  if (!Gtk::Widget::gobj()) return;
  if (auto* card = bubbles()) card->unparent();
}

PollBubblesView* PollCardCellView::bubbles() const {
  return dynamic_cast<PollBubblesView*>(const_cast<Gtk::Widget*>(get_first_child()));
}

// A card has one parent at a time, so it is taken from another cell before it moves here, and the
// card shown until now is let go. If it is already here, just the side may have changed, which
// needs a new layout.
void PollCardCellView::attach(PollBubblesView& card, bool outgoing) {
  outgoing_ = outgoing;
  if (card.get_parent() == this) {
    queue_resize();
    return;
  }
  if (auto* shown = bubbles()) shown->unparent();
  if (card.get_parent()) card.unparent();
  card.set_parent(*this);
  queue_resize();
}

Gtk::SizeRequestMode PollCardCellView::get_request_mode_vfunc() const {
  return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH;
}

void PollCardCellView::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                     int& minimum_baseline, int& natural_baseline) const {
  minimum_baseline = natural_baseline = -1;
  minimum = natural = 0;
  const auto* card = bubbles();
  if (!card) return;
  const int inset = outgoing_ ? kOwnCardTrailing : kOtherCardLeading;
  int mb = 0, nb = 0;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    card->measure(orientation, -1, minimum, natural, mb, nb);
    minimum += inset;
    natural += inset;
    return;
  }
  // The card is measured at the width left after the inset: of 300, an own card gets 286 and
  // another's 256. A negative for_size means no width is given and is passed on as -1.
  card->measure(orientation, for_size < 0 ? -1 : std::max(for_size - inset, 0), minimum, natural, mb, nb);
  minimum += kCardTop + kCardBottom;
  natural += kCardTop + kCardBottom;
}

void PollCardCellView::size_allocate_vfunc(int width, int height, int) {
  auto* card = bubbles();
  if (!card) return;
  int minimum = 0, natural = 0, mb = 0, nb = 0;
  card->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, mb, nb);
  const int inset = outgoing_ ? kOwnCardTrailing : kOtherCardLeading;
  // The card takes its natural width if it fits, and never less than its minimum. In a cell 400
  // wide, an own card of natural width 250 starts at 400 - 14 - 250 = 136; another's starts at 44.
  const int w = std::max(std::min(natural, width - inset), minimum);
  const int x = outgoing_ ? width - kOwnCardTrailing - w : kOtherCardLeading;
  card->size_allocate(Gtk::Allocation(x, kCardTop, w, std::max(height - kCardTop - kCardBottom, 0)), -1);
}

// ---- votes ----

void showPollErrorAlert(const std::string& title, const platform::Error& error, Gtk::Window* window) {
  if (!window) return;
  widgets::ShowFailureSheet(window, title, widgets::FailureDetail(error));
}

// Strings and the card reference are taken by value because they must live across the wait; the
// store is a reference and has to outlive the task. The card may be destroyed meanwhile, hence the
// lock at the end.
platform::mainloop::Task<> submitPollVote(store::ChatStore& store, std::string threadID, std::string pollID,
                                          std::vector<std::string> selected, PollCardRef card,
                                          std::function<Gtk::Window*()> chatWindow) {
  auto request = store.vote(std::move(threadID), std::move(pollID), std::move(selected), {});
  platform::Status result = co_await request;
  // The window is asked for after the answer, so the alert goes to the one current then; if there
  // is none, the failure is not shown.
  if (!result && chatWindow) showPollErrorAlert("Your vote couldn't be sent", result.error(), chatWindow());
  // Answered or failed, the card counts the vote down once.
  if (auto self = card.lock()) (*self)->voteAnswered();
}

}  // namespace app::cells
