// The composer's side of the chat pane: typing notices, sending (plain,
// reply, edit), the reply and edit banners, Edit Message, polls, the Attach
// Files panel and the reply swipe's target.
#include <gtk/gtk.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>

#include "app/cells/message_cell.h"
#include "app/cells/poll_bubbles_view.h"
#include "app/chat/chat_table_view.h"
#include "app/chat/support_views.h"
#include "app/chat/chat_view_controller.h"
#include "app/store/chat_store.h"
#include "app/widgets/confirm.h"
#include "app/widgets/failure_alert.h"
#include "platform/ui/file_lists.h"

namespace app::chat {
namespace {

using platform::mainloop::Task;

// A pane outside a window gives null here. The edit failure then shows no sheet, while the poll
// alerts are called with a null parent.
Gtk::Window* ComposeAlertWindow(GtkWindow* window) { return window ? Glib::wrap(window) : nullptr; }

}  // namespace

// ---- typing ----

void ChatViewController::composeTextDidChange(std::string_view messageText) {
  if (!threadID_) return;
  // typingStep decides from two facts, whether a start has been sent and whether the text is now
  // empty. Emptied text after a start stops at once; otherwise a start goes out if none is
  // standing, and the stop timer is set again.
  const TypingStep step = typingStep(isTypingSent, messageText.empty());
  if (step.stopNow) {
    stopTyping();
    return;
  }
  if (step.sendStart) {
    // Set along with the notice, so the following changes of the same burst send no second start.
    isTypingSent = true;
    store_.setTyping(*threadID_, true);
  }
  // Each change replaces the timer, so the stop is counted from the last change and not from the
  // first.
  if (typingStopTimer_) env_.cancel(typingStopTimer_);
  typingStopTimer_ = env_.after(kTypingStopDelay, [this] {
    // The timer has already fired, so its id is cleared before stopTyping, which would otherwise
    // cancel a timer that is over.
    typingStopTimer_ = 0;
    stopTyping();
  });
}

// Can be called at any time: the timer, an emptied composer and a send all end up here, and
// without a standing start no notice goes out. The stop goes to the chat in threadID_, so it has
// to run while that is still the chat that got the start.
void ChatViewController::stopTyping() {
  if (typingStopTimer_) env_.cancel(typingStopTimer_);
  typingStopTimer_ = 0;
  if (!isTypingSent || !threadID_) return;
  isTypingSent = false;
  store_.setTyping(*threadID_, false);
}

// ---- sending ----

void ChatViewController::composerSent(const compose::ComposeSession::Outgoing& out) {
  using Kind = compose::ComposeSession::Outgoing::Kind;
  // Done before the kinds are told apart, so even an edit that was dropped and sends nothing
  // clears the chat's unread mark.
  store_.markedUnread.erase(out.threadID);
  if (out.kind == Kind::droppedEdit) return;
  if (out.kind == Kind::edit) {
    // The lambda captures nothing and takes what it needs as parameters. A coroutine keeps copies
    // of its parameters in its frame, whereas captures would live in the lambda object, which is
    // gone after this statement.
    tasks_.Spawn([](ChatViewController* self, model::ChatMessage edited, std::string text) -> Task<> {
      auto request = self->store_.edit(edited, text);
      platform::Status result = co_await request;
      if (result) co_return;
      // The new text comes back in edit mode for the same message, unless
      // the user has moved on to another chat or another edit meanwhile.
      auto& session = self->composeSession();
      // The session has already left edit mode when the failure arrives. An edit target present
      // now is therefore a newer edit, and its text must not be overwritten.
      if (session.shownChat() == edited.threadID && !session.editTarget()) session.startEditing(edited, text);
      if (auto* w = ComposeAlertWindow(self->window())) {
        widgets::ShowFailureSheet(w, kEditFailedHeading,
                                  std::string(kEditFailedBody) + "\n\n" + widgets::FailureDetail(result.error()));
      }
    }(this, *out.edited, out.text));
    return;
  }
  // The send belongs to the store's tasks, not the pane's, and uses nothing of the pane. Chat,
  // files and reply target come from `out`, so what the pane shows later does not change where the
  // message goes.
  store_.tasks().Spawn(store_.send(out.text, out.mentions, out.files, out.threadID, out.replyTo));
  stopTyping();
}

// ---- reply and edit ----

void ChatViewController::startReply(const model::ChatMessage& message) {
  // The name is looked up in the message's own chat and is what the reply banner starts with, as
  // in "Name of ann: text of o1".
  composeSession().startReply(message, store_.senderName(message.senderID, message.threadID));
}

void ChatViewController::startEditing(const model::ChatMessage& message) { composeSession().startEditing(message); }

// Marks the message being edited as the single selected one and as the anchor. The last argument
// is false, so the selection does not count as active and clicks elsewhere are not watched. When
// the edit ends the selection is emptied.
void ChatViewController::editTargetChanged(const std::optional<model::ChatMessage>& target) {
  if (target) {
    setSelection({target->id}, target->id, false);
  } else {
    setSelection({}, std::nullopt, false);
  }
}

void ChatViewController::editLastMessage() {
  if (!threadID_) return;
  // A single selected message is taken if it can be edited; otherwise the user's last editable one
  // is. With m1 selected that is m1; with o1, or with m1 and o1 together, it is m2.
  auto message = messageToEdit(store_.messages(*threadID_), *threadID_, selectedMessageIDs);
  if (!message) {
    bell();
    return;
  }
  startEditing(*message);
}

void ChatViewController::bell() {
  // A bell given in the options replaces GTK's own, which lets a test count the rings.
  if (options_.errorBell) {
    options_.errorBell();
  } else {
    gtk_widget_error_bell(GTK_WIDGET(root_->gobj()));
  }
}

// ---- polls ----

void ChatViewController::createPoll(const std::string& question, const std::vector<std::string>& options) {
  if (!threadID_) return;
  // The chat's id is copied when the request starts. If the user changes chats meanwhile, the poll
  // is still created where it was written.
  tasks_.Spawn([](ChatViewController* self, std::string thread, std::string question,
                  std::vector<std::string> options) -> Task<> {
    auto request = self->store_.createPoll(thread, question, options);
    platform::Status result = co_await request;
    if (result) co_return;
    // No poll is passed, so the panel opens again for a new poll, with the question back in the
    // composer's text.
    self->refillPoll(thread, question, options, std::nullopt);
    cells::showPollErrorAlert(kPollCreateFailed, result.error(), ComposeAlertWindow(self->window()));
  }(this, *threadID_, question, options));
}

void ChatViewController::addPollChoices(const std::vector<std::string>& choices, const model::Poll& poll,
                                        const std::string& comment) {
  if (!threadID_) return;
  tasks_.Spawn([](ChatViewController* self, std::string thread, model::Poll poll, std::vector<std::string> choices,
                  std::string comment) -> Task<> {
    // Builds the whole vote, not just the additions: with "o1" already voted and Tea new,
    // `selected` holds o1 and `added` holds Tea, so adding choices keeps the user's vote.
    PollChoicesVote vote = pollChoicesVote(poll, choices);
    auto request = self->store_.vote(thread, poll.id, vote.selected, vote.added);
    platform::Status result = co_await request;
    if (result) {
      // The comment goes out only once the choices are in.
      if (!comment.empty()) self->store_.tasks().Spawn(self->store_.send(comment, {}, {}, thread, std::nullopt));
      co_return;
    }
    // On failure the comment takes the place of the question in the composer. Passing the poll
    // makes the panel open for adding choices to it.
    self->refillPoll(thread, comment, choices, poll);
    cells::showPollErrorAlert(kPollChoicesFailed, result.error(), ComposeAlertWindow(self->window()));
  }(this, *threadID_, poll, choices, comment));
}

// What a failed poll had is put back into the panel, as long as the composer
// shows the same chat and holds nothing newer.
void ChatViewController::refillPoll(const std::string& threadID, const std::string& text,
                                    const std::vector<std::string>& choices, const std::optional<model::Poll>& poll) {
  // During an edit the composer's text belongs to the edit, so nothing is put back then either.
  // The callers show their alert in both cases.
  if (threadID_ != threadID || composeSession().editTarget()) return;
  composer_->reopenPoll(text, choices, poll);
}

// ---- attach files ----

void ChatViewController::attachFiles() {
  GtkWindow* w = window();
  if (!threadID_ || !w) return;
  // Held in a member because a native chooser is not kept alive by being shown; dropping the last
  // reference would take it down before the user answers.
  attachPanel_ = Gtk::FileChooserNative::create("Attach Files", *Glib::wrap(w), Gtk::FileChooser::Action::OPEN,
                                                "Attach", "Cancel");
  attachPanel_->set_select_multiple(true);
  attachPanel_->set_modal(true);
  // The panel belongs to the pane: once the pane goes, no answer arrives.
  attachPanel_->signal_response().connect([this, panel = attachPanel_.get()](int response) {
    // The files are read only for an accepted panel; other answers pass a null list. `list` holds
    // the model until the call below has returned, as only a raw pointer to it is handed on.
    auto list = response == GTK_RESPONSE_ACCEPT ? panel->get_files() : Glib::RefPtr<Gio::ListModel>();
    attachPanelAnswered(response, list ? list->gobj() : nullptr);
  });
  attachPanel_->show();
}

void ChatViewController::attachPanelAnswered(int response, GListModel* files) {
  openPanelDidEnd(response, response == GTK_RESPONSE_ACCEPT ? platform::ui::LocalPathsOf(files)
                                                            : std::vector<std::filesystem::path>{});
}

void ChatViewController::openPanelDidEnd(int response, const std::vector<std::filesystem::path>& files) {
  // Checked here as well, so a cancelled answer that does carry files inserts nothing.
  if (response != GTK_RESPONSE_ACCEPT) return;
  composer_->insertFiles(files);
}

// ---- reply swipe ----

std::optional<ReplySwipe> ChatViewController::replySwipe(Point point) {
  auto row = tableView_->rowAtPoint(point.x, point.y);
  // A point past the last row has no reply target. The bound check also keeps a row number from
  // the table from reaching beyond rows_.
  if (!row || *row >= rows_.size()) return std::nullopt;
  const auto* m = rows_[*row].as<Row::Message>();
  if (!m || !canSwipeToReply(m->message)) return std::nullopt;
  // A row may have no cell at the moment, or a view of another kind. dynamic_cast gives null for
  // both, and there is then nothing to swipe.
  auto* cell = dynamic_cast<cells::MessageCellView*>(tableView_->viewAtRow(*row, false));
  if (!cell) return std::nullopt;
  const auto frame = cell->contentFrame();
  graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(frame.x), static_cast<float>(frame.y));
  graphene_point_t out;
  // Moves the frame's corner from the cell's coordinates to the table's. The call fails when the
  // two widgets share no ancestor, and no target is given then.
  if (!gtk_widget_compute_point(GTK_WIDGET(cell->gobj()), GTK_WIDGET(static_cast<Gtk::Widget*>(tableView_)->gobj()), &in, &out)) {
    return std::nullopt;
  }
  // Adding originY turns a place in the visible part into one in the whole scrolled content: with
  // an origin of 500, a corner at 40 becomes 540.
  Rect content{out.x, out.y + tableView_->originY(), frame.width, frame.height};
  // The message is copied, since the rows may be rebuilt before the swipe ends. The callback
  // captures the pane and is therefore wrapped in the lifetime guard.
  return ReplySwipe{cell, content, lifetime_.guard([this, message = m->message] { startReply(message); })};
}

}  // namespace app::chat
