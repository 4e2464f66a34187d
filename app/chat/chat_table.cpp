// The chat table's data source: the cell of each row kind, filled for
// showing or for measuring, and the row heights with their cache.
#include <gtk/gtk.h>

#include <cmath>

#include "app/cells/caption_cell.h"
#include "app/cells/loading_cell.h"
#include "app/cells/message_cell.h"
#include "app/cells/message_text_view.h"
#include "app/cells/poll_bubbles_view.h"
#include "app/cells/readers_cell.h"
#include "app/cells/restore_cell.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/chat_view_controller.h"
#include "app/chat/window_state.h"
#include "app/store/chat_store.h"

namespace app::chat {
namespace {

using cells::CaptionCellView;
using cells::LoadingCellView;
using cells::MessageCellView;
using cells::PollCardCellView;
using cells::ReadersCellView;
using cells::RestoreCellView;
using cells::StyleColor;

// The name is the key for both pooled and sizing cells. Kinds that share a name share cells:
// separators, captions and "Not Delivered" rows reuse one another's. Typing rows use the message
// cell class under their own name, so the two aren't mixed in the pool.
const char* IdentifierOf(Row::Kind kind) {
  switch (kind) {
    case Row::Kind::separator:
    case Row::Kind::caption:
    case Row::Kind::notDelivered:
      return "Caption";
    case Row::Kind::pollCard:
      return "PollCard";
    case Row::Kind::message:
      return "Message";
    case Row::Kind::typing:
      return "TypingMessage";
    case Row::Kind::readers:
      return "Readers";
    case Row::Kind::restore:
      return "Restore";
    case Row::Kind::loading:
      return "Loading";
  }
  return "";
}

// A height to place a row by until it is measured.
double EstimateOf(Row::Kind kind) {
  // Used by estimatedHeightOfRow() when no real height is known. A wrong value here doesn't last,
  // since height() measures the row itself.
  switch (kind) {
    case Row::Kind::separator:
    case Row::Kind::caption:
    case Row::Kind::notDelivered:
      return 24;
    case Row::Kind::pollCard:
      return 160;
    case Row::Kind::message:
    case Row::Kind::typing:
      return 44;
    case Row::Kind::readers:
      return 24;
    case Row::Kind::restore:
      return 64;
    case Row::Kind::loading:
      return 40;
  }
  return 44;
}

StyleColor SecondaryLabel() {
  return {cells::namedColor(cells::NamedColor::secondaryLabel, cells::Appearance::light),
          cells::namedColor(cells::NamedColor::secondaryLabel, cells::Appearance::dark)};
}

StyleColor SystemRed() {
  return {cells::namedColor(cells::NamedColor::red, cells::Appearance::light),
          cells::namedColor(cells::NamedColor::red, cells::Appearance::dark)};
}

// The table's pooled cell of class T, or a new one under the identifier.
template <class T, class... Args>
T* DisplayCell(ChatTableView& table, const char* identifier, Args&&... args) {
  if (auto* pooled = table.dequeueView<T>(identifier)) return pooled;
  auto* made = Gtk::make_managed<T>(std::forward<Args>(args)...);
  // The tag must equal the name asked for above, or the cell couldn't be found again for reuse.
  platform::ui::RowTable::setIdentifier(*made, identifier);
  return made;
}

// The off-screen cell of class T for the identifier, made on first need.
template <class T, class... Args>
T* SizingCell(std::map<std::string, std::unique_ptr<Gtk::Widget>>& cells, const char* identifier, Args&&... args) {
  auto& slot = cells[identifier];
  // An empty slot and a widget of another class both give null here, so in either case a new cell
  // is made and the slot takes ownership, destroying what it held.
  if (auto* kept = dynamic_cast<T*>(slot.get())) return kept;
  auto made = std::make_unique<T>(std::forward<Args>(args)...);
  T* out = made.get();
  slot = std::move(made);
  return out;
}

}  // namespace

// One routine fills both kinds of cell, so the measured height matches what is shown. A sizing
// cell belongs to sizingCells and is refilled by the next measurement under its name, so don't
// keep the pointer. Cells are reused, so state that one kind of row sets must be set or cleared by
// the others that share its cells.
Gtk::Widget* ChatViewController::cell(const Row& row, bool sizing) {
  const char* id = IdentifierOf(row.kind());
  const double width = bubbleWidth();
  // The class is passed as a type_identity value because a generic lambda can't be called with
  // plain explicit template arguments.
  auto make = [&]<class T, class... Args>(std::type_identity<T>, Args&&... args) -> T* {
    return sizing ? SizingCell<T>(sizingCells, id, std::forward<Args>(args)...)
                  : DisplayCell<T>(*tableView_, id, std::forward<Args>(args)...);
  };

  if (const auto* s = row.as<Row::Separator>()) {
    auto* c = make(std::type_identity<CaptionCellView>{});
    c->configure(s->text, SecondaryLabel(), width, CaptionCellView::Placement::center);
    // Clears the handler that a "Not Delivered" row may have left on this shared cell; otherwise a
    // click on a separator would open that row's alert.
    c->setOnClick({});
    return c;
  }
  if (const auto* s = row.as<Row::Caption>()) {
    auto* c = make(std::type_identity<CaptionCellView>{});
    c->configure(s->text, SecondaryLabel(), width,
                 s->placement == CaptionPlacement::trailing ? CaptionCellView::Placement::trailing
                                                            : CaptionCellView::Placement::center);
    c->setOnClick({});
    return c;
  }
  if (const auto* s = row.as<Row::NotDelivered>()) {
    auto* c = make(std::type_identity<CaptionCellView>{});
    c->configure("Not Delivered", SystemRed(), width, CaptionCellView::Placement::trailing);
    // The message is captured by value, because the row may be replaced before the click.
    c->setOnClick(lifetime_.guard([this, message = s->message] { showNotDeliveredAlert(message); }));
    return c;
  }
  if (const auto* m = row.as<Row::Message>()) {
    // A pooled cell that showed the message already (the rows moved at a
    // reload) is filled again without laying its text out anew.
    MessageCellView* c = nullptr;
    if (sizing) {
      c = make(std::type_identity<MessageCellView>{}, *options_.images, *options_.imageCache, *options_.dateTexts,
               *options_.linkPreviews, *options_.mapSnapshots);
      c->loadsPictures = false;  // measuring only: a picture never changes the height
    } else {
      c = tableView_->dequeueView<MessageCellView>(id, [&](const MessageCellView& v) {
        return v.message() && v.message()->id == m->message.id;
      });
      // No pooled cell holds this message, so take another from the pool or make one.
      if (!c) {
        c = DisplayCell<MessageCellView>(*tableView_, id, *options_.images, *options_.imageCache, *options_.dateTexts,
                                         *options_.linkPreviews, *options_.mapSnapshots);
      }
    }
    c->delegate = this;
    c->callManager = options_.callManager;
    c->configure(m->message, m->layout, store_);
    // The sizing cell is never drawn as selected, even when the message is.
    bool selected = !sizing && selectedMessageIDs.contains(m->message.id);
    // Acts on a change only, so refilling a selected cell keeps its original selectedAt and
    // doesn't dim it again.
    if (c->isMessageSelected != selected) {
      c->isMessageSelected = selected;
      c->selectedAt = monotonicSeconds();
      c->setDimmed(selected);
    }
    // Text can be selected only in the sole selected message; with two messages selected, neither
    // allows it.
    c->textView().setAllowsTextSelection(selected && selectedMessageIDs.size() == 1, monotonicSeconds());
    return c;
  }
  if (row.kind() == Row::Kind::typing) {
    auto* c = make(std::type_identity<MessageCellView>{}, *options_.images, *options_.imageCache, *options_.dateTexts,
                   *options_.linkPreviews, *options_.mapSnapshots);
    c->loadsPictures = !sizing;
    std::optional<model::Conversation> conversation = threadID_ ? store_.conversation(*threadID_) : std::nullopt;
    // Without an open or stored conversation the row is laid out as in a one-to-one chat, with no
    // avatar space.
    const bool group = conversation && conversation->isGroup;
    cells::Layout layout;
    layout.reserveAvatarSpace = group;
    layout.isFirstInGroup = true;
    layout.isLastInGroup = true;
    layout.maxWidth = width;
    c->configureTyping(layout, typers());
    return c;
  }
  if (const auto* r = row.as<Row::Readers>()) {
    auto* c = make(std::type_identity<ReadersCellView>{}, *options_.images, *options_.dateTexts);
    c->loadsPictures = !sizing;
    std::set<std::string> hiding;
    // Readers listed in flyingReaders are hidden in the shown cell; when measuring, none are, so
    // the height doesn't depend on them.
    if (!sizing) {
      for (const auto& [reader, flight] : flyingReaders) hiding.insert(reader);
    }
    c->configure(r->readers, hiding);
    return c;
  }
  if (row.kind() == Row::Kind::restore) {
    auto* c = make(std::type_identity<RestoreCellView>{});
    c->setLabelMaxWidth(width);
    return c;
  }
  if (row.kind() == Row::Kind::loading) return make(std::type_identity<LoadingCellView>{});
  if (const auto* p = row.as<Row::PollCard>()) {
    auto* c = make(std::type_identity<PollCardCellView>{});
    fillPollCard(*c, *p, sizing);
    return c;
  }
  return nullptr;
}

// Empty unless the open chat is a stored group with typing entries. IDs that match no participant
// are skipped, and the others get their nicknames applied.
std::vector<model::Participant> ChatViewController::typers() const {
  std::vector<model::Participant> out;
  if (!threadID_) return out;
  auto stored = store_.conversationsByID.find(*threadID_);
  auto typing = store_.typing.find(*threadID_);
  if (stored == store_.conversationsByID.end() || !stored->second.isGroup || typing == store_.typing.end()) return out;
  // The set is in plain string order already.
  for (const auto& userID : typing->second) {
    for (const auto& p : stored->second.participants) {
      if (p.id == userID) {
        out.push_back(store_.applyingNickname(p));
        break;
      }
    }
  }
  return out;
}

// Prefers the user's entry in the message's chat; if the chat is missing or doesn't list them, one
// is built from the account. There is no value without an account.
std::optional<model::Participant> ChatViewController::me(const model::ChatMessage& message) const {
  if (!store_.account) return std::nullopt;
  if (auto c = store_.conversation(message.threadID)) {
    for (const auto& p : c->participants) {
      if (p.id == store_.account->id) return p;
    }
  }
  model::Participant p;
  p.id = store_.account->id;
  p.name = store_.account->name;
  p.avatarURL = store_.account->avatarURL;
  return p;
}

// Cards have two owners. Shown ones stay in pollViews under the message ID, so a card outlives the
// cell it is attached to; measuring uses the single sizingPoll_ and leaves the shown card
// untouched.
void ChatViewController::fillPollCard(Gtk::Widget& cell, const Row::PollCard& card, bool sizing) {
  const model::ChatMessage& message = card.message;
  const bool outgoing = message.isFromMe;
  // The question's colour: the chat's first theme colour (or the blue) for
  // the user's own poll, the incoming bubble colour otherwise.
  StyleColor question = StyleColor::incomingBubble();
  if (outgoing) {
    auto c = store_.conversation(message.threadID);
    auto colors = cells::colorsFromHex(c ? c->bubbleColors : std::nullopt);
    question = colors.empty() ? StyleColor{cells::outgoingBubbleColor(cells::Appearance::light),
                                           cells::outgoingBubbleColor(cells::Appearance::dark)}
                              : StyleColor::fixed(colors.front());
  }
  const double width = bubbleWidth();
  cells::PollBubblesView* view = nullptr;
  if (sizing) {
    // A new card for every measurement; the last one stays with the sizing cell.
    if (sizingPoll_ && sizingPoll_->get_parent()) sizingPoll_->unparent();
    sizingPoll_ = std::make_unique<cells::PollBubblesView>(card.poll, outgoing, width, question, *options_.images);
    view = sizingPoll_.get();
  } else {
    auto& kept = pollViews[message.id];
    // Side, width and question colour are given at construction, so a change in one, such as a
    // resized window, needs a new card. If just the poll differs, the kept card is updated in
    // place. A message not met before has an empty slot and also gets a new card.
    if (kept && kept->outgoing() == outgoing && kept->maxWidth() == width && kept->questionColor() == question) {
      if (kept->latest() != card.poll) kept->update(card.poll, true);
    } else {
      // Detach the old card from its cell first, because the assignment below destroys it.
      if (kept && kept->get_parent()) kept->unparent();
      kept = std::make_unique<cells::PollBubblesView>(card.poll, outgoing, width, question, *options_.images);
    }
    view = kept.get();
  }
  // Set on each fill, also for a kept card, so that it and both handlers follow the current
  // account, poll and message.
  view->me = me(message);
  view->onVote = lifetime_.guard([this, ref = view->ref(), poll = card.poll, message](std::vector<std::string> selected) {
    // The reference doesn't keep the card alive: if the card is gone, the vote is dropped.
    if (!ref.lock()) return;
    tasks_.Spawn([](ChatViewController* self, cells::PollCardRef ref, model::Poll poll, model::ChatMessage message,
                    std::vector<std::string> selected) -> platform::mainloop::Task<> {
      auto vote = self->store_.vote(message.threadID, poll.id, std::move(selected), {});
      auto status = co_await vote;
      if (!status) {
        auto* window = self->window();
        cells::showPollErrorAlert("Your vote couldn't be sent", status.error(),
                                  window ? Glib::wrap(window) : nullptr);
      }
      // Locked again because the card may have been replaced during the wait. It is told of the
      // answer after a failure as well as a success.
      if (auto locked = ref.lock()) (*locked)->voteAnswered();
    }(this, ref, poll, message, std::move(selected)));
  });
  view->onAddChoice = lifetime_.guard([this, poll = card.poll] { composer_->openAddChoices(poll); });
  // The cast is unchecked, so the caller must pass a PollCardCellView, as cell() does.
  static_cast<PollCardCellView&>(cell).attach(*view, outgoing);
}

// Rounds up so that nothing is cut off, and gives at least one pixel: 43.2 becomes 44, and 0
// becomes 1.
double ChatViewController::RoundedHeight(double fitting) { return std::max(1.0, std::ceil(fitting)); }

// Fills the sizing cell on a cache miss. The row is the whole key: a row with new content is
// measured again, but a change that affects heights without changing the row needs the cache
// cleared.
double ChatViewController::height(const Row& row) {
  if (auto it = rowHeights.find(row); it != rowHeights.end()) return it->second;
  Gtk::Widget* c = cell(row, true);
  double h = 1;
  if (c) {
    // The table's width can still be 0 before its first layout, so the larger of the two widths is
    // used, and at least 1 when measuring.
    int width = std::max(tableView_->get_width(), static_cast<int>(contentWidth()));
    int minimum = 0, natural = 0, mb = 0, nb = 0;
    c->measure(Gtk::Orientation::VERTICAL, std::max(width, 1), minimum, natural, mb, nb);
    h = RoundedHeight(natural);
  }
  // A row without a cell is cached as well, with height 1.
  rowHeights.emplace(row, h);
  return h;
}

double ChatViewController::heightOfRow(size_t row) { return height(rows_[row]); }

platform::ui::RowEstimate ChatViewController::estimatedHeightOfRow(size_t row) {
  const Row& r = rows_[row];
  // Carried heights come first, then the cache, then the fixed estimate. A negative entry means
  // that none was carried. The flag tells a real height from a guess: an unmeasured message row
  // with -1 here and no cache entry gives 44 and false.
  if (row < carriedHeights_.size() && carriedHeights_[row] >= 0) return {carriedHeights_[row], true};
  // An empty cache (a chat just opened) is not asked: the look-up hashes the whole row.
  if (!rowHeights.empty()) {
    if (auto it = rowHeights.find(r); it != rowHeights.end()) return {it->second, true};
  }
  return {EstimateOf(r.kind()), false};
}

Gtk::Widget* ChatViewController::viewForRow(platform::ui::RowTable&, size_t row) {
  // A typing cell turning into its message keeps its row while it morphs.
  if (auto* morphing = transitioningCell(rows_[row])) return morphing;
  return cell(rows_[row], false);
}

}  // namespace app::chat
