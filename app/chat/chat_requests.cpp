// The request bar in place of the composer for a message request: Accept
// turns the request into a chat (shown in the main window's list), Delete
// and Block ask first.
#include <gtkmm/window.h>

#include "app/chat/chat_view_controller.h"
#include "app/sidebar/requests_views.h"
#include "app/store/chat_store.h"
#include "app/widgets/confirm.h"

namespace app::chat {
namespace {

using platform::Status;
using platform::mainloop::Task;

constexpr const char* kBlockedNotDeleted = "The request couldn't be deleted";

Gtk::Window* RequestAlertWindow(GtkWindow* window) { return window ? Glib::wrap(window) : nullptr; }

// Blocks the person, then deletes the request; `blocked` tells the failure
// sheet which of the two failed.
Task<Status> BlockThenDelete(store::ChatStore& store, std::string userID, std::string threadID,
                             std::shared_ptr<bool> blocked) {
  auto block = store.blockUser(std::move(userID));
  Status result = co_await block;
  if (!result) co_return result;
  *blocked = true;
  auto remove = store.deleteThread(std::move(threadID));
  Status removed = co_await remove;
  co_return removed;
}

}  // namespace

void ChatViewController::wireRequestBar() {
  // The bar belongs to the pane: its buttons go with it.
  requestBar_->onAccept = [this] { acceptRequest(); };
  requestBar_->onDelete = [this] { deleteRequest(); };
  requestBar_->onBlock = [this] { blockRequester(); };
}

std::optional<model::Participant> ChatViewController::requester() const {
  if (!threadID_) return std::nullopt;
  auto c = store_.conversation(*threadID_);
  if (!c) return std::nullopt;
  for (const auto& p : c->participants) {
    if (!store_.account || p.id != store_.account->id) return p;
  }
  return std::nullopt;
}

void ChatViewController::acceptRequest() {
  if (!threadID_) return;
  tasks_.Spawn([](ChatViewController* self, std::string thread) -> Task<> {
    auto request = self->store_.acceptRequest(thread);
    Status result = co_await request;
    if (!result) {
      self->showFailure("The message request couldn't be accepted.", result.error(), [self, thread] {
        if (self->threadID_ == thread) self->acceptRequest();
      });
      co_return;
    }
    // Only the main window sets this: a chat window's list is not touched.
    if (self->showInChatList) self->showInChatList(thread);
    if (self->composer_->textWidget().get_root()) self->composer_->textWidget().grab_focus();
  }(this, *threadID_));
}

void ChatViewController::deleteRequest() {
  GtkWindow* w = window();
  if (!threadID_ || !w) return;
  requestAlert_ = widgets::Confirm(
      RequestAlertWindow(w), {"Delete this message request?", "The chat is deleted, and the sender isn't told.", "Delete"},
      [this, thread = *threadID_] { return store_.deleteThread(thread); }, requestTasks_);
}

void ChatViewController::blockRequester() {
  GtkWindow* w = window();
  if (!threadID_ || !w || !store_.conversation(*threadID_)) return;
  auto person = requester();
  if (!person) return;
  auto blocked = std::make_shared<bool>(false);
  widgets::ConfirmedAction action = [this, userID = person->id, thread = *threadID_, blocked] {
    return BlockThenDelete(store_, userID, thread, blocked);
  };
  // When only the deleting failed the person is blocked: the sheet says so.
  widgets::FailureSheet sheet = [blocked, name = person->name](Gtk::Window* parent, const std::string& heading,
                                                               const std::string& body) {
    if (*blocked) {
      widgets::ShowFailureSheet(parent, kBlockedNotDeleted, name + " is blocked, but the request is still there: " + body);
    } else {
      widgets::ShowFailureSheet(parent, heading, body);
    }
  };
  widgets::Alert alert{"Block " + person->name + "?",
                       "They won't be able to message or call you on Zedadorad, and the request is deleted.",
                       {{widgets::kConfirmResponse, "Block", true}, {"cancel", "Cancel", false}},
                       "",
                       "cancel",
                       nullptr};
  requestAlert_ = widgets::ShowAlert(RequestAlertWindow(w), std::move(alert),
                                     [this, action, sheet](std::string_view response, Gtk::Window* parent) {
                                       widgets::RunConfirmedAction(response, action, "Block", parent, requestTasks_,
                                                                   sheet);
                                     });
}

}  // namespace app::chat
