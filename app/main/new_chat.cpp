/*
 * Asks the store for a chat with the given users in a spawned task, then hands its id to openChat
 * or shows an alert whose callback calls open again.
 */
#include "app/main/new_chat.h"

#include "app/compose/new_chat_view.h"
#include "app/widgets/failure_alert.h"

namespace app::main {

NewChatOpener::NewChatOpener(Options options) : o_(std::move(options)) {}

void NewChatOpener::open(std::vector<std::string> userIDs) {
  if (userIDs.empty()) return;
  tasks_.Spawn(run(std::move(userIDs)));
}

platform::mainloop::Task<> NewChatOpener::run(std::vector<std::string> userIDs) {
  auto made = compose::openNewChat(*o_.store, userIDs);
  auto chat = co_await made;
  if (chat) {
    if (o_.openChat) o_.openChat(chat->id);
    co_return;
  }
  // One id reads as a chat, two or more as a group; open has already turned away an empty list.
  const char* heading = userIDs.size() == 1 ? "The chat couldn't be opened." : "The group couldn't be created.";
  alert_ = widgets::ShowFailure(o_.window ? o_.window() : nullptr, heading, chat.error(),
                                [this, userIDs] { open(userIDs); });
}

}  // namespace app::main
